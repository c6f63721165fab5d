#include "accounts/admin_routes.hpp"

#include <iostream>
#include <nlohmann/json.hpp>

#include "accounts/auth.hpp"
#include "accounts/auth_routes.hpp"
#include "accounts/decorators.hpp"
#include "accounts/installation_group.hpp"
#include "accounts/license_client.hpp"
#include "accounts/request_context.hpp"
#include "accounts/servidor_clinica.hpp"
#include "accounts/update_checker.hpp"
#include "clinical/database.hpp"
#include "clinical/lecturas_en_bloque.hpp"
#include "core/config.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "web/form_limits.hpp"
#include "web/script_data.hpp"

namespace ostrevia::admin_routes {

using json = nlohmann::ordered_json;
using web::Request;
using web::Response;

// Works byte by byte, so an accented letter in UTF-8 loses both of its bytes instead of becoming a
// plain letter: "Clínica Sur 2" gives "clnica_sur_2_" and the random digits. A name with nothing
// to keep still gives a usable id, "_" and the digits.
std::string clinic_id_from_name(const std::string &nombre) {
    std::string id;
    for (const char ch : nombre) {
        char c = ch;
        // Plain range tests rather than the `<cctype>` functions, so the result does not depend on
        // the locale, and the bytes of a multi-byte character match none of the ranges whether
        // `char` is signed or not.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c == ' ')
            c = '_';
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
            id += c;
    }
    // Three bytes make the six digits, so two clinics of the same name still get different ids,
    // short of a chance of one in 16,777,216.
    return id + "_" + util::to_hex(util::random_bytes(3));
}

namespace {

// Trimmed here so that a field holding just blanks counts as empty in the handlers' checks.
// Passwords read through it are trimmed too, both when an account is created and when a password
// is changed.
std::string form(const Request &req, const char *name) {
    return trim(req.form(name));
}

// The clinic the dashboard and user creation work on.
std::string active_clinic(const Request &req) {
    // The clinic chosen in the session wins over the user's own; an empty stored value counts as
    // no choice.
    const auto id = req.session.get_text("active_clinica_id");
    if (id && !id->empty())
        return *id;
    return req.user ? user_of(req)->clinica_id() : "default";
}

// The flash of a central-server call: its success text, or "Error: " and the client's message.
void flash_result(Request &req, const license_client::Resultado &r, const std::string &success) {
    if (r.ok) {
        req.flash(success, "success");
    } else {
        req.flash("Error: " + r.message, "danger");
    }
}

// Has the same shape as `to_clinic`, so either can be handed to `web::refuse_overlong_fields` as
// the way back when a form is refused.
Response to_dashboard(Request &req) {
    return Response::redirect(req.url_for("admin.admin_dashboard"));
}

// Takes the id from the path, so it suits routes whose pattern holds {clinica_id}.
Response to_clinic(Request &req) {
    return Response::redirect(
        req.url_for("admin.clinica_detalle", {{"clinica_id", req.param("clinica_id")}}));
}

json users_of(Request &req, const std::string &clinica_id) {
    const auto lista =
        license_client::listar_usuarios(request_context::of(req).central_token, clinica_id);
    if (lista.error) {
        req.flash("No se pudo obtener la lista de usuarios del Servidor de Licencias: " +
                      *lista.error,
                  "warning");
        return json::array();
    }
    return lista.usuarios;
}

// Reads a field whose JSON type may vary: absent or null gives "", a string comes without quotes,
// and anything else as its JSON text, so the number 1 gives "1" and true gives "true". Callers can
// then compare with plain strings.
std::string text(const json &obj, const char *key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// After the central server created an account in `clinica_id` for this administrator, the clinic
// is one of the group's (a clinic made here joins the group with its first account), and users
// may switch to it.
void clinica_aceptada(const Request &req, const std::string &clinica_id) {
    // An installation without a group in the session has no list to extend.
    const auto grupo = req.session.get_text("grupo_id");
    if (!grupo || grupo->empty())
        return;
    // The name comes from the local record; when the clinic is unknown here or has no name, its id
    // stands in for it below.
    const auto local = auth_service().obtener_clinica(clinica_id);
    const std::string nombre = local ? text(*local, "nombre") : "";
    // The account already exists on the central server by now, so a failure to save the group is
    // logged and goes no further: the caller still reports the account as created.
    try {
        installation_group::agregar_clinica(*grupo,
                                            {clinica_id, nombre.empty() ? clinica_id : nombre});
    } catch (const std::exception &e) {
        std::cout << util::escape_control(std::string("Error al guardar la clínica del grupo: ") +
                                          e.what())
                  << std::endl;
    }
}

// Reads of the clinical database that must not stop an administration page.
json clinical_or_empty(Request &req, const std::function<json()> &read) {
    // `read` is a callable rather than a ready value so that the query runs inside this `try`; a
    // value computed in the caller's argument list would throw before the handler here could act.
    try {
        return read();
    } catch (const std::exception &e) {
        req.flash(std::string("No se pudo leer la base de datos clínica: ") + e.what(), "warning");
        return json::array();
    }
}

// Starts from an explicit array so that an empty list reaches the template as [] and not as null.
json records(const std::vector<json> &rows) {
    json out = json::array();
    for (const auto &r : rows)
        out.push_back(r);
    return out;
}

Response dashboard(Request &req) {
    json usuarios = users_of(req, active_clinic(req));
    json medicos = json::array();
    for (auto &u : usuarios) {
        if (!u.is_object())
            continue;
        const std::string username = text(u, "username");
        if (text(u, "role") == "medico") {
            const std::string notas = text(u, "notas");
            medicos.push_back(
                {{"username", username}, {"display_name", notas.empty() ? username : notas}});
        }
        // For the page: each user's addresses, made here so the template needs no logic.
        u["_url_password"] =
            req.url_for("admin.cambiar_password_usuario", {{"username", username}});
        u["_url_eliminar"] = req.url_for("admin.eliminar_usuario", {{"username", username}});
        u["_url_toggle"] = req.url_for("admin.toggle_usuario_activo", {{"username", username}});
        u["_dos_pasos"] = u.value("dos_pasos", json(false)) == true;
        u["_url_restablecer_2fa"] =
            req.url_for("admin.restablecer_2fa_usuario", {{"username", username}});
        u["_activo"] = u.value("activo", json(true)).is_boolean() ? u.value("activo", true)
                                                                  : text(u, "activo") == "1";
    }
    // The first rows of the patient list; the page's script fetches the whole list. A computer
    // that is not the clinic's server has no records to show: the page says so instead.
    const Database registros = request_context::records(req);
    const bool con_registros = registros.registros().accesibles;
    json pacientes =
        con_registros
            ? clinical_or_empty(req,
                                [&] {
                                    return registros.get_all_pacientes(std::nullopt, true, "activo",
                                                                       web::kFirstRows + 1);
                                })
            : json::array();
    const bool recortada = web::keep_first_rows(pacientes, web::kFirstRows);
    const json auditoria =
        con_registros
            ? clinical_or_empty(req, [&] { return registros.get_auditoria_descargas(50); })
            : json::array();
    const json rpis = records(auth_service().listar_rpis());
    json clinicas = records(auth_service().listar_clinicas());
    for (auto &c : clinicas)
        c["_url"] = req.url_for("admin.clinica_detalle", {{"clinica_id", text(c, "id")}});
    json ctx = {{"page_title", "Administración"},
                {"usuarios", usuarios},
                {"medicos", medicos},
                {"pacientes", pacientes},
                {"rpis", rpis},
                {"auditoria", auditoria},
                {"todas_clinicas", clinicas},
                {"total_usuarios", usuarios.size()},
                // Past the first rows the number is known once the page has the whole list.
                {"total_pacientes", !con_registros ? json("—")
                                    : recortada ? json("Más de " + std::to_string(web::kFirstRows))
                                                : json(pacientes.size())},
                {"lista_recortada", recortada},
                {"lista_json", web::script_json({{"url", req.url_for("admin.api_pacientes")},
                                                 {"distingue_mayusculas",
                                                  registros.busqueda_distingue_mayusculas()}})},
                {"total_rpis", rpis.size()},
                {"clinica_activa", active_clinic(req)},
                {"con_registros", con_registros},
                {"mensaje_sin_servidor", kSinServidor}};
    // The clinic's servers matter to a clinic on PostgreSQL only: this computer either is one of
    // them (it has the database) or lacks the records.
    if (!con_registros || req.session.get_text("db_url"))
        ctx["servidor"] = servidor_clinica::seccion(req, active_clinic(req));
    if (const auto grupo = installation_group::vinculado()) {
        json clinicas_grupo = json::array();
        for (const auto &c : grupo->clinicas)
            clinicas_grupo.push_back({{"id", c.id}, {"nombre", c.nombre}});
        ctx["grupo"] = {{"id", grupo->id}, {"clinicas", std::move(clinicas_grupo)}};
    }
    return req.app->render(req, "admin_dashboard.html", ctx);
}

// Every active patient of the clinic (administrator scope) for the dashboard's script: compact
// rows by name, and how the patient search treats letter case here. The list is a read of the
// clinic's patients, recorded in the access log.
Response api_pacientes(Request &req) {
    const Database registros = request_context::records(req);
    json rows = clinical_or_empty(
        req, [&] { return registros.listar_pacientes_breve(std::nullopt, true); });
    registrar_lectura_en_bloque(registros, user_of(req)->username(), "lista_pacientes_admin",
                                rows.size(), "");
    json out = web::compact_rows(rows, Database::campos_pacientes_breve());
    out["distingue_mayusculas"] = registros.busqueda_distingue_mayusculas();
    return Response::json(out);
}

Response crear_usuario(Request &req) {
    if (auto refused = web::refuse_overlong_fields(req, to_dashboard))
        return std::move(*refused);
    const std::string username = form(req, "username");
    const std::string password = form(req, "password");
    const std::string role = req.form_params.count("role") ? form(req, "role") : "medico";
    const std::string notas = form(req, "notas");
    const std::optional<std::string> consultorio =
        role == "medico" ? std::optional<std::string>(form(req, "consultorio")) : std::nullopt;
    const std::optional<std::string> medico_asignado =
        role == "secretaria" ? std::optional<std::string>(form(req, "medico_asignado"))
                             : std::nullopt;
    if (username.empty() || password.empty()) {
        req.flash("Usuario y contraseña son obligatorios", "danger");
        return to_dashboard(req);
    }
    const auto r = license_client::crear_usuario(request_context::of(req).central_token,
                                                 active_clinic(req), username, password, role,
                                                 notas, consultorio, medico_asignado);
    if (r.ok) {
        clinica_aceptada(req, active_clinic(req));
        req.flash("Usuario " + username + " creado correctamente", "success");
    } else {
        req.flash("Error al crear usuario: " + r.message, "danger");
    }
    return to_dashboard(req);
}

// Writes the clinic to the local account store and makes no call to the central server.
Response crear_clinica(Request &req) {
    if (auto refused = web::refuse_overlong_fields(req, to_dashboard))
        return std::move(*refused);
    const std::string nombre = form(req, "nombre");
    if (nombre.empty()) {
        req.flash("El nombre de la clínica es obligatorio", "danger");
        return to_dashboard(req);
    }
    const Result<void> r = auth_service().crear_clinica(clinic_id_from_name(nombre), nombre);
    // The store supplies the message for success and failure alike; only the category is chosen
    // here.
    req.flash(r.message, r.ok ? "success" : "danger");
    return to_dashboard(req);
}

// A clinic as the detail page shows it: its row in the users database, else (a clinic of the
// group that this computer has not held yet) the id and name the central server listed.
std::optional<json> clinica_de(const std::string &clinica_id) {
    if (auto local = auth_service().obtener_clinica(clinica_id))
        return local;
    if (const auto del_grupo = installation_group::clinica_del_grupo(clinica_id))
        return json{{"id", del_grupo->id}, {"nombre", del_grupo->nombre}};
    return std::nullopt;
}

Response clinica_detalle(Request &req) {
    const std::string clinica_id = req.param("clinica_id");
    const auto clinica = clinica_de(clinica_id);
    if (!clinica) {
        req.flash("Clínica no encontrada", "danger");
        return to_dashboard(req);
    }
    json doctores = json::array();
    for (auto &u : users_of(req, clinica_id)) {
        if (!u.is_object() || text(u, "role") != "medico")
            continue;
        const std::string username = text(u, "username");
        u["_url_editar"] = req.url_for("admin.editar_doctor_clinica",
                                       {{"clinica_id", clinica_id}, {"username", username}});
        u["_url_eliminar"] = req.url_for("admin.eliminar_doctor_clinica",
                                         {{"clinica_id", clinica_id}, {"username", username}});
        doctores.push_back(u);
    }
    const json ctx = {
        {"page_title", "Clínica " + text(*clinica, "nombre")},
        {"clinica", *clinica},
        {"doctores", doctores},
        {"rpis", records(auth_service().listar_rpis(clinica_id))},
        {"url_editar", req.url_for("admin.editar_clinica", {{"clinica_id", clinica_id}})},
        {"url_doctor_nuevo",
         req.url_for("admin.crear_doctor_clinica", {{"clinica_id", clinica_id}})}};
    return req.app->render(req, "admin_clinica_detail.html", ctx);
}

// The update runs as the condition of the second branch, so each request does one of three things,
// refuse an empty name, save or report a failure, and leaves a single flash before returning to
// the clinic. Address and telephone left blank are passed as empty text, not as absent values.
Response editar_clinica(Request &req) {
    if (auto refused = web::refuse_overlong_fields(req, to_clinic))
        return std::move(*refused);
    const std::string nombre = form(req, "nombre");
    if (nombre.empty()) {
        req.flash("El nombre es obligatorio", "danger");
    } else if (auth_service().actualizar_clinica(req.param("clinica_id"), nombre,
                                                 form(req, "direccion"), form(req, "telefono"))) {
        req.flash("Configuración de clínica actualizada", "success");
    } else {
        req.flash("Error al actualizar clínica", "danger");
    }
    return to_clinic(req);
}

Response crear_doctor_clinica(Request &req) {
    if (auto refused = web::refuse_overlong_fields(req, to_clinic))
        return std::move(*refused);
    const std::string username = form(req, "username");
    const std::string password = form(req, "password");
    if (username.empty() || password.empty()) {
        req.flash("Usuario y contraseña son obligatorios", "danger");
        return to_clinic(req);
    }
    const auto r = license_client::crear_usuario(
        request_context::of(req).central_token, req.param("clinica_id"), username, password,
        "medico", form(req, "notas"), form(req, "consultorio"), std::nullopt);
    if (r.ok)
        clinica_aceptada(req, req.param("clinica_id"));
    flash_result(req, r, "Doctor " + username + " creado exitosamente");
    return to_clinic(req);
}

Response editar_doctor_clinica(Request &req) {
    if (auto refused = web::refuse_overlong_fields(req, to_clinic))
        return std::move(*refused);
    const std::string password = form(req, "password");
    if (password.empty()) {
        req.flash("Editar notas/consultorio sin cambiar la contraseña todavía no está soportado "
                  "por el Servidor de "
                  "Licencias.",
                  "warning");
        return to_clinic(req);
    }
    const auto r = license_client::cambiar_password(request_context::of(req).central_token,
                                                    req.param("username"), password);
    flash_result(req, r, "Contraseña actualizada");
    return to_clinic(req);
}

Response eliminar_doctor_clinica(Request &req) {
    const std::string username = req.param("username");
    const auto r =
        license_client::eliminar_usuario(request_context::of(req).central_token, username);
    flash_result(req, r, "Doctor " + username + " eliminado");
    return to_clinic(req);
}

Response cambiar_password_usuario(Request &req) {
    if (auto refused = web::refuse_overlong_fields(req, to_dashboard))
        return std::move(*refused);
    const std::string password = form(req, "new_password");
    if (password.empty()) {
        req.flash("La contraseña no puede estar vacía", "danger");
        return to_dashboard(req);
    }
    const auto r = license_client::cambiar_password(request_context::of(req).central_token,
                                                    req.param("username"), password);
    flash_result(req, r, "Contraseña actualizada exitosamente");
    return to_dashboard(req);
}

Response eliminar_usuario(Request &req) {
    const auto r = license_client::eliminar_usuario(request_context::of(req).central_token,
                                                    req.param("username"));
    flash_result(req, r, "Usuario eliminado correctamente");
    return to_dashboard(req);
}

// Reads no field and changes nothing; the route exists so that the form gets an explanation.
Response editar_usuario_basico(Request &req) {
    req.flash("Editar el nombre para mostrar todavía no está soportado por el Servidor de "
              "Licencias (falta ese "
              "endpoint en el contrato).",
              "warning");
    return to_dashboard(req);
}

Response toggle_usuario_activo(Request &req) {
    const bool activo = req.form("activo") == "1";
    const auto r = license_client::toggle_activo(request_context::of(req).central_token,
                                                 req.param("username"), activo);
    flash_result(req, r, activo ? "Usuario activado" : "Usuario desactivado");
    return to_dashboard(req);
}

// The user lost the phone: the central server turns the second step off and ends the user's
// sessions there.
Response restablecer_2fa_usuario(Request &req) {
    const auto r = license_client::restablecer_2fa(request_context::of(req).central_token,
                                                   req.param("username"));
    flash_result(req, r, "Verificación en dos pasos restablecida");
    return to_dashboard(req);
}

// Unbinds the installation from its clinic group (the administrator's own: a session of another
// group never gets this far) and signs the administrator out; the next sign-in binds it again.
Response desvincular(Request &req) {
    // The binding goes first and the secret second, and an error in either returns to the
    // dashboard with the administrator still signed in. If the first step throws, the secret is
    // left as it was.
    try {
        installation_group::desvincular();
        // A server secret belongs to the group's clinics: another group's sign-in never sends it.
        servidor_clinica::olvidar_secreto();
    } catch (const std::exception &e) {
        req.flash(std::string("No se pudo desvincular la instalación: ") + e.what(), "danger");
        return to_dashboard(req);
    }
    // Logged before the session ends, while the signed-in user's name is still at hand.
    std::cout << util::escape_control("Instalación desvinculada de su grupo de clínicas por " +
                                      user_of(req)->username())
              << std::endl;
    // The session is ended before the notice is added, so that ending it cannot discard the
    // message meant for the sign-in page.
    auth_routes::end_session(req);
    req.flash("La instalación se desvinculó de su grupo de clínicas. El próximo inicio de sesión "
              "la vincula al grupo "
              "de esa cuenta.",
              "info");
    return Response::redirect(req.url_for("auth.login"));
}

// When the check gives no result the answer is simply "no update", without the version and address
// fields, so the page's script must look at `hay_actualizacion` before reading the others.
Response check_updates(Request &) {
    const auto r = update_checker::verificar_actualizacion();
    if (!r)
        return Response::json({{"hay_actualizacion", false}});
    return Response::json({{"hay_actualizacion", r->hay_actualizacion},
                           {"version_actual", r->version_actual},
                           {"version_nueva", r->version_nueva},
                           {"url", r->url}});
}

} // namespace

void register_routes(web::RouteGroup &admin) {
    admin.route("/", {"GET"}, "admin_dashboard", dashboard);
    admin.route("/api/pacientes", {"GET"}, "api_pacientes", api_pacientes)
        .guard(servidor_clinica::con_registros(admin.guard()));
    admin.route("/usuarios/crear", {"POST"}, "crear_usuario", crear_usuario);
    admin.route("/clinicas/crear", {"POST"}, "crear_clinica", crear_clinica);
    admin.route("/clinicas/{clinica_id}", {"GET"}, "clinica_detalle", clinica_detalle);
    admin.route("/clinicas/{clinica_id}/editar", {"POST"}, "editar_clinica", editar_clinica);
    admin.route("/clinicas/{clinica_id}/doctor/nuevo", {"POST"}, "crear_doctor_clinica",
                crear_doctor_clinica);
    admin.route("/clinicas/{clinica_id}/doctor/{username}/editar", {"POST"},
                "editar_doctor_clinica", editar_doctor_clinica);
    admin.route("/clinicas/{clinica_id}/doctor/{username}/eliminar", {"POST"},
                "eliminar_doctor_clinica", eliminar_doctor_clinica);
    admin.route("/usuarios/{username}/cambiar_password", {"POST"}, "cambiar_password_usuario",
                cambiar_password_usuario);
    admin.route("/usuarios/{username}/eliminar", {"POST"}, "eliminar_usuario", eliminar_usuario);
    admin.route("/usuarios/{username}/editar_basico", {"POST"}, "editar_usuario_basico",
                editar_usuario_basico);
    admin.route("/usuarios/{username}/toggle_activo", {"POST"}, "toggle_usuario_activo",
                toggle_usuario_activo);
    admin.route("/usuarios/{username}/restablecer_2fa", {"POST"}, "restablecer_2fa_usuario",
                restablecer_2fa_usuario);
    admin.route("/updates/check", {"GET"}, "check_updates", check_updates);
    admin.route("/instalacion/desvincular", {"POST"}, "desvincular", desvincular);
}

} // namespace ostrevia::admin_routes
