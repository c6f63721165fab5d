#pragma once
// The benchmarks' configurations: one in its own folder, with the given environment, and the
// connection string of a PostgreSQL schema of their own.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "accounts/request_context.hpp"
#include "clinical/database.hpp"
#include "core/config.hpp"

namespace ostrevia::bench {

inline std::shared_ptr<const Config> make_config(const std::filesystem::path &dir,
                                                 std::map<std::string, std::string> env) {
    std::filesystem::create_directories(dir);
    ConfigSources src;
    src.program_dir = dir.string();
    env["SECRET_KEY"] = "bench";
    src.env = Environment::from_map(std::move(env));
    return std::make_shared<const Config>(Config::load(std::move(src)));
}

// `admin` (a URI or key=value connection string) with `schema` as its search path.
inline std::string dsn_con_esquema(const std::string &admin, const std::string &schema) {
    if (admin.find("://") != std::string::npos) {
        return admin + (admin.find('?') != std::string::npos ? "&" : "?") +
               "options=-csearch_path%3D" + schema;
    }
    return admin + " options=-csearch_path=" + schema;
}

// The store of a clinic's records as the installed configuration keeps them (its SQLite file, or
// the configured PostgreSQL database), or of the PostgreSQL database `dsn`.
inline Database clinic_db(const std::string &clinica_id) {
    return Database(request_context::records_of(request_context::Lugares::of(current_config()),
                                                clinica_id, std::nullopt));
}
inline Database database_at(const std::string &dsn) {
    return Database(Registros{{}, dsn, true});
}
// The installation's own records, outside any clinic.
inline Database installation_db() {
    return Database(current_config());
}

} // namespace ostrevia::bench
