/*
 * Supplies the shared clinical store through a factory that builds it from a configuration.
 */
#include "clinical/database.hpp"
#include "core/shared_instance.hpp"

namespace ostrevia {

Database &db() {
    return instance_for_current_config<Database>(
        [](const Config &c) { return std::make_unique<Database>(c); });
}

} // namespace ostrevia
