// Missed visits: marking a pending appointment of a past day "Ausente" (and undoing it), and the
// count of a patient's missed visits that the booking form shows.

#include <nlohmann/json.hpp>

#include "accounts/request_context.hpp"
#include "clinical/database.hpp"
#include "desk/turnero_internal.hpp"
#include "desk/turnero_routes.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace ostrevia::turnero_routes {

namespace {

using web::Request;
using web::Response;

Response ausente(Request &req) {
    const long long turno_id = req.param_int("turno_id");
    std::optional<long long> version;
    if (!version_leida(req, version))
        return json_error("Versión del turno inválida", 400);
    const Json body = req.json();
    const bool deshacer = (body.is_object() && body.value("deshacer", Json(false)) == Json(true)) ||
                          req.form("deshacer") == "true" || req.form("deshacer") == "1";
    if (turno_en_alcance(req, turno_id).is_null())
        return json_error("Turno no encontrado", 404);
    try {
        switch (request_context::records(req).marcar_ausente(
            turno_id, deshacer, user_of(req)->username(), util::local_timestamp(), fecha_local(),
            version)) {
        case Database::Ausencia::inexistente:
            return json_error("Turno no encontrado", 404);
        case Database::Ausencia::no_pasado:
            return json_error("Solo un turno de un día que ya pasó puede marcarse ausente", 400);
        case Database::Ausencia::no_pendiente:
            return json_error("Solo un turno pendiente puede marcarse ausente", 400);
        case Database::Ausencia::hecha:
            break;
        }
    } catch (const TurnoModificadoError &) {
        return respuesta_modificado();
    }
    return Response::json(
        {{"success", true},
         {"message", deshacer ? "Se quitó la marca de ausente" : "Turno marcado como ausente"},
         {"ausente", !deshacer}});
}

// `GET /api/turnos/ausencias?dni=&nombre=&medico=`: the patient's missed visits of the last
// twelve months, within the user's scope.
Response ausencias(Request &req) {
    const std::string dni = util::trim(req.query("dni"));
    const std::string nombre = util::trim(req.query("nombre"));
    if (dni.empty() && nombre.empty())
        return Response::json({{"ausencias", 0}, {"texto", ""}});
    const auto cantidad = ausencias_de(req, dni, nombre, util::trim(req.query("medico")));
    return Response::json({{"ausencias", cantidad}, {"texto", texto_ausencias(cantidad)}});
}

} // namespace

long long ausencias_de(const Request &req, const std::string &dni, const std::string &nombre,
                       const std::string &medico) {
    // Counted within the user's scope: a doctor, or a secretary bound to one, sees that doctor's
    // appointments only.
    const auto scope = _medico_scope(*user_of(req));
    const std::string filtro = scope ? *scope : (dni.empty() ? medico : "");
    return request_context::records(req).ausencias_del_ultimo_anio({{dni, nombre, filtro}}).at(0);
}

void register_ausencias(web::RouteGroup &group) {
    // /api/turnos/{turno_id}/ausente, /api/turnos/ausencias
    group.route("/api/turnos/{turno_id:int}/ausente", {"POST"}, "api_turno_ausente", ausente);
    group.route("/api/turnos/ausencias", {"GET"}, "api_ausencias_paciente", ausencias);
}

} // namespace ostrevia::turnero_routes
