// The waiting-room screen and its state feed, for devices (by token) and for signed-in staff.

#include <cstdio>
#include <nlohmann/json.hpp>

#include "accounts/request_context.hpp"
#include "accounts/tenant_registry.hpp"
#include "clinical/database.hpp"
#include "core/config.hpp"
#include "desk/turnero_internal.hpp"
#include "desk/turnero_routes.hpp"
#include "desk/voz.hpp"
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

// The screen's spoken-call setting travels with the feed only while it is on (`voz`: activa,
// volumen), so a feed without it is the one of a screen that only chimes.
void agregar_voz(Json &estado, const Json &ajuste) {
    if (ajuste.value("activa", false))
        estado["voz"] = ajuste;
}

// The feed of a device entry ({"rpi", "staff"} of the registry), with only the rows the answer
// can use read from its clinic's database: two kept connections per poll (see db_backend::Keep).
Json estado_dispositivo(const Json &dispositivo) {
    const Json &rpi = dispositivo["rpi"];
    const Json &staff = dispositivo["staff"];
    // The device's clinic: its connection string from the registry, else as this installation
    // keeps that clinic's records.
    const Database registros(request_context::records_of(
        request_context::Lugares::of(current_config()), text_of(rpi, "clinica_id"),
        util::text_or_none(text_of(rpi, "dsn"))));
    const Json turnos = registros.get_turnos_estado(
        fecha_local(), util::text_or_none(text_of(rpi, "medico_asignado")),
        Database::ColumnasEstado::pantalla);
    const BuscarMedico buscar = [&staff](const std::string &username) -> InfoMedico {
        const auto it = staff.find(username);
        if (it == staff.end())
            return {username, nullptr};
        const std::string nombre = text_of(*it, "display_name");
        return {nombre.empty() ? username : nombre, it->value("consultorio", Json(nullptr))};
    };
    return _procesar_turnos_estado(turnos, buscar, nombre_dispositivo(rpi));
}

Response api_estado_token(Request &req) {
    const auto dispositivo = tenant_registry::obtener_rpi_con_staff(req.param("token"));
    if (!dispositivo)
        return Response::json({{"error", "No autorizado"}}, 403);
    Json estado = estado_dispositivo(*dispositivo);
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
    agregar_voz(estado, voz::ajuste_dispositivo((*dispositivo)["rpi"]));
    return Response::json(estado);
}

Json estado_con_sesion(const Request &req) {
    const Json turnos = request_context::records(req).get_turnos_estado(
        fecha_local(), _medico_scope(*user_of(req)));
    return _procesar_turnos_estado(turnos);
}

Response api_estado(Request &req) {
    Json estado = estado_con_sesion(req);
    agregar_voz(estado, voz::ajuste_sala());
    return Response::json(estado);
}

// The spoken call of the appointment `turno_id`, when the screen's setting has it on and that
// appointment is the call in progress of the feed; 404 otherwise.
Response audio_del_llamado(const Request &req, const Json &estado, const Json &ajuste) {
    const Json &llamando = estado["llamando"];
    if (!ajuste.value("activa", false) || !llamando.is_object() ||
        llamando.value("id", Json(nullptr)) != Json(req.param_int("turno_id")))
        return Response::json({{"success", false}, {"message", "No hay llamado con voz"}}, 404);
    const auto audio = voz::audio(voz::frase_llamado(llamando));
    if (!audio.ok) {
        std::printf("Error al generar la voz del llamado: %s\n",
                    util::escape_control(audio.message).c_str());
        std::fflush(stdout);
        return Response::json({{"success", false}, {"message", "No se pudo generar la voz"}}, 500);
    }
    Response res;
    res.content_type = "audio/wav";
    res.body = *audio.value;
    res.add_header("Cache-Control", "no-store");
    return res;
}

Response api_voz_token(Request &req) {
    const auto dispositivo = tenant_registry::obtener_rpi_con_staff(req.param("token"));
    if (!dispositivo)
        return Response::json({{"error", "No autorizado"}}, 403);
    return audio_del_llamado(req, estado_dispositivo(*dispositivo),
                             voz::ajuste_dispositivo((*dispositivo)["rpi"]));
}

Response api_voz(Request &req) {
    return audio_del_llamado(req, estado_con_sesion(req), voz::ajuste_sala());
}

} // namespace

void register_tv(web::RouteGroup &group) {
    group.route("/tv", {"GET"}, "tv_display", tv_display);
    group.route("/tv/{token}", {"GET"}, "tv_display_token", tv_display_token).guard({});
    group.route("/api/estado", {"GET"}, "api_estado", api_estado);
    group.route("/api/estado/{token}", {"GET"}, "api_estado_token", api_estado_token).guard({});
    // /api/estado/voz/{turno_id} (signed in), /api/estado/{token}/voz/{turno_id} (the device)
    group.route("/api/estado/voz/{turno_id:int}", {"GET"}, "api_estado_voz", api_voz);
    group
        .route("/api/estado/{token}/voz/{turno_id:int}", {"GET"}, "api_estado_voz_token",
               api_voz_token)
        .guard({});
}

} // namespace ostrevia::turnero_routes
