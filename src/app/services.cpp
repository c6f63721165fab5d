#include "app/services.hpp"

#include "app/database.hpp"
#include "config.hpp"

namespace ostrevia {

Database& db() {
    static Database instance(current_config());
    return instance;
}

}  // namespace ostrevia
