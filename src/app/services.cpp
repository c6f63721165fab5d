#include "app/services.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include "app/auth.hpp"
#include "app/database.hpp"
#include "app/db_backend/db_backend.hpp"
#include "config.hpp"

namespace ostrevia {

namespace {

// One instance per installed configuration. A running program installs its configuration once,
// so each service is made once; a process that installs another configuration (the tests do,
// one data directory per test) gets instances of its own for it. Instances made for an earlier
// configuration are kept, so references handed out never dangle.
template <typename T, typename Make>
T& instance_for_current_config(Make make) {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<T>> made;
    static unsigned long made_for = 0;
    const Config& config = current_config();
    const unsigned long generation = config_generation();
    std::lock_guard lock(mutex);
    if (made.empty() || made_for != generation) {
        made.push_back(make(config));  // may throw: nothing is recorded then
        made_for = generation;
    }
    return *made.back();
}

}  // namespace

Database& db() {
    return instance_for_current_config<Database>(
        [](const Config& c) { return std::make_unique<Database>(c); });
}

AuthService& auth_service() {
    return instance_for_current_config<AuthService>([](const Config& c) {
        return std::make_unique<AuthService>(c.USERS_DATABASE_PATH, db_backend::is_postgresql());
    });
}

}  // namespace ostrevia
