// The waiting-room screen and its state feed, for devices (by token) and for signed-in staff.

#include <nlohmann/json.hpp>

#include "accounts/tenant_registry.hpp"
#include "clinical/database.hpp"
#include "desk/turnero_internal.hpp"
#include "desk/turnero_routes.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace ostrevia::turnero_routes {

namespace {

using web::Request;
using web::Response;

using util::text_of;

std::string nombre_dispositivo(const Json &rpi) {
    for (const char *key : {"nombre_visible", "nombre"}) {
        const std::string nombre = text_of(rpi, key);
        if (!nombre.empty())
            return nombre;
    }
    return "Turnero TV";
}

Response tv_display(Request &req) {
    return req.app->render(req, "tv_display.html", Json::object());
}

Response tv_display_token(Request &req) {
    const std::string token = req.param("token");
    const auto rpi = tenant_registry::obtener_rpi(token);
    if (!rpi) {
        Response res = Response::html("Dispositivo no autorizado o token inválido.", 403);
        res.content_type = "text/plain; charset=utf-8";
        return res;
    }
    return req.app->render(req, "tv_display.html",
                           {{"token", token}, {"rpi_nombre", nombre_dispositivo(*rpi)}});
}

// The device feed reads the device and its clinic's staff in one registry connection and only
// the rows the answer can use from the clinic database: two connections per poll.
Response api_estado_token(Request &req) {
    const auto dispositivo = tenant_registry::obtener_rpi_con_staff(req.param("token"));
    if (!dispositivo)
        return Response::json({{"error", "No autorizado"}}, 403);
    const Json &rpi = (*dispositivo)["rpi"];
    const Json &staff = (*dispositivo)["staff"];
    const Json turnos =
        db().get_turnos_estado(fecha_local(), util::text_or_none(text_of(rpi, "medico_asignado")),
                               text_of(rpi, "clinica_id"), util::text_or_none(text_of(rpi, "dsn")));
    const BuscarMedico buscar = [&staff](const std::string &username) -> InfoMedico {
        const auto it = staff.find(username);
        if (it == staff.end())
            return {username, nullptr};
        const std::string nombre = text_of(*it, "display_name");
        return {nombre.empty() ? username : nombre, it->value("consultorio", Json(nullptr))};
    };
    Json estado = _procesar_turnos_estado(turnos, buscar, nombre_dispositivo(rpi));
    // Anyone holding the device's token (it is written in the kiosk's address) may read this
    // feed: each appointment carries only what the screen shows, never the patient's document,
    // phone, e-mail, reason for the visit or notes.
    static const char *const kVisibles[] = {
        "id",     "fecha",          "hora",        "estado",    "paciente_nombre",
        "medico", "medico_display", "consultorio", "updated_at"};
    auto visible = [](const Json &turno) {
        Json out = Json::object();
        for (const char *k : kVisibles)
            out[k] = turno.contains(k) ? turno[k] : Json(nullptr);
        return out;
    };
    if (estado["llamando"].is_object())
        estado["llamando"] = visible(estado["llamando"]);
    for (auto &turno : estado["proximos"])
        turno = visible(turno);
    return Response::json(estado);
}

Response api_estado(Request &req) {
    const Json turnos = db().get_turnos_estado(fecha_local(), _medico_scope(*user_of(req)));
    return Response::json(_procesar_turnos_estado(turnos));
}

} // namespace

void register_tv(web::RouteGroup &group) {
    group.route("/tv", {"GET"}, "tv_display", tv_display);
    group.route("/tv/{token}", {"GET"}, "tv_display_token", tv_display_token).guard({});
    group.route("/api/estado", {"GET"}, "api_estado", api_estado);
    group.route("/api/estado/{token}", {"GET"}, "api_estado_token", api_estado_token).guard({});
}

} // namespace ostrevia::turnero_routes
