#include "accounts/cambio_clinica.hpp"

#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "accounts/auth.hpp"
#include "accounts/auth_routes.hpp"
#include "accounts/license_client.hpp"
#include "accounts/request_context.hpp"
#include "accounts/servidor_clinica.hpp"
#include "accounts/tenant_registry.hpp"
#include "clinical/database.hpp"
#include "core/config.hpp"
#include "core/installation_id.hpp"
#include "util/text.hpp"

namespace ostrevia::cambio_clinica {

using json = nlohmann::ordered_json;
using web::Request;
using web::Response;

namespace {

// Moves the session's records to `clinica`: on a session whose records came from the central
// server (a clinic on PostgreSQL), the new clinic's credentials, which the central server hands to
// its registered servers only; a clinic whose records are not in PostgreSQL is then its SQLite
// file. The refusal's text when the new clinic's records cannot be opened here: the session then
// stays as it was, so nothing of one clinic is ever shown under another's name.
std::optional<std::string> mover_registros(Request &req, const installation_group::Clinica &clinica,
                                           const std::string &nombre) {
    const std::string refusal = "Este equipo no es servidor registrado de " + nombre +
                                ": no se puede abrir su base de datos.";
    const ClinicContext &contexto = request_context::of(req);
    const auto &data = req.session.data();
    const bool de_servidor =
        req.session.get_text("db_url").has_value() ||
        (data.contains("requiere_servidor") && data["requiere_servidor"] == true);
    std::optional<license_client::Resultado> r;
    if (!contexto.central_token.empty()) {
        std::string instalacion;
        try {
            instalacion = installation::installation_id(current_config().DATA_DIR);
        } catch (const std::exception &) {
            return refusal;
        }
        r = license_client::credenciales_clinica(contexto.central_token, clinica.id, instalacion,
                                                 servidor_clinica::secreto());
    }
    if (!r || !r->ok) {
        // Unreachable or refused: a session on local files goes on with the clinic's own file.
        if (!de_servidor && !(r && r->value && r->value->value("requiere_servidor", false)))
            return std::nullopt;
        return refusal;
    }
    const json &credenciales = r->value->value("db_credentials", json());
    const auto dsn = credenciales.is_object() ? auth_routes::build_dsn(credenciales) : std::nullopt;
    if (credenciales.is_object() && !dsn)
        return refusal;
    if (dsn) {
        try {
            tenant_registry::actualizar_dsn_clinica(clinica.id, dsn);
        } catch (const std::exception &e) {
            std::cout << "Error al guardar el registro local al cambiar de clínica: "
                      << util::escape_control(e.what()) << std::endl;
        }
        req.session.set("db_url", *dsn);
    } else {
        req.session.remove("db_url");
    }
    req.session.remove("requiere_servidor");
    return std::nullopt;
}

} // namespace

std::vector<installation_group::Clinica> disponibles(const User &user) {
    std::vector<installation_group::Clinica> out;
    const auto grupo = installation_group::vinculado();
    if (!grupo)
        return out;
    std::map<std::string, std::string> miembro; // id -> the membership's clinic name
    if (!user.is_admin()) {
        for (const auto &m : auth_service().obtener_clinicas_usuario(user.username())) {
            if (m.value("id", json()).is_string())
                miembro[m["id"]] = m.value("nombre", json()).is_string() ? m["nombre"] : json("");
        }
    }
    for (const auto &c : grupo->clinicas) {
        std::string nombre = c.nombre;
        if (user.is_admin()) {
            const auto local = auth_service().obtener_clinica(c.id);
            if (local && local->value("nombre", json()).is_string())
                nombre = (*local)["nombre"].get<std::string>();
        } else {
            const auto it = miembro.find(c.id);
            if (it == miembro.end())
                continue;
            if (!it->second.empty())
                nombre = it->second;
        }
        out.push_back({c.id, nombre});
    }
    return out;
}

Response cambiar(Request &req) {
    const std::string clinica_id = req.param("clinica_id");
    const User &user = *user_of(req);
    // Only the clinics of the installation's group as the central server listed them, and only
    // ids that name their own clinic file.
    const auto clinica = Database::clinic_id_is_plain(clinica_id)
                             ? installation_group::clinica_del_grupo(clinica_id)
                             : std::nullopt;
    if (user.is_admin()) {
        if (clinica) {
            // A clinic made on this computer has its name here; the central server knows it by
            // its id only.
            const auto local = auth_service().obtener_clinica(clinica->id);
            const std::string nombre = local && local->value("nombre", json()).is_string()
                                           ? (*local)["nombre"].get<std::string>()
                                           : clinica->nombre;
            if (const auto refused = mover_registros(req, *clinica, nombre)) {
                req.flash(*refused, "danger");
                return Response::redirect(req.url_for("admin.admin_dashboard"));
            }
            req.session.set("active_clinica_id", clinica->id);
            req.session.set("active_clinica_nombre", nombre);
            req.flash("Cambiado a clínica: " + nombre, "success");
        }
        return Response::redirect(req.url_for("admin.admin_dashboard"));
    }
    for (const auto &m : clinica ? auth_service().obtener_clinicas_usuario(user.username())
                                 : std::vector<AuthService::Record>{}) {
        if (!m.value("id", json()).is_string() || m["id"].get<std::string>() != clinica_id)
            continue;
        const std::string nombre =
            m.value("nombre", json()).is_string() ? m["nombre"].get<std::string>() : "";
        if (const auto refused =
                mover_registros(req, *clinica, nombre.empty() ? clinica->nombre : nombre)) {
            req.flash(*refused, "danger");
            return Response::redirect(req.url_for("auth.index"));
        }
        req.session.set("active_clinica_id", m["id"]);
        req.session.set("active_clinica_nombre", m.value("nombre", json()));
        req.session.set("role", m.value("role", json()));
        req.session.set("medico_asignado", m.value("medico_asignado", json()));
        req.session.set("consultorio", m.value("consultorio", json()));
        req.flash("Cambiado al espacio de trabajo: " + nombre, "success");
        return Response::redirect(req.url_for("auth.index"));
    }
    req.flash("No tienes acceso a esta clínica", "danger");
    return Response::redirect(req.url_for("auth.index"));
}

} // namespace ostrevia::cambio_clinica
