// The appointment desk: the page, booking, editing, state changes and deletion.

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>

#include "accounts/request_context.hpp"
#include "clinical/database.hpp"
#include "core/field_limits.hpp"
#include "core/template_filters.hpp"
#include "desk/agenda.hpp"
#include "desk/agenda_internal.hpp"
#include "desk/turnero_internal.hpp"
#include "desk/turnero_routes.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"
#include "web/script_data.hpp"

namespace ostrevia::turnero_routes {

namespace {

using web::Request;
using web::Response;

using util::text_of;

// The days the desk list shows, and whether they are fewer than the request asked for.
struct Periodo {
    std::string desde, hasta;
    bool acotado = false;
};

// The period of the desk list, bounded as the agenda views are (agenda::kDiasMaximos days at
// most, both ends included), so that no request reads every appointment. `fecha_desde` and
// `fecha_hasta` as asked; a missing one takes its default (today, today plus 30 days). An empty
// one (or one that is no date) asks for no bound on that side: it is set the most days away
// from the other end, and when both are empty the end keeps its default. A longer period keeps
// its first day and is cut after the last day allowed.
Periodo periodo_de_lista(const Request &req) {
    using std::chrono::days;
    const auto hoy = *agenda::leer_fecha(fecha_local());
    bool acotado = false;
    const auto extremo = [&](const char *name, std::chrono::sys_days fallback) {
        if (req.query_params.count(name) == 0)
            return std::optional(fallback);
        const auto dia = agenda::leer_fecha(req.query(name));
        acotado = acotado || !dia;
        return dia;
    };
    auto desde = extremo("fecha_desde", hoy);
    auto hasta = extremo("fecha_hasta", hoy + days(30));
    const days largo(agenda::kDiasMaximos - 1);
    if (!desde && !hasta)
        hasta = hoy + days(30);
    if (!desde)
        desde = *hasta - largo;
    if (!hasta)
        hasta = *desde + largo;
    if (*hasta - *desde > largo) {
        hasta = *desde + largo;
        acotado = true;
    }
    return {agenda::escribir_fecha(*desde), agenda::escribir_fecha(*hasta), acotado};
}

// The desk page, with `extra` added to its context (the edit refused by a newer change keeps the
// form there) and the given status.
Response desk_page_with(Request &req, Json extra, int status) {
    const auto scope = _medico_scope(*user_of(req));
    const std::string hoy = fecha_local();
    // The server draws the first rows (all a browser without JavaScript shows); the page's
    // script reads the whole list from /api/turnero/lista with the same bounds.
    const Periodo periodo = periodo_de_lista(req);
    Json turnos = request_context::records(req).get_turnos(
        periodo.desde, periodo.hasta, std::nullopt, scope, web::kFirstRows + 1);
    const bool recortada = web::keep_first_rows(turnos, web::kFirstRows);
    Json medicos = _listar_medicos(request_context::of(req));
    Json medicos_dict = Json::object();
    for (const auto &m : medicos)
        medicos_dict[text_of(m, "username")] = text_of(m, "display_name");
    // The template cannot index the map by a row's value: each row carries its doctor's name,
    // and whether it is pending (its reminders are a page of their own, /turnero/{id}/recordatorio:
    // the first rows carry only what they show; the script draws the whole list with its
    // reminder links from /api/turnero/lista).
    for (auto &t : turnos) {
        const std::string medico = text_of(t, "medico");
        const auto it = medicos_dict.find(medico);
        t["medico_nombre"] = it != medicos_dict.end() ? it->get<std::string>() : medico;
        t["pendiente"] = text_of(t, "estado") == "pendiente";
    }
    Json medico_display = nullptr;
    if (scope) {
        const auto it = medicos_dict.find(*scope);
        medico_display = it != medicos_dict.end() ? *it : Json(*scope);
    }
    std::map<std::string, std::string> bounds;
    for (const char *name : {"fecha_desde", "fecha_hasta"}) {
        if (req.query_params.count(name) != 0)
            bounds[name] = req.query(name);
    }
    const std::string lista = web::script_json(
        {{"url", req.url_for("turnero.api_lista_turnos", bounds)}, {"medicos_dict", medicos_dict}});
    Json context = {{"turnos", std::move(turnos)},
                    {"lista_recortada", recortada},
                    {"lista_json", lista},
                    {"medicos", std::move(medicos)},
                    {"medicos_dict", std::move(medicos_dict)},
                    {"medico_actual", scope ? Json(*scope) : Json(nullptr)},
                    {"medico_display", std::move(medico_display)},
                    {"fecha_hoy", hoy},
                    {"periodo_desde", periodo.desde},
                    {"periodo_hasta", periodo.hasta}};
    if (periodo.acotado) {
        context["periodo_acotado"] =
            "La lista muestra como máximo " + std::to_string(agenda::kDiasMaximos) +
            " días por vez: del " + template_filters::formatear_fecha_corta(periodo.desde) +
            " al " + template_filters::formatear_fecha_corta(periodo.hasta) + ".";
    }
    agenda::completar_pagina(req, context); // the agenda views' settings
    for (auto &[k, v] : extra.items())
        context[k] = std::move(v);
    Response res = req.app->render(req, "turnero.html", std::move(context));
    res.status = status;
    return res;
}

Response desk_page(Request &req) {
    return desk_page_with(req, Json::object(), 200);
}

// An edit refused because the appointment changed since the desk read it: the page again, with
// the message and the edit form as the user filled it, at the version stored now, so that the
// user can compare and send it again.
Response edicion_rechazada(Request &req, long long turno_id) {
    req.flash(kTurnoModificado, "warning");
    Json form = Json::object();
    for (const auto &[k, v] : req.form_params)
        form[k] = v;
    form["id"] = turno_id;
    const Json actual = turno_en_alcance(req, turno_id);
    form["version"] = actual.is_null() ? Json(nullptr) : actual.value("version", Json(nullptr));
    return desk_page_with(req, {{"edicion_json", web::script_json(form)}}, 409);
}

// The whole desk list for the page's script, with the page's bounds and scope (see
// agenda::datos_lista for its form).
Response api_lista_turnos(Request &req) {
    const auto scope = _medico_scope(*user_of(req));
    const Periodo periodo = periodo_de_lista(req);
    const Json turnos =
        request_context::records(req).get_turnos(periodo.desde, periodo.hasta, std::nullopt, scope);
    Response res;
    res.content_type = "application/json";
    res.body = agenda::datos_lista(req, turnos);
    return res;
}

Response back_to_desk(Request &req, const std::string &message, const std::string &category) {
    return req.flash_and_redirect(message, category, "turnero.turnero");
}

// The record a booking or edit writes: trimmed texts, the date as sent (left out when empty, so
// that the store refuses a booking without a date), the normalised hour and the doctor.
Json record_from_form(const Request &req, const std::string &hora, const std::string &medico) {
    Json datos = Json::object();
    for (const char *f :
         {"paciente_nombre", "paciente_dni", "paciente_telefono", "paciente_email"}) {
        datos[f] = util::trim(req.form(f));
    }
    if (!req.form("fecha").empty())
        datos["fecha"] = req.form("fecha");
    datos["hora"] = hora;
    datos["motivo"] = util::trim(req.form("motivo"));
    const std::string tipo = req.form("tipo_consulta");
    datos["tipo_consulta"] = tipo.empty() ? "verde" : tipo;
    datos["medico"] = medico;
    datos["observaciones"] = util::trim(req.form("observaciones"));
    return datos;
}

// The record of a booking or an edit, or the message that refuses it: the doctor, then the hour,
// then a date before today (`fecha_pasada` says which of the two it refuses).
std::variant<Json, std::string> turno_del_formulario(const Request &req,
                                                     const std::string &fecha_pasada) {
    const auto hora = template_filters::normalizar_hora_turno(req.form("hora"));
    const auto medico = _resolver_medico_del_turno(req);
    if (!medico.ok)
        return medico.message;
    if (!hora)
        return std::string("La hora debe tener el formato HH:MM");
    if (_fecha_es_pasada(req.form("fecha")))
        return fecha_pasada;
    return record_from_form(req, *hora, *medico.value);
}

// True when the appointment may be touched: always without a scope (the store then reports a
// missing id itself), else only when it exists and is the scope doctor's.
bool en_alcance(const Request &req, long long turno_id) {
    if (!_medico_scope(*user_of(req)))
        return true;
    return !turno_en_alcance(req, turno_id).is_null();
}

Response crear_turno(Request &req) {
    if (const auto largo = field_limits::excedido(req.form_params))
        return back_to_desk(req, *largo, "danger");
    try {
        auto turno =
            turno_del_formulario(req, "No se puede agendar un turno en una fecha anterior a hoy");
        if (const auto *refusal = std::get_if<std::string>(&turno))
            return back_to_desk(req, *refusal, "warning");
        Json &datos = std::get<Json>(turno);
        datos["estado"] = "pendiente";
        datos["created_by"] = user_of(req)->username();
        // The availability test and the insert are one step of the store.
        if (!request_context::records(req).reservar_turno(datos)) {
            return back_to_desk(req, "Ya existe un turno en ese horario", "warning");
        }
        return back_to_desk(req,
                            "✓ Turno creado exitosamente para " + text_of(datos, "paciente_nombre"),
                            "success");
    } catch (const std::exception &e) {
        return back_to_desk(req, std::string("Error: ") + e.what(), "danger");
    }
}

Response editar_turno(Request &req) {
    if (const auto largo = field_limits::excedido(req.form_params))
        return back_to_desk(req, *largo, "danger");
    try {
        const long long turno_id = req.param_int("turno_id");
        if (turno_en_alcance(req, turno_id).is_null()) {
            return back_to_desk(req, "Turno no encontrado", "danger");
        }
        auto turno =
            turno_del_formulario(req, "No se puede mover un turno a una fecha anterior a hoy");
        if (const auto *refusal = std::get_if<std::string>(&turno))
            return back_to_desk(req, *refusal, "warning");
        Json &datos = std::get<Json>(turno);
        const std::string estado = req.form("estado");
        // Only the four states: any other text would hold the slot yet never show on the
        // waiting-room screen nor as the doctor's next appointment.
        if (!estado.empty() && estados_validos().count(estado) == 0)
            return back_to_desk(req, "Estado inválido", "warning");
        datos["estado"] = estado.empty() ? "pendiente" : estado;
        std::optional<long long> version;
        if (!version_leida(req, version))
            return back_to_desk(req, "Versión del turno inválida", "warning");
        switch (request_context::records(req).reprogramar_turno(turno_id, datos, version)) {
        case Database::Reprogramacion::ocupado:
            return back_to_desk(req, "Ya existe un turno en ese horario", "warning");
        case Database::Reprogramacion::inexistente:
            return back_to_desk(req, "Error al actualizar el turno", "danger");
        case Database::Reprogramacion::actualizado:
            break;
        }
        return back_to_desk(req, "Turno actualizado exitosamente", "success");
    } catch (const TurnoModificadoError &) {
        return edicion_rechazada(req, req.param_int("turno_id"));
    } catch (const std::exception &e) {
        return back_to_desk(req, std::string("Error: ") + e.what(), "danger");
    }
}

Response cambiar_estado_turno(Request &req) {
    const std::string estado = req.form("estado");
    if (estados_validos().count(estado) == 0) {
        return Response::json({{"success", false}, {"message", "Estado inválido"}}, 400);
    }
    const long long turno_id = req.param_int("turno_id");
    std::optional<long long> version;
    if (!version_leida(req, version))
        return json_error("Versión del turno inválida", 400);
    try {
        if (!en_alcance(req, turno_id) ||
            !request_context::records(req).cambiar_estado_turno(turno_id, estado, version))
            return json_error("Error al cambiar estado", 500);
    } catch (const TurnoModificadoError &) {
        return respuesta_modificado();
    }
    return Response::json({{"success", true}, {"message", "Estado cambiado a " + estado}});
}

Response eliminar_turno(Request &req) {
    const long long turno_id = req.param_int("turno_id");
    std::optional<long long> version;
    if (!version_leida(req, version))
        return json_error("Versión del turno inválida", 400);
    try {
        if (!en_alcance(req, turno_id) ||
            !request_context::records(req).eliminar_turno(turno_id, version))
            return json_error("Error al eliminar", 500);
    } catch (const TurnoModificadoError &) {
        return respuesta_modificado();
    }
    return Response::json({{"success", true}, {"message", "Turno eliminado"}});
}

} // namespace

void register_desk(web::RouteGroup &group) {
    group.route("/turnero", {"GET"}, "turnero", desk_page);
    group.route("/api/turnero/lista", {"GET"}, "api_lista_turnos", api_lista_turnos);
    group.route("/turnero/nuevo", {"POST"}, "crear_turno", crear_turno);
    // /turnero/{turno_id}/editar, /estado, /eliminar
    group.route("/turnero/{turno_id:int}/editar", {"POST"}, "editar_turno", editar_turno);
    group.route("/turnero/{turno_id:int}/estado", {"POST"}, "cambiar_estado_turno",
                cambiar_estado_turno);
    group.route("/turnero/{turno_id:int}/eliminar", {"POST"}, "eliminar_turno", eliminar_turno);
}

std::variant<Json, std::string> registro_de_turno(const web::Request &req,
                                                  const std::string &fecha_pasada) {
    return turno_del_formulario(req, fecha_pasada);
}

const std::set<std::string> &estados_validos() {
    static const std::set<std::string> estados = {"pendiente", "confirmado", "atendido",
                                                  "cancelado"};
    return estados;
}

bool version_leida(const web::Request &req, std::optional<long long> &version) {
    version.reset();
    std::string texto = req.form("version");
    if (texto.empty()) {
        const Json body = req.json();
        if (body.is_object() && body.contains("version") && !body["version"].is_null()) {
            if (!body["version"].is_number_integer())
                return false;
            version = body["version"].get<long long>();
            return true;
        }
        return true;
    }
    texto = util::trim(texto);
    if (texto.empty() || texto.size() > 18 ||
        texto.find_first_not_of("0123456789") != std::string::npos)
        return false;
    version = std::stoll(texto);
    return true;
}

web::Response json_error(const std::string &message, int status) {
    return web::Response::json({{"success", false}, {"message", message}}, status);
}

web::Response respuesta_modificado() {
    return web::Response::json(
        {{"success", false}, {"message", kTurnoModificado}, {"modificado", true}}, 409);
}

Json turno_en_alcance(const web::Request &req, long long turno_id) {
    Json turno = request_context::records(req).get_turno_by_id(turno_id);
    if (turno.is_null())
        return turno;
    const auto scope = _medico_scope(*user_of(req));
    if (scope && util::text_of(turno, "medico") != *scope)
        return nullptr;
    return turno;
}

} // namespace ostrevia::turnero_routes
