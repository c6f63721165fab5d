/*
 * Registers this computer with the central server as one of a clinic's servers, keeps the secret
 * that comes back encrypted in the settings, and revokes registrations. Both POST handlers end in
 * a redirect to the dashboard with a flash message, whether they succeed or fail. The three secret
 * functions share one settings key, so the installation holds one secret at a time and a new
 * registration replaces it. con_registros and seccion read the accesibles flag of the request's
 * context, which must be set before they run.
 */
#include "accounts/servidor_clinica.hpp"

#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "accounts/installation_group.hpp"
#include "accounts/license_client.hpp"
#include "accounts/request_context.hpp"
#include "accounts/user.hpp"
#include "clinical/database.hpp"
#include "core/config.hpp"
#include "core/crypto_utils.hpp"
#include "core/installation_id.hpp"
#include "core/settings.hpp"
#include "util/text.hpp"

namespace ostrevia::servidor_clinica {

using json = nlohmann::ordered_json;
using web::Request;
using web::Response;

namespace {

const char *const kClave = "servidor_secreto";

// The session's active clinic comes before the account's own, so a user who switched clinics acts
// on the one now open.
std::string active_clinic(const Request &req) {
    const auto id = req.session.get_text("active_clinica_id");
    if (id && !id->empty())
        return *id;
    return req.user ? user_of(req)->clinica_id() : "default";
}

std::string esta_instalacion() {
    return installation::installation_id(current_config().DATA_DIR);
}

// The computer's host name, offered as the server's name.
std::string nombre_de_equipo() {
    // The buffer starts zeroed and its last byte is withheld from gethostname, so even a name cut
    // short stays terminated.
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0')
        return "Servidor de la clínica";
    return name;
}

Response to_dashboard(Request &req) {
    return Response::redirect(req.url_for("admin.admin_dashboard"));
}

// The steps run in a fixed order: this installation's id, the central registration, then the local
// save of the secret. A failure at any of them flashes a message and stops there; a failed save
// also revokes the registration just made.
Response registrar(Request &req) {
    // Any clinic of the installation's group (a computer that is to open another clinic's
    // records, which a switch refuses until it is that clinic's server); the active one else.
    const std::string pedida = trim(req.form("clinica_id"));
    // A posted clinic id counts only if the installation's group contains it; an unknown or blank
    // one falls back to the active clinic.
    const std::string clinica = !pedida.empty() && installation_group::clinica_del_grupo(pedida)
                                    ? pedida
                                    : active_clinic(req);
    std::string nombre = trim(req.form("nombre"));
    if (nombre.empty())
        nombre = nombre_de_equipo();
    std::string instalacion;
    try {
        instalacion = esta_instalacion();
    } catch (const std::exception &e) {
        req.flash(e.what(), "danger");
        return to_dashboard(req);
    }
    const auto r = license_client::registrar_servidor(request_context::of(req).central_token,
                                                      clinica, instalacion, nombre);
    std::optional<std::string> secreto_nuevo;
    if (r.ok && r.value->contains("secreto") && (*r.value)["secreto"].is_string())
        secreto_nuevo = (*r.value)["secreto"].get<std::string>();
    // A reply marked ok whose secreto is missing, not text or empty is treated as a failure,
    // because without the secret this computer could not present itself as a server later.
    if (!r.ok || !secreto_nuevo || secreto_nuevo->empty()) {
        req.flash("No se pudo registrar esta computadora como servidor de la clínica: " +
                      (r.ok ? std::string("el servidor central no envió el secreto") : r.message),
                  "danger");
        return to_dashboard(req);
    }
    try {
        guardar_secreto(*secreto_nuevo);
    } catch (const std::exception &e) {
        // Registered without a secret to show for it: the registration is of no use, so it ends.
        license_client::revocar_servidor(request_context::of(req).central_token, clinica,
                                         instalacion);
        req.flash(std::string("No se pudo guardar el secreto del servidor: ") + e.what(), "danger");
        return to_dashboard(req);
    }
    std::cout << util::escape_control("Computadora registrada como servidor de la clínica " +
                                      clinica + " por " + user_of(req)->username())
              << std::endl;
    // Registering for another clinic of the group needs only a switch to it afterwards. For the
    // active clinic the session still holds what its sign-in gave it, and nothing here changes
    // that, so the message asks the user to sign in again.
    if (clinica != active_clinic(req)) {
        const auto otra = installation_group::clinica_del_grupo(clinica);
        req.flash("Esta computadora quedó registrada como servidor de " +
                      (otra ? otra->nombre : clinica) + ": ya puede cambiar a esa clínica.",
                  "success");
        return to_dashboard(req);
    }
    req.flash("Esta computadora quedó registrada como servidor de la clínica. Cierre la sesión y "
              "vuelva a iniciarla para abrir los registros de la clínica.",
              "success");
    return to_dashboard(req);
}

// Revokes within the active clinic, whichever installation id the route names; that may be this
// computer or another one.
Response revocar(Request &req) {
    const std::string instalacion = req.param("installation_id");
    const auto r = license_client::revocar_servidor(request_context::of(req).central_token,
                                                    active_clinic(req), instalacion);
    if (!r.ok) {
        req.flash("No se pudo revocar el servidor: " + r.message, "danger");
        return to_dashboard(req);
    }
    // The central revocation has already taken effect here, so trouble forgetting the local secret
    // is only logged and the user still sees success. The secret goes only when the revoked id is
    // this installation's own; revoking another server leaves it alone.
    try {
        if (instalacion == esta_instalacion())
            olvidar_secreto();
    } catch (const std::exception &e) {
        std::cout << util::escape_control(
                         std::string("Error al olvidar el secreto del servidor: ") + e.what())
                  << std::endl;
    }
    req.flash("Servidor revocado: ya no recibe las credenciales de la base de la clínica.",
              "success");
    return to_dashboard(req);
}

} // namespace

// A missing, non-text or empty setting gives nothing without a log line, while an error in reading
// or decrypting is logged and then also gives nothing, so callers never see an exception from
// here.
std::optional<std::string> secreto() {
    try {
        const auto stored = settings::get(kClave);
        if (!stored || !stored->is_string() || stored->get<std::string>().empty())
            return std::nullopt;
        return decrypt_secret(stored->get<std::string>());
    } catch (const std::exception &e) {
        std::cout << util::escape_control(std::string("Error al leer el secreto del servidor: ") +
                                          e.what())
                  << std::endl;
        return std::nullopt;
    }
}

void guardar_secreto(const std::string &valor) {
    // encrypt_secret gives no value for an empty secret; throwing then keeps the secret already
    // stored from being overwritten.
    const auto cifrado = encrypt_secret(valor);
    if (!cifrado)
        throw std::runtime_error("el secreto está vacío");
    settings::set(kClave, *cifrado);
}

void olvidar_secreto() {
    // The callback returns whether the key was there to erase, so forgetting twice does no harm.
    settings::update([](json &all) { return all.erase(kClave) > 0; });
}

Response sin_servidor(Request &req) {
    // A script calling an API path gets JSON it can parse, anyone else a page. The text "/api/"
    // may stand anywhere in the path, not just at its start.
    if (req.path.find("/api/") != std::string::npos)
        return Response::json({{"success", false}, {"message", kSinServidor}}, 409);
    Response page = req.app->render(req, "sin_servidor.html",
                                    {{"page_title", "Servidor de la clínica"},
                                     {"mensaje", kSinServidor},
                                     {"es_admin", req.user && user_of(req)->is_admin()}});
    page.status = 409;
    return page;
}

// The check sits inside the inner guard because request_context::of throws until that guard has
// set the context.
web::Guard con_registros(web::Guard inner) {
    return [inner = std::move(inner)](web::Handler handler) {
        return inner([handler = std::move(handler)](Request &req) {
            if (!request_context::of(req).registros.accesibles)
                return sin_servidor(req);
            return handler(req);
        });
    };
}

// A failed listing still gives a usable section: error carries the message, servidores is an empty
// array and registrada is false.
json seccion(Request &req, const std::string &clinica_id) {
    json out = {{"falta_servidor", !request_context::of(req).registros.accesibles},
                {"mensaje", kSinServidor},
                {"nombre_sugerido", nombre_de_equipo()},
                {"url_registrar", req.url_for("admin.registrar_servidor")}};
    // If the id cannot be read it stays empty, and the rest of the section is still built.
    std::string instalacion;
    try {
        instalacion = esta_instalacion();
    } catch (const std::exception &) {
    }
    out["esta_computadora"] = instalacion;
    const auto r =
        license_client::listar_servidores(request_context::of(req).central_token, clinica_id);
    json servidores = json::array();
    bool registrada = false;
    if (!r.ok) {
        out["error"] = r.message;
    } else if (r.value->contains("servidores") && (*r.value)["servidores"].is_array()) {
        // Each entry is taken by copy, since it gains the underscore keys before it moves into the
        // output.
        for (auto s : (*r.value)["servidores"]) {
            // Entries without a text installation_id are dropped: both the comparison with this
            // computer and the revocation address need it.
            if (!s.is_object() || !s.contains("installation_id") ||
                !s["installation_id"].is_string()) {
                continue;
            }
            const std::string id = s["installation_id"];
            // In force means revocado is absent or null; any other value counts as revoked, even
            // false.
            const bool vigente = !s.contains("revocado") || s["revocado"].is_null();
            s["_es_esta"] = id == instalacion;
            s["_vigente"] = vigente;
            if (vigente)
                s["_url_revocar"] =
                    req.url_for("admin.revocar_servidor", {{"installation_id", id}});
            // Only an entry in force counts. If this computer appears twice, once revoked and once
            // in force, registrada ends up true in either order.
            registrada = registrada || (vigente && id == instalacion);
            servidores.push_back(std::move(s));
        }
    }
    out["servidores"] = std::move(servidores);
    out["registrada"] = registrada;
    // The other clinics of the group this computer may be registered for from here.
    json otras = json::array();
    if (const auto grupo = installation_group::vinculado()) {
        for (const auto &c : grupo->clinicas) {
            if (c.id != clinica_id)
                otras.push_back({{"id", c.id}, {"nombre", c.nombre}});
        }
    }
    // Both keys are left out altogether when the group has no other clinic or the installation is
    // linked to none.
    if (!otras.empty()) {
        out["otras_clinicas"] = std::move(otras);
        out["hay_otras_clinicas"] = true;
    }
    return out;
}

// The endpoint names given here are the ones seccion passes to url_for after "admin.", so renaming
// one means changing both places.
void register_routes(web::RouteGroup &admin) {
    admin.route("/servidor/registrar", {"POST"}, "registrar_servidor", registrar);
    admin.route("/servidor/{installation_id}/revocar", {"POST"}, "revocar_servidor", revocar);
}

} // namespace ostrevia::servidor_clinica
