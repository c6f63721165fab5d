#include "app/app_factory.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "accounts/admin_routes.hpp"
#include "accounts/auth.hpp"
#include "accounts/auth_routes.hpp"
#include "accounts/cambio_clinica.hpp"
#include "accounts/cuenta_routes.hpp"
#include "accounts/decorators.hpp"
#include "accounts/request_context.hpp"
#include "accounts/servidor_clinica.hpp"
#include "accounts/session_store.hpp"
#include "backups/backup_routes.hpp"
#include "backups/backup_service.hpp"
#include "clinical/database.hpp"
#include "core/template_filters.hpp"
#include "desk/agenda.hpp"
#include "desk/estadisticas.hpp"
#include "desk/turnero_routes.hpp"
#include "desk/voz.hpp"
#include "devices/rpi_routes.hpp"
#include "records/medico_routes.hpp"
#include "records/membrete_admin.hpp"
#include "records/registros_admin.hpp"
#include "transfer/transfer_routes.hpp"
#include "util/private_files.hpp"

namespace fs = std::filesystem;

namespace ostrevia {

namespace {

// The main navigation: (endpoint, label, roles). A link appears once its page exists and only
// for the roles that may open it.
struct NavItem {
    const char *endpoint;
    const char *label;
    std::vector<std::string> roles;
};
const std::vector<NavItem> &navigation() {
    static const std::vector<NavItem> items = {
        {"admin.admin_dashboard", "Administración", {"admin"}},
        {"medico.dashboard", "Inicio", {"medico"}},
        {"medico.pacientes_medico", "Pacientes", {"medico"}},
        {"turnero.turnero", "Turnos", {"admin", "medico", "secretaria"}},
        {"admin.admin_backups", "Copias de seguridad", {"admin"}},
        {"admin.admin_rpis", "Televisores", {"admin"}},
        {"admin.recordatorios", "Recordatorios", {"admin"}},
        {"admin.sala_voz", "Voz de la sala", {"admin"}},
        {"admin.auditoria", "Auditoría", {"admin"}},
        {"admin.registros_eliminados", "Eliminados", {"admin"}},
        {"admin.membrete", "Membrete", {"admin"}},
        {"admin.estadisticas", "Estadísticas", {"admin"}},
        {"medico.estadisticas", "Estadísticas", {"medico"}},
        {"cuenta.cuenta", "Mi cuenta", {"admin", "medico", "secretaria"}},
    };
    return items;
}

std::string resource_base(const Config &config) {
    return (fs::path(config.resource_dir) / "app").string();
}

} // namespace

std::string template_folder(const Config &config) {
    return (fs::path(resource_base(config)) / "templates").string();
}

std::string static_folder(const Config &config) {
    return (fs::path(resource_base(config)) / "static").string();
}

// Uploads are received here, inside the data folder, so that patients' files never leave it.
// What a stopped program left behind (older than a day) is removed at start.
std::string upload_folder(const Config &config) {
    const fs::path folder = fs::path(config.DATA_DIR) / ".uploads";
    util::ensure_private_dir(folder.string());
    std::error_code ec;
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        std::error_code e;
        if (entry.is_regular_file(e) && entry.last_write_time(e) < old)
            fs::remove(entry.path(), e);
    }
    return folder.string();
}

std::unique_ptr<web::Application> create_app(const Config &config) {
    // 0. The account store is created and migrated now: a wrong database setting stops the
    // program at start instead of failing every page later.
    try {
        auth_service();
    } catch (const std::exception &e) {
        throw std::runtime_error(std::string("No se pudo abrir la base de cuentas: ") + e.what());
    }
    // 1. The web application with the configuration's web-server keys.
    web::AppSettings s;
    s.secret_key = config.SECRET_KEY;
    s.session_lifetime = config.PERMANENT_SESSION_LIFETIME;
    s.absolute_lifetime = config.SESSION_ABSOLUTE_LIFETIME;
    s.session_store =
        std::make_shared<SqliteSessionStore>(SqliteSessionStore::path_in(config.DATA_DIR));
    s.trusted_proxies = config.TRUSTED_PROXIES;
    s.cookie_secure = config.SESSION_COOKIE_SECURE;
    s.cookie_http_only = config.SESSION_COOKIE_HTTPONLY;
    s.cookie_same_site = config.SESSION_COOKIE_SAMESITE;
    s.remember_cookie_name = config.env.get("REMEMBER_COOKIE_NAME").value_or("remember_token");
    if (s.remember_cookie_name.empty())
        s.remember_cookie_name = "remember_token";
    s.max_content_length = config.MAX_CONTENT_LENGTH;
    s.request_read_deadline = config.REQUEST_READ_DEADLINE;
    s.connections_per_address = static_cast<std::size_t>(config.MAX_CONNECTIONS_PER_ADDRESS);
    s.upload_folder = upload_folder(config);
    s.template_folder = template_folder(config);
    // Routes see the path as sent, each parameter decoded on its own: a patient name or an
    // e-mail address holding "/" stays one parameter.
    s.route_raw_path = true;
    s.static_folder = static_folder(config);
    s.static_aliases["chartjs"] = config.CHARTJS_DIR;
    // 2.-4. Proxy headers (one hop each), the sign-in manager and the rate limiter are part of
    // every web::Application; the user loader comes from the auth routes.
    auto app = std::make_unique<web::Application>(s);
    app->set_user_loader([](const std::string &username,
                            const web::Session &session) -> std::shared_ptr<const web::Identity> {
        auto user = auth_routes::load_user(username, session);
        if (!user)
            return nullptr;
        return std::make_shared<const User>(std::move(*user));
    });
    // A disabled account or a revoked token ends the session within minutes.
    app->set_session_check(auth_routes::check_session);
    // A store call that would need the clinic's records on a computer that is not the clinic's
    // server (a page without the guard below) gets the same answer as the guarded pages.
    app->set_exception_handler([a = app.get()](const web::Request &req, std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const SinServidorError &) {
            // The page is rendered for a copy of what it shows (the handler's request is
            // read-only here); the session keeps its flashes for the next page.
            web::Request copia;
            copia.method = req.method;
            copia.path = req.path;
            copia.endpoint = req.endpoint;
            copia.script_root = req.script_root;
            copia.user = req.user;
            copia.context = req.context;
            copia.app = req.app;
            copia.session = web::Session(req.session.data());
            return servidor_clinica::sin_servidor(copia);
        } catch (...) {
            return a->default_exception_response(req, std::current_exception());
        }
    });

    // 5. Display filters.
    app->templates().add_filter("fecha_corta", template_filters::formatear_fecha_corta);
    app->templates().add_filter("hora_corta", template_filters::formatear_hora_corta);
    // {{url_root}}{{#estatico}}js/x.js{{/estatico}}: a static file's address with its version.
    app->templates().add_filter("estatico", [a = app.get()](const std::string &filename) {
        return a->url_for("static", {{"filename", filename}});
    });
    // {{#url_for}}turnero.turnero{{/url_for}},
    // {{#url_for}}medico.paciente|nombre={{nombre}}{{/url_for}},
    // {{#url_for}}turnero.cambiar_estado|turno_id{{/url_for}} (a pattern for the page's script):
    // an endpoint's address under the page's prefix (web::Application::template_address).
    app->templates().add_address_filter(
        "url_for", [a = app.get()](const std::string &named, const std::string &url_root) {
            return a->template_address(named, url_root);
        });

    // 6. Route groups, in order: auth, admin, turnero, medico, each with its guard. A route that
    // needs another guard (the TV screens' open routes) says so where it is registered. Every
    // guard that admits a signed-in user builds the request's clinic context for its handler.
    const auto signed_in = [&config](web::Guard guard) {
        return request_context::guard(config, std::move(guard));
    };
    auth_routes::register_routes(*app, app->group("auth", ""), signed_in);
    // Every signed-in user's own account page.
    cuenta_routes::register_routes(
        app->group("cuenta", "", signed_in(app->login_required(web::Guard()))));
    auto &admin = app->group("admin", "/admin", signed_in(decorators::admin_guard()));
    admin_routes::register_routes(admin);
    backup_routes::register_routes(admin);
    rpi_routes::register_routes(admin);
    agenda::register_admin_recordatorios(admin);
    voz::register_admin_routes(admin);
    servidor_clinica::register_routes(admin);
    registros_admin::register_routes(admin);
    membrete_admin::register_routes(admin);
    // Every page of the desk and of the doctors reads the clinic's records: a computer that is
    // not the clinic's server says so in their place.
    auto &turnero = app->group("turnero", "",
                               servidor_clinica::con_registros(signed_in(app->login_required(
                                   decorators::role_guard({"secretaria", "admin", "medico"})))));
    turnero_routes::register_routes(turnero);
    auto &medico = app->group("medico", "",
                              servidor_clinica::con_registros(signed_in(
                                  app->login_required(decorators::role_guard({"medico"})))));
    medico_routes::register_routes(medico);
    estadisticas::register_routes(admin, medico);
    // Bringing records in and taking them out: each page in the group of its users; one import's
    // pages for any user of the clinic's records (each checks that the import is the user's).
    transfer_routes::register_admin(admin);
    transfer_routes::register_turnero(turnero);
    transfer_routes::register_medico(medico);
    transfer_routes::register_importaciones(
        app->group("importaciones", "",
                   servidor_clinica::con_registros(signed_in(app->login_required(
                       decorators::role_guard({"secretaria", "admin", "medico"}))))));

    // Templates are parsed and checked once the route groups have added their filters.
    app->templates().load(s.template_folder);

    // 7. The automatic backup thread, once per process, with this configuration.
    _iniciar_backup_automatico(config);

    // 8. Template context.
    app->add_context_processor([version = config.APP_VERSION](const web::Request &req,
                                                              nlohmann::ordered_json &ctx) {
        ctx["app_version"] = version;
        nlohmann::ordered_json nav = nlohmann::ordered_json::array();
        if (const User *u = user_of(req)) {
            ctx["current_user"] = {{"is_authenticated", true},
                                   {"username", u->username()},
                                   {"display_name", u->display_name()},
                                   {"role", u->role()},
                                   {"is_admin", u->is_admin()},
                                   {"is_medico", u->role() == "medico"},
                                   {"is_secretaria", u->role() == "secretaria"},
                                   {"clinica_id", u->clinica_id()}};
        }
        if (req.user) {
            for (const auto &item : navigation()) {
                const bool role_ok = std::find(item.roles.begin(), item.roles.end(),
                                               user_of(req)->role()) != item.roles.end();
                if (!role_ok || !req.app->has_endpoint(item.endpoint))
                    continue;
                nav.push_back({{"url", req.url_for(item.endpoint)},
                               {"label", item.label},
                               {"active", req.endpoint == item.endpoint}});
            }
            if (req.app->has_endpoint("auth.logout"))
                ctx["logout_url"] = req.url_for("auth.logout");
            // Exactly the clinics a switch accepts: the group's, and for anyone but an
            // administrator those of a membership.
            nlohmann::ordered_json switchable = nlohmann::ordered_json::array();
            for (const auto &c : cambio_clinica::disponibles(*user_of(req))) {
                switchable.push_back(
                    {{"nombre", c.nombre},
                     {"url", req.url_for("auth.switch_clinica", {{"clinica_id", c.id}})},
                     {"activa", c.id == user_of(req)->clinica_id()}});
            }
            if (switchable.size() > (user_of(req)->is_admin() ? 1u : 0u)) {
                ctx["clinicas_disponibles"] = switchable;
                ctx["has_clinicas"] = true;
            }
        }
        ctx["nav"] = nav;
        ctx["active_clinica_nombre"] = req.session.get_text("active_clinica_nombre").value_or("");
    });
    return app;
}

} // namespace ostrevia
