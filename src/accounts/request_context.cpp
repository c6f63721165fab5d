/*
 * Turns a signed-in request's user and session into one read-only ClinicContext, attached to the
 * request before the handler runs. The guard keeps its own copy of the places it needs,
 * from_session chooses where the records live, and of and records read the result back, so both
 * work only behind that guard.
 */
#include "accounts/request_context.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "accounts/user.hpp"
#include "core/config.hpp"

namespace ostrevia::request_context {

// The DSN stays empty unless PostgreSQL is the backend; records_of takes a non-empty one as the
// sign of that backend.
Lugares Lugares::of(const Config &config) {
    return {config.DATA_DIR, config.uses_postgresql() ? config.POSTGRES_DSN : std::string()};
}

Registros records_of(const Lugares &lugares, const std::string &clinica_id,
                     const std::optional<std::string> &dsn) {
    // An empty dsn counts as none given.
    if (dsn && !dsn->empty())
        return {{}, *dsn, true};
    if (!lugares.postgres_dsn.empty())
        return {{}, lugares.postgres_dsn, true};
    return {Database::clinic_file(lugares.data_dir, clinica_id), {}, true};
}

ClinicContext from_session(const Lugares &lugares, const web::Request &req) {
    const User *user = user_of(req);
    if (!user)
        throw std::logic_error("contexto de clínica sin usuario");
    ClinicContext out;
    out.usuario = user->username();
    out.clinica_id = user->clinica_id();
    out.clinica_nombre = req.session.get_text("active_clinica_nombre").value_or("");
    out.central_token = req.session.get_text("license_token").value_or("");
    const auto db_url = req.session.get_text("db_url");
    const auto &data = req.session.data();
    const auto sin_servidor = data.find("requiere_servidor");
    // Credentials in the session win over the requiere_servidor flag. The flag must be the JSON
    // value true; a missing or non-boolean one falls through to the installation's own records.
    if (db_url && !db_url->empty()) {
        out.registros = records_of(lugares, out.clinica_id, db_url);
    } else if (sin_servidor != data.end() && *sin_servidor == true) {
        out.registros = {{}, {}, false};
    } else {
        out.registros = records_of(lugares, out.clinica_id, std::nullopt);
    }
    return out;
}

web::Guard guard(const Config &config, web::Guard inner) {
    return [lugares = Lugares::of(config), inner = std::move(inner)](web::Handler handler) {
        web::Handler with_context = [lugares, handler = std::move(handler)](web::Request &req) {
            req.context = std::make_shared<const ClinicContext>(from_session(lugares, req));
            return handler(req);
        };
        // The inner guard wraps the context step, so a request it turns away never reaches
        // from_session, which throws without a user.
        return inner ? inner(std::move(with_context)) : with_context;
    };
}

const ClinicContext &of(const web::Request &req) {
    if (!req.context)
        throw std::logic_error("la solicitud no tiene contexto de clínica");
    // Only guard() above sets it.
    return *static_cast<const ClinicContext *>(req.context.get());
}

Database records(const web::Request &req) {
    return Database(of(req).registros);
}

} // namespace ostrevia::request_context
