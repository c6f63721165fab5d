#include "accounts/auth_routes.hpp"

#include <iostream>
#include <nlohmann/json.hpp>

#include <chrono>
#include <variant>

#include "accounts/auth.hpp"
#include "accounts/cambio_clinica.hpp"
#include "accounts/inicio_pendiente.hpp"
#include "accounts/installation_group.hpp"
#include "accounts/servidor_clinica.hpp"
#include "accounts/sign_in_throttle.hpp"
#include "accounts/tenant_registry.hpp"
#include "clinical/database.hpp"
#include "core/cloud_backup_crypto.hpp"
#include "core/config.hpp"
#include "core/field_limits.hpp"
#include "core/installation_id.hpp"
#include "core/settings.hpp"
#include "util/http_client.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace ostrevia::auth_routes {

using json = nlohmann::ordered_json;
using web::Request;
using web::Response;

std::optional<User> load_user(const std::string &username, const web::Session &session) {
    const auto role = session.get_text("role");
    if (!role)
        return std::nullopt;
    return User(username, *role, true, session.get_text("medico_asignado"),
                session.get_text("display_name").value_or(""),
                session.get_text("active_clinica_id").value_or("default"),
                session.get_text("consultorio"));
}

std::string redirect_by_role(const Request &req) {
    const std::string role = req.user ? user_of(req)->role() : "";
    if (role == "admin")
        return req.url_for("admin.admin_dashboard");
    if (role == "secretaria")
        return req.url_for("turnero.turnero");
    return req.url_for("medico.dashboard");
}

namespace {

// When the central server last confirmed the account (seconds since the epoch).
const char *const kEstadoKey = "_estado_t";
constexpr long long kEstadoEvery = 300;

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char *const kSessionKeys[] = {"role",
                                    "active_clinica_id",
                                    "active_clinica_nombre",
                                    "medico_asignado",
                                    "consultorio",
                                    "display_name",
                                    "is_admin",
                                    "db_url",
                                    "license_token",
                                    "grupo_id",
                                    "requiere_servidor",
                                    "requiere_enrolamiento"};

const char *const kOtroGrupo = "Esta instalación pertenece a otro grupo de clínicas.";
const char *const kIdNoValido = "El identificador de la clínica no es válido en esta instalación: "
                                "solo admite letras, números, '-' y '_'. "
                                "Consultá con el administrador del servidor central.";

using util::has_text;
using util::scalar_text;

json as_json(const std::optional<std::string> &v) {
    return v ? json(*v) : json(nullptr);
}

// The scheme and host name of a base address, in lower case.
std::pair<std::string, std::string> scheme_and_host(const std::string &url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos)
        return {"", ""};
    const std::string scheme = to_lower(url.substr(0, sep));
    std::string rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string::npos)
        rest = rest.substr(at + 1);
    std::string host;
    if (!rest.empty() && rest[0] == '[') {
        host = rest.substr(1, rest.find(']') - 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    return {scheme, to_lower(host)};
}

} // namespace

std::optional<std::string> build_dsn(const json &credentials) {
    const auto user = scalar_text(credentials, "user");
    const auto password = scalar_text(credentials, "password");
    const auto host = scalar_text(credentials, "host");
    const auto database = scalar_text(credentials, "database");
    if (!has_text(user) || !has_text(password) || !has_text(host) || !has_text(database)) {
        return std::nullopt;
    }
    std::string host_part = *host;
    const auto port = scalar_text(credentials, "port");
    if (has_text(port) && host_part.find(':') == std::string::npos)
        host_part += ":" + *port;
    return "postgresql://" + web::percent_encode(*user) + ":" + web::percent_encode(*password) +
           "@" + host_part + "/" + *database;
}

namespace {

// The sign-in page; after a refused attempt the address typed stays in its field.
Response login_page(Request &req) {
    json ctx = json::object();
    if (req.method == "POST")
        ctx["username"] = trim(req.form("username"));
    return req.app->render(req, "login.html", std::move(ctx));
}

Response fail(Request &req, const std::string &message, const std::string &category = "danger") {
    req.flash(message, category);
    return login_page(req);
}

// Whether the reply says that the clinic's records are in PostgreSQL and this computer received
// no credentials for them, being none of the clinic's registered servers.
bool requiere_servidor(const json &reply) {
    const json &user_data = reply["user_data"];
    const auto it = user_data.find("requiere_servidor");
    return it != user_data.end() && it->is_boolean() && it->get<bool>() &&
           !build_dsn(reply.contains("db_credentials") && reply["db_credentials"].is_object()
                          ? reply["db_credentials"]
                          : json::object());
}

// Steps after a successful reply: caches, settings, session keys, sign-in. `reply` has been
// checked to hold user_data with clinica_id, email, role and the clinic group.
Response complete_sign_in(Request &req, const json &reply, const std::string &password,
                          const installation_group::Grupo &grupo) {
    const json &user_data = reply["user_data"];
    const json credentials = reply.contains("db_credentials") && reply["db_credentials"].is_object()
                                 ? reply["db_credentials"]
                                 : json::object();
    const auto dsn = build_dsn(credentials);
    const std::string clinica_id = *scalar_text(user_data, "clinica_id");
    const std::string email = *scalar_text(user_data, "email");
    const std::string role = *scalar_text(user_data, "role");
    const auto display_name = scalar_text(user_data, "display_name");
    const auto consultorio = scalar_text(user_data, "consultorio");

    // The installation belongs to the group of its first sign-in; an account of another group
    // leaves nothing here, not even its clinic's connection in the registry.
    try {
        if (!installation_group::vincular_o_comprobar(grupo))
            return fail(req, kOtroGrupo);
    } catch (const std::exception &e) {
        return fail(req, std::string("No se pudo guardar la configuración de la instalación: ") +
                             e.what());
    }

    try {
        tenant_registry::actualizar_dsn_clinica(clinica_id, dsn);
        tenant_registry::guardar_staff(clinica_id, email, display_name, consultorio, role);
    } catch (const std::exception &e) {
        std::cout << "Error al guardar el registro local durante el inicio de sesión: "
                  << util::escape_control(e.what()) << std::endl;
        return fail(req,
                    "No se pudo guardar la configuración local de la clínica. Intentá de nuevo.");
    }

    const auto backup_token = scalar_text(reply, "backup_token");
    const auto kdf_salt = scalar_text(reply, "kdf_salt");
    if (has_text(backup_token) && has_text(kdf_salt)) {
        // The sign-in goes on either way; only the encrypted cloud copies lack their key until
        // the next one.
        std::optional<std::string> clave;
        try {
            clave = cloud_backup_crypto::derivar_clave(password, *kdf_salt);
        } catch (const std::exception &) {
            req.flash(
                "El servidor central envió una sal de cifrado inválida: las copias en la nube "
                "quedan desactivadas hasta el próximo inicio de sesión.",
                "warning");
        }
        if (clave) {
            try {
                tenant_registry::guardar_backup_token(clinica_id, *backup_token, kdf_salt, *clave);
            } catch (const std::exception &e) {
                std::cout << "Error al guardar el token de backup: "
                          << util::escape_control(e.what()) << std::endl;
                req.flash(
                    "No se pudo guardar la clave de las copias en la nube: quedan desactivadas "
                    "hasta el próximo inicio de sesión.",
                    "warning");
            }
        }
    }

    // The installation's own settings must be written: otherwise the backups would follow
    // another clinic. Nobody is signed in when they cannot be.
    try {
        settings::set("primary_clinica_id", clinica_id);
    } catch (const std::exception &e) {
        return fail(req, std::string("No se pudo guardar la configuración de la instalación: ") +
                             e.what());
    }

    if (dsn)
        req.session.set("db_url", *dsn);
    // An administrator of a clinic on PostgreSQL on a computer that is not its server: the
    // administration works, the records do not (servidor_clinica).
    if (!dsn && requiere_servidor(reply)) {
        req.session.set("requiere_servidor", true);
    } else {
        req.session.remove("requiere_servidor");
    }

    const auto api_token = scalar_text(reply, "api_token");
    if (has_text(api_token)) {
        req.session.set("license_token", *api_token);
    } else {
        req.session.remove("license_token");
    }

    std::string notas = display_name.value_or("");
    if (notas.empty())
        notas = scalar_text(user_data, "notas").value_or("");
    const auto medico_asignado = scalar_text(user_data, "medico_asignado");
    const User user(email, role, true, medico_asignado, notas, clinica_id, consultorio);

    req.app->login_user(req, user.get_id(), /*remember=*/true);
    const std::string nombre = has_text(scalar_text(user_data, "clinica_nombre"))
                                   ? *scalar_text(user_data, "clinica_nombre")
                                   : std::string("Mi Clínica");
    req.session.set("is_admin", user.is_admin());
    req.session.set("display_name", user.display_name());
    req.session.set("active_clinica_id", clinica_id);
    req.session.set("active_clinica_nombre", nombre);
    req.session.set("role", role);
    req.session.set("medico_asignado", as_json(medico_asignado));
    req.session.set("consultorio", as_json(consultorio));
    req.session.set("grupo_id", grupo.id);
    // The central server's policy asks this administrator to turn the second step on first.
    if (user_data.contains("requiere_enrolamiento") && user_data["requiere_enrolamiento"] == true)
        req.session.set("requiere_enrolamiento", true);
    else
        req.session.remove("requiere_enrolamiento");
    req.session.set(kEstadoKey, now_seconds());
    req.user = std::make_shared<const User>(user);
    req.flash("Bienvenido, conectado a " + nombre, "success");
    return Response::redirect(redirect_by_role(req));
}

Response index(Request &req) {
    if (req.user)
        return Response::redirect(redirect_by_role(req));
    return Response::redirect(req.url_for("auth.login"));
}

// The session's key of a sign-in that waits for its code (the id in inicios_pendientes()).
const char *const kPendienteKey = "_inicio_pendiente";

// The code step of the sign-in page: the e-mail shown, a field for the phone's code or, after
// the link "Usar un código de recuperación", for a recovery code.
Response code_page(Request &req, const std::string &email, bool recuperacion) {
    return req.app->render(
        req, "login.html",
        {{"paso_codigo", true},
         {"username", email},
         {"recuperacion", recuperacion},
         {"url_recuperacion", req.url_for("auth.login", {{"recuperacion", "1"}})},
         {"url_codigo", req.url_for("auth.login")},
         {"url_cancelar", req.url_for("auth.login", {{"cancelar", "1"}})}});
}

std::optional<IniciosPendientes::Pendiente> pending_of(const Request &req) {
    const auto id = req.session.get_text(kPendienteKey);
    return id ? inicios_pendientes().obtener(*id) : std::nullopt;
}

void drop_pending(Request &req) {
    if (const auto id = req.session.get_text(kPendienteKey))
        inicios_pendientes().descartar(*id);
    req.session.remove(kPendienteKey);
}

// Sends POST /api/auth/login with `body` and this installation's identity; the answer, or the
// page that says why there is none.
std::variant<util::HttpResponse, Response> call_login(Request &req, json body) {
    const Config &config = current_config();
    const auto [scheme, host] = scheme_and_host(config.LICENSE_SERVER_URL);
    if (scheme != "https" && host != "localhost" && host != "127.0.0.1") {
        return fail(
            req,
            "Configuración insegura: LICENSE_SERVER_URL debe ser https:// en producción (evita "
            "mandar contraseñas sin cifrar por la red).");
    }
    // Each desktop is one installation to the central server, which keeps one upload token per
    // clinic and installation. hardware_id stays the same for every desktop, so that a central
    // server that does not know installation_id still answers.
    std::string installation_id;
    try {
        installation_id = installation::installation_id(config.DATA_DIR);
    } catch (const std::exception &e) {
        return fail(req, e.what());
    }
    body["hardware_id"] = "ostrevia-desktop";
    body["installation_id"] = installation_id;
    util::HttpRequest call;
    call.headers = {{"Content-Type", "application/json"}};
    // A registered server of the clinic proves it with its secret, and only then receives the
    // clinic's database credentials. It names the client's address too, so that the central
    // server counts each client's sign-ins apart instead of all of them under this server's.
    if (const auto secreto = servidor_clinica::secreto()) {
        body["servidor_secreto"] = *secreto;
        call.headers.emplace_back("X-Ostrevia-Cliente", req.remote_addr);
    }
    call.method = "POST";
    call.url = config.LICENSE_SERVER_URL + "/api/auth/login";
    call.timeout_ms = 5000;
    call.connect_timeout_ms = 5000;
    call.ca_file = config.LICENSE_SERVER_CA_FILE;
    call.body = body.dump();
    try {
        return util::http_request(call);
    } catch (const std::exception &e) {
        std::cout << "Error conectando con el Servidor de Licencias (" << config.LICENSE_SERVER_URL
                  << "): " << util::escape_control(e.what()) << std::endl;
        return fail(req, "No se pudo conectar con el servidor central. Verificá tu conexión a "
                         "internet e intentá de nuevo.");
    }
}

// Whether the answer asks for the second step's code.
bool asks_for_code(const util::HttpResponse &res, const json &reply) {
    return res.status == 401 && reply.is_object() && reply.contains("requiere_codigo") &&
           reply["requiere_codigo"] == true;
}

// Turns the central server's answer into the page: the signed-in state, the code step, or the
// sign-in page with the reason. `email` and `password` are those of the first step.
Response answer_of(Request &req, const util::HttpResponse &res, const std::string &email,
                   const std::string &password) {
    const json reply = json::parse(res.body, nullptr, false);
    if (asks_for_code(res, reply)) {
        const auto desafio = scalar_text(reply, "desafio");
        const auto message = scalar_text(reply, "message");
        if (has_text(desafio)) {
            // The password step answered: a new pending sign-in replaces any earlier one.
            drop_pending(req);
            req.session.set(kPendienteKey,
                            inicios_pendientes().guardar(
                                {email, util::Secret(password), util::Secret(*desafio)}));
            req.flash(has_text(message) ? *message : "Ingrese el código de verificación", "info");
        } else {
            req.flash(has_text(message) ? *message : "Código de verificación incorrecto", "danger");
        }
        return code_page(req, email, req.query("recuperacion") == "1");
    }
    // Any other answer ends a pending sign-in: its challenge was used or is no longer good.
    drop_pending(req);
    if (res.status != 200) {
        if (!reply.is_object())
            return fail(req, "Error del servidor de licencias");
        const auto message = scalar_text(reply, "message");
        return fail(req, has_text(message) ? *message : "Acceso denegado");
    }
    if (!reply.is_object()) {
        return fail(
            req, "El servidor central respondió de forma inesperada. Intentá de nuevo más tarde.");
    }
    if (!reply.contains("success") || reply["success"] != true) {
        const auto message = scalar_text(reply, "message");
        return fail(req, has_text(message) ? *message : "Error de autenticación");
    }
    const json user_data = reply.contains("user_data") ? reply["user_data"] : json();
    if (!has_text(scalar_text(user_data, "clinica_id")) ||
        !has_text(scalar_text(user_data, "email")) || !has_text(scalar_text(user_data, "role"))) {
        return fail(
            req, "El servidor central envió una respuesta incompleta. Intentá de nuevo más tarde.");
    }
    const auto grupo = installation_group::de_respuesta(user_data);
    if (!grupo)
        return fail(
            req, "El servidor central envió una respuesta incompleta. Intentá de nuevo más tarde.");
    // The clinic's files are named after its id: an id that the name would change could open
    // another clinic's records.
    if (!Database::clinic_id_is_plain(*scalar_text(user_data, "clinica_id"))) {
        return fail(req, kIdNoValido);
    }
    // Without the clinic's records only an administrator has work to do here: registering this
    // computer as the clinic's server. Anyone else opens the clinic's server instead.
    if (requiere_servidor(reply) && *scalar_text(user_data, "role") != "admin")
        return fail(req, kSinServidor);
    return complete_sign_in(req, reply, password, *grupo);
}

// Sends one call of a sign-in under this server's own slowing: refused at once while the
// account or the client address must wait, and counted by the central server's answer.
Response attempt_login(Request &req, util::LoginThrottle &throttle, json body,
                       const std::string &email, const std::string &password, bool code_step) {
    auto attempt = sign_in_throttle::begin(throttle, email, req.remote_addr);
    if (const auto *refused = std::get_if<std::string>(&attempt))
        return fail(req, *refused);
    auto sent = call_login(req, std::move(body));
    if (auto *page = std::get_if<Response>(&sent))
        return std::move(*page);
    const auto &res = std::get<util::HttpResponse>(sent);
    sign_in_throttle::count(std::get<util::LoginThrottle::Attempt>(attempt), res.status,
                            json::parse(res.body, nullptr, false), code_step);
    return answer_of(req, res, email, password);
}

// The second step: the code typed for a pending sign-in. The e-mail and the password come from
// the server's memory, never from the form.
Response code_step(Request &req, util::LoginThrottle &throttle) {
    const auto pending = pending_of(req);
    if (!pending) {
        drop_pending(req);
        return fail(req,
                    "La verificación venció: ingrese de nuevo su correo electrónico y contraseña.",
                    "warning");
    }
    const std::string codigo = trim(req.form("codigo"));
    const bool recuperacion = req.query("recuperacion") == "1";
    if (codigo.empty() || codigo.size() > 64 || !util::is_valid_utf8(codigo)) {
        req.flash(recuperacion ? "Ingrese un código de recuperación"
                               : "Ingrese el código de verificación",
                  "warning");
        return code_page(req, pending->email, recuperacion);
    }
    return attempt_login(
        req, throttle,
        json{{"email", pending->email}, {"desafio", pending->desafio.str()}, {"codigo", codigo}},
        pending->email, pending->password.str(), true);
}

Response login(Request &req, util::LoginThrottle &throttle) {
    if (req.user)
        return Response::redirect(redirect_by_role(req));
    if (req.method != "POST") {
        if (req.query("cancelar") == "1") {
            drop_pending(req);
            return login_page(req);
        }
        // A pending sign-in shows its code step again (a reload, the recovery link).
        if (const auto pending = pending_of(req))
            return code_page(req, pending->email, req.query("recuperacion") == "1");
        return login_page(req);
    }
    if (req.form("paso") == "codigo")
        return code_step(req, throttle);

    const std::string username = trim(req.form("username"));
    const std::string password = trim(req.form("password"));
    if (username.empty() || password.empty())
        return fail(req, "Por favor complete todos los campos", "warning");
    if (const auto largo = field_limits::excedido(req.form_params))
        return fail(req, *largo, "warning");
    if (!util::is_valid_utf8(username) || !util::is_valid_utf8(password)) {
        return fail(req, "Usuario o contraseña incorrectos");
    }
    return attempt_login(req, throttle, json{{"email", username}, {"password", password}}, username,
                         password, false);
}

// A call to the central server with the session's bearer token; short, since a page waits.
util::HttpResponse central_call(const std::string &method, const std::string &path,
                                const std::string &token) {
    const Config &config = current_config();
    util::HttpRequest call;
    call.method = method;
    call.url = config.LICENSE_SERVER_URL + path;
    call.timeout_ms = 5000;
    call.connect_timeout_ms = 5000;
    call.ca_file = config.LICENSE_SERVER_CA_FILE;
    call.headers = {{"Authorization", "Bearer " + token}};
    return util::http_request(call);
}

Response logout(Request &req) {
    // The central server forgets the token too; signing out here never waits on its answer.
    if (const auto token = req.session.get_text("license_token"); token && !token->empty()) {
        try {
            central_call("POST", "/api/auth/logout", *token);
        } catch (const std::exception &) {
            // Offline: the token expires on its own.
        }
    }
    end_session(req);
    req.flash("Sesión cerrada correctamente", "info");
    return Response::redirect(req.url_for("auth.login"));
}

// A sign-out or a clinic switch reached by a link on another site (Sec-Fetch-Site cross-site or
// same-site) is not carried out: the page asks for one click, which posts the same request from
// here. Links of our own pages, and loads that say nothing of their origin, act at once.
web::Handler solo_desde_aqui(std::string titulo, std::string boton, web::Handler handler) {
    return [titulo = std::move(titulo), boton = std::move(boton),
            handler = std::move(handler)](Request &req) {
        if (req.method != "GET" || !req.app->cross_site(req))
            return handler(req);
        return req.app->render(req, "confirmar.html",
                               {{"page_title", titulo},
                                {"titulo", titulo},
                                {"boton", boton},
                                {"accion", req.url_for(req.endpoint, req.route_params)}});
    };
}

} // namespace

void end_session(Request &req) {
    req.app->logout_user(req);
    for (const char *key : kSessionKeys)
        req.session.remove(key);
    req.session.remove(kEstadoKey);
}

namespace {

std::optional<Response> check_account(Request &req) {
    // A session of another group than the installation's ends (the installation was unbound and
    // bound again by another group since this sign-in).
    if (const auto grupo = installation_group::vinculado();
        grupo && req.session.get_text("grupo_id") != grupo->id) {
        end_session(req);
        req.flash(kOtroGrupo, "warning");
        return Response::redirect(req.url_for("auth.login"));
    }
    const auto token = req.session.get_text("license_token");
    if (!token || token->empty())
        return std::nullopt;
    const long long now = now_seconds();
    const auto &data = req.session.data();
    const auto last = data.find(kEstadoKey);
    if (last != data.end() && last->is_number_integer() &&
        now - last->get<long long>() < kEstadoEvery) {
        return std::nullopt;
    }
    // Asked again in five minutes whatever the answer: an unreachable server or an unknown
    // answer lets the clinic go on working.
    req.session.set(kEstadoKey, now);
    bool ended = false;
    try {
        const util::HttpResponse res = central_call("GET", "/api/auth/estado", *token);
        const json reply = json::parse(res.body, nullptr, false);
        ended = res.status == 401 || (res.status == 200 && reply.is_object() &&
                                      reply.contains("activo") && reply["activo"] == false);
        // Enrolled from another computer meanwhile: the policy no longer holds this one back.
        if (res.status == 200 && reply.is_object() && reply.contains("requiere_enrolamiento") &&
            reply["requiere_enrolamiento"] == false) {
            req.session.remove("requiere_enrolamiento");
        }
    } catch (const std::exception &) {
    }
    if (!ended)
        return std::nullopt;
    end_session(req);
    req.flash("Su sesión fue cerrada por el servidor central.", "warning");
    return Response::redirect(req.url_for("auth.login"));
}

} // namespace

std::optional<Response> check_session(Request &req) {
    if (auto ended = check_account(req))
        return ended;
    // Under the central server's policy an administrator without the second step reaches only
    // the account page (to turn it on) and the sign-out until it is on.
    const auto &data = req.session.data();
    if (const auto it = data.find("requiere_enrolamiento"); it != data.end() && *it == true) {
        const std::string &p = req.path;
        const bool allowed = p == "/cuenta" || p.rfind("/cuenta/", 0) == 0 || p == "/logout" ||
                             p.rfind("/static/", 0) == 0;
        if (!allowed) {
            req.flash("La clínica exige la verificación en dos pasos a los administradores: "
                      "actívela para continuar.",
                      "warning");
            return Response::redirect(req.url_for("cuenta.cuenta"));
        }
    }
    return std::nullopt;
}

void register_routes(web::Application &app, web::RouteGroup &auth,
                     const std::function<web::Guard(web::Guard)> &signed_in) {
    auth.route("/", {"GET"}, "index", index);
    // Besides the posts per address, failed sign-ins slow their account and address here, before
    // the central server (which sees every sign-in of the clinic come from this server).
    auth.route("/iniciosesion", {"GET", "POST"}, "login",
               [throttle = std::make_shared<util::LoginThrottle>()](Request &req) {
                   return login(req, *throttle);
               })
        .limit("10 per minute", {"POST"})
        .max_body(16 * 1024);
    // Links of our own pages use GET; another site's link gets a page that posts.
    auth.route("/switch_clinica/{clinica_id}", {"GET", "POST"}, "switch_clinica",
               solo_desde_aqui("Cambiar de clínica", "Cambiar de clínica", cambio_clinica::cambiar))
        .guard(signed_in(app.login_required(web::Guard())));
    auth.route("/logout", {"GET", "POST"}, "logout",
               solo_desde_aqui("Cerrar sesión", "Cerrar sesión", logout))
        .guard(signed_in(app.login_required(web::Guard())));
}

} // namespace ostrevia::auth_routes
