/*
 * Builds the HTTP application that puts a JSON route table over a CentralService. Each route
 * handler pulls the authorization header, path parameters, JSON body or form fields out of the
 * request, passes them to one service method and turns the returned Reply into a response; the
 * handlers hold no account or backup logic of their own. Handlers are wrapped so that a finished
 * call leaves a log line. The backup upload differs from the other routes: a hook checks its token
 * before the body is read, and its body limit is raised above the small one the JSON calls share.
 * Statuses produced outside a handler go through one responder that gives them the same JSON form.
 */
#include "central/central_api.hpp"

#include "central/central_service.hpp"
#include "util/private_files.hpp"
#include "util/random.hpp"

namespace ostrevia::central {

namespace {

// 16 * 1024 is 16384 bytes, the limit for a request body on the routes that set none of their own.
// A JSON call that needs a larger body has to raise it on its route, as the upload does with
// max_body.
constexpr long long kJsonBodyLimit = 16 * 1024;

// The one place where a service Reply becomes a web response. The body comes first and the status
// second here, the reverse of refusal(), which takes the status first.
web::Response answer(const Reply &r) {
    return web::Response::json(r.body, r.status);
}

// Gives the web layer's own errors, which have no Reply behind them, the same JSON form as the
// service's refusals, so a client can parse both alike. A status without a case keeps its number
// and gets the general text: 500 goes out as 500 with the message of the default branch.
web::Response error_answer(int status) {
    switch (status) {
    case 400:
        return answer(refusal(400, "Solicitud inválida"));
    case 404:
        return answer(refusal(404, "Ruta no encontrada"));
    case 405:
        return answer(refusal(405, "Método no permitido"));
    case 413:
        return answer(refusal(413, "El envío supera el tamaño máximo permitido"));
    case 429:
        return answer(refusal(429, "Demasiadas solicitudes seguidas: esperá un momento"));
    case 503:
        return answer(refusal(
            503, "Demasiadas conexiones abiertas desde esta dirección: espere unos segundos"));
    default:
        return answer(refusal(status, "Error interno del servidor central"));
    }
}

// Logs each call: method, path, status and address; never headers or bodies, which carry the
// passwords and tokens.
web::Handler logged(web::Handler handler) {
    // The wrapped handler is moved into the closure, which owns it for as long as the route
    // exists. It has to run first, because the log line carries the status of its response.
    return [handler = std::move(handler)](web::Request &req) {
        web::Response res = handler(req);
        log_line(req.method + " " + req.raw_path + " " + std::to_string(res.status) + " " +
                 req.remote_addr);
        return res;
    };
}

} // namespace

// Fills the settings, creates the application from them, then registers the error responder and
// the routes. Ownership of the result passes to the caller.
std::unique_ptr<web::Application> create_central_app(CentralService &service) {
    const CentralConfig &cfg = service.config();
    web::AppSettings settings;
    settings.secret_key =
        util::to_hex(util::random_bytes(32)); // no sessions; the codec needs a key
    // The JSON calls are small; only the backup upload takes more (set on its route).
    settings.max_content_length = kJsonBodyLimit;
    settings.request_read_deadline = cfg.request_read_deadline;
    settings.connections_per_address = cfg.connections_per_address;
    // The folder is prepared before it is named as the upload folder, so it is already in place
    // when the first upload arrives. Received files stay there until the service moves them into
    // the backup store.
    util::ensure_private_dir(cfg.uploads_dir);
    settings.upload_folder = cfg.uploads_dir;
    // CENTRAL_TRUST_PROXY: the operator's reverse proxy on this machine, in front of a server
    // that listens on loopback.
    settings.trust_proxy_headers = cfg.trust_proxy_headers;
    // The loopback addresses in IPv4 and IPv6 form. The list is filled in whatever the flag above
    // says, so a proxy on another machine would need its address added here as well as the flag.
    settings.trusted_proxies = {"127.0.0.1", "::1"};
    settings.route_raw_path = true;
    settings.tls_cert_file = cfg.tls_cert_file;
    settings.tls_key_file = cfg.tls_key_file;
    auto app = std::make_unique<web::Application>(settings);
    app->set_error_responder(error_answer);

    // Routes below are written without the group's prefix: "/auth/login" is served as
    // /api/auth/login.
    auto &api = app->group("api", "/api");
    // The handlers run long after this function has returned, so they capture this pointer by
    // value rather than anything local to the function.
    CentralService *s = &service;
    // POST /api/auth/login; the service keeps a ceiling per client address besides the slowing
    // per account, counting the client a registered clinic server names for a relayed sign-in.
    api.route("/auth/login", {"POST"}, "login", logged([s](web::Request &r) {
                  return answer(s->login(r.json(), r.remote_addr, r.header("x-ostrevia-cliente")));
              }));
    // POST /api/auth/logout, GET /api/auth/estado
    api.route("/auth/logout", {"POST"}, "logout", logged([s](web::Request &r) {
                  return answer(s->logout(r.header("authorization")));
              }));
    api.route("/auth/estado", {"GET"}, "estado", logged([s](web::Request &r) {
                  return answer(s->estado(r.header("authorization")));
              }));
    // POST /api/auth/2fa/iniciar | confirmar | desactivar: the caller's own second step.
    api.route("/auth/2fa/iniciar", {"POST"}, "iniciar_2fa", logged([s](web::Request &r) {
                  return answer(s->iniciar_2fa(r.header("authorization"), r.json(), r.remote_addr));
              }))
        .limit("60 per minute");
    api.route("/auth/2fa/confirmar", {"POST"}, "confirmar_2fa", logged([s](web::Request &r) {
                  return answer(
                      s->confirmar_2fa(r.header("authorization"), r.json(), r.remote_addr));
              }));
    api.route("/auth/2fa/desactivar", {"POST"}, "desactivar_2fa", logged([s](web::Request &r) {
                  return answer(
                      s->desactivar_2fa(r.header("authorization"), r.json(), r.remote_addr));
              }))
        .limit("60 per minute");
    // GET|POST /api/clinicas/{clinica_id}/usuarios
    api.route(
        "/clinicas/{clinica_id}/usuarios", {"GET"}, "listar_usuarios", logged([s](web::Request &r) {
            // The name given to param() must match the one in braces in the route pattern;
            // renaming one means renaming the other.
            return answer(s->listar_usuarios(r.header("authorization"), r.param("clinica_id")));
        }));
    api.route("/clinicas/{clinica_id}/usuarios", {"POST"}, "crear_usuario",
              logged([s](web::Request &r) {
                  return answer(
                      s->crear_usuario(r.header("authorization"), r.param("clinica_id"), r.json()));
              }));
    // POST /api/usuarios/{email}/cambiar_password | toggle_activo | eliminar
    api.route("/usuarios/{email}/cambiar_password", {"POST"}, "cambiar_password",
              logged([s](web::Request &r) {
                  return answer(
                      s->cambiar_password(r.header("authorization"), r.param("email"), r.json()));
              }));
    api.route(
        "/usuarios/{email}/toggle_activo", {"POST"}, "toggle_activo", logged([s](web::Request &r) {
            return answer(s->toggle_activo(r.header("authorization"), r.param("email"), r.json()));
        }));
    api.route("/usuarios/{email}/eliminar", {"POST"}, "eliminar_usuario",
              logged([s](web::Request &r) {
                  return answer(s->eliminar_usuario(r.header("authorization"), r.param("email")));
              }));
    // POST /api/usuarios/{email}/2fa/restablecer
    api.route("/usuarios/{email}/2fa/restablecer", {"POST"}, "restablecer_2fa",
              logged([s](web::Request &r) {
                  return answer(s->restablecer_2fa(r.header("authorization"), r.param("email"),
                                                   r.remote_addr));
              }));
    // POST /api/clinicas/{clinica_id}/backup_token/revocar
    api.route("/clinicas/{clinica_id}/backup_token/revocar", {"POST"}, "revocar_backup_token",
              logged([s](web::Request &r) {
                  return answer(
                      s->revocar_backup_token(r.header("authorization"), r.param("clinica_id")));
              }));
    // POST /api/clinicas/{clinica_id}/backup_tokens/revocar_todos
    api.route("/clinicas/{clinica_id}/backup_tokens/revocar_todos", {"POST"},
              "revocar_backup_tokens", logged([s](web::Request &r) {
                  return answer(
                      s->revocar_backup_tokens(r.header("authorization"), r.param("clinica_id")));
              }));
    // GET|POST /api/clinicas/{clinica_id}/servidores,
    // POST /api/clinicas/{clinica_id}/servidores/{installation_id}/revocar
    api.route("/clinicas/{clinica_id}/servidores", {"GET"}, "listar_servidores",
              logged([s](web::Request &r) {
                  return answer(
                      s->listar_servidores(r.header("authorization"), r.param("clinica_id")));
              }));
    api.route("/clinicas/{clinica_id}/servidores", {"POST"}, "registrar_servidor",
              logged([s](web::Request &r) {
                  return answer(s->registrar_servidor(r.header("authorization"),
                                                      r.param("clinica_id"), r.json()));
              }));
    api.route("/clinicas/{clinica_id}/servidores/{installation_id}/revocar", {"POST"},
              "revocar_servidor", logged([s](web::Request &r) {
                  // This path has two parameters. The installation to revoke comes from the path,
                  // while the caller is known from the authorization header alone.
                  return answer(s->revocar_servidor(r.header("authorization"),
                                                    r.param("clinica_id"),
                                                    r.param("installation_id")));
              }));
    // POST /api/clinicas/{clinica_id}/credenciales
    api.route("/clinicas/{clinica_id}/credenciales", {"POST"}, "credenciales_clinica",
              logged([s](web::Request &r) {
                  return answer(s->credenciales_clinica(r.header("authorization"),
                                                        r.param("clinica_id"), r.json()));
              }));
    // POST /api/backups/{clinica_id}/upload (multipart: file "file", field "meta")
    api.route(
           "/backups/{clinica_id}/upload", {"POST"}, "subir_backup", logged([s](web::Request &r) {
               // Null when the form has no part named "file". The conditionals below then fill the
               // struct with empty values instead of reading through the null pointer.
               const web::UploadedFile *f = r.file("file");
               const CentralService::ReceivedFile received{
                   f ? f->path : "", f ? static_cast<long long>(f->size) : 0, f ? f->filename : ""};
               // A missing file is passed as a null pointer, which the service can tell apart from
               // a file of 0 bytes. The struct is local to the handler and lives until the call
               // returns, so passing its address is enough.
               return answer(s->subir_backup(r.header("authorization"), r.param("clinica_id"),
                                             r.form("meta"), f ? &received : nullptr));
           }))
        // The token is checked before a byte of the file is read.
        .before_body([s](web::Request &r) -> std::optional<web::Response> {
            // The installation found here is dropped; the handler's call to subir_backup looks it
            // up again once the body has arrived. Returning nullopt lets the request go on to the
            // body and the handler.
            auto checked = s->upload_installation(r.header("authorization"), r.param("clinica_id"));
            const auto *refused = std::get_if<Reply>(&checked);
            if (!refused)
                return std::nullopt;
            // This hook runs outside the logged wrapper, so a refused upload needs its own log
            // line, with a suffix that tells it from one refused after the body was read.
            log_line(r.method + " " + r.raw_path + " " + std::to_string(refused->status) + " " +
                     r.remote_addr + " (antes de leer el envío)");
            return answer(*refused);
        })
        .max_body(cfg.max_backup_bytes + 1024 * 1024);
    // GET /api/version/latest
    api.route("/version/latest", {"GET"}, "version",
              logged([s](web::Request &) { return answer(s->version()); }));
    return app;
}

} // namespace ostrevia::central
