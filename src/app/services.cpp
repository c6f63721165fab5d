#include "app/services.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/database.hpp"
#include "config.hpp"

namespace ostrevia {

// The store follows the installed configuration: a program installs it once, but tests install
// a fresh one (a new data directory) per case. Earlier instances stay alive, so a reference
// handed out before a reinstall never dangles; they hold only paths.
Database& db() {
    static std::mutex m;
    static std::vector<std::unique_ptr<Database>> instances;
    static std::string made_for;
    const Config& config = current_config();
    const std::string key = config.DATA_DIR + '\n' + config.DATABASE_PATH;
    const std::lock_guard<std::mutex> lock(m);
    if (instances.empty() || made_for != key) {
        instances.push_back(std::make_unique<Database>(config));
        made_for = key;
    }
    return *instances.back();
}

}  // namespace ostrevia
