// The booking form's lookups: availability of an hour, the day's slot grid, patient search and
// a patient's contact data.

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "accounts/request_context.hpp"
#include "clinical/database.hpp"
#include "clinical/lecturas_en_bloque.hpp"
#include "desk/agenda_internal.hpp"
#include "desk/turnero_internal.hpp"
#include "desk/turnero_routes.hpp"
#include "util/text.hpp"

namespace ostrevia::turnero_routes {

namespace {

using web::Request;
using web::Response;

// The doctor whose patients a lookup may see: the user's scope; an administrator may narrow a
// clinic-wide lookup with the `medico` parameter.
std::optional<std::string> doctor_for_lookup(const Request &req) {
    // A user's own scope comes first and cannot be widened or replaced by the `medico` parameter.
    if (auto scope = _medico_scope(*user_of(req)))
        return scope;
    if (user_of(req)->role() == "admin")
        return util::text_or_none(util::trim(req.query("medico")));
    // No value means that the lookup covers the whole clinic; the callers test for that.
    return std::nullopt;
}

// A patient's missed visits of the last twelve months (`ausencias`, and the text the pages show
// as `ausencias_texto`), added only when there are any.
void agregar_ausencias(Json &paciente, long long cantidad) {
    if (cantidad <= 0)
        return;
    paciente["ausencias"] = cantidad;
    paciente["ausencias_texto"] = texto_ausencias(cantidad);
}

Response disponibilidad(Request &req) {
    const std::string fecha = req.query("fecha");
    const std::string hora = req.query("hora");
    if (fecha.empty() || hora.empty()) {
        return Response::json({{"disponible", false}, {"mensaje", "Faltan parámetros"}});
    }
    const bool libre = request_context::records(req).verificar_disponibilidad(
        fecha, hora, medico_de_la_agenda(req));
    return Response::json(
        {{"disponible", libre}, {"mensaje", libre ? "Horario disponible" : "Horario ocupado"}});
}

Response slots_disponibles(Request &req) {
    const std::string fecha = req.query("fecha");
    if (fecha.empty()) {
        return Response::json({{"success", false}, {"message", "Fecha no proporcionada"}}, 400);
    }
    try {
        const Json turnos = request_context::records(req).get_turnos(fecha, fecha, std::nullopt,
                                                                     medico_de_la_agenda(req));
        std::set<std::string> ocupadas;
        for (const auto &t : turnos) {
            if (t.value("estado", Json(nullptr)) == "cancelado")
                continue;
            const auto hora = t.find("hora");
            // HH:MM whether the database gives HH:MM or HH:MM:SS.
            if (hora != t.end() && hora->is_string())
                ocupadas.insert(hora->get<std::string>().substr(0, 5));
        }
        Json slots = Json::array();
        for (const auto &hora : grilla()) {
            slots.push_back({{"hora", hora}, {"disponible", ocupadas.count(hora) == 0}});
        }
        return Response::json({{"success", true}, {"slots", std::move(slots)}});
    } catch (const std::exception &e) {
        return Response::json({{"success", false}, {"message", e.what()}}, 500);
    }
}

Response buscar_pacientes(Request &req) {
    const std::string q = util::trim(req.query("q"));
    const auto doctor = doctor_for_lookup(req);
    if (util::utf8_length(q) < 2)
        return Response::json(Json::array());
    Json out = Json::array();
    std::vector<Database::PacienteAusencias> pacientes;
    for (const auto &row :
         request_context::records(req).search_pacientes(q, doctor, !doctor.has_value())) {
        out.push_back({{"nombre", row.value("nombre", Json(nullptr))},
                       {"nro_id", row.value("nro_id", Json(nullptr))},
                       {"contacto", row.value("contacto", Json(nullptr))},
                       {"email", row.value("email", Json(nullptr))},
                       {"ultima_consulta", row.value("ultima_consulta", Json(nullptr))}});
        pacientes.push_back({util::trim(util::text_of(row, "nro_id")), util::text_of(row, "nombre"),
                             doctor.value_or("")});
    }
    // Each patient found with the missed visits of the last twelve months, counted in one go
    // (the two keys only for a patient who has any).
    const auto cantidades =
        pacientes.empty() ? std::vector<long long>{}
                          : request_context::records(req).ausencias_del_ultimo_anio(pacientes);
    for (std::size_t i = 0; i < cantidades.size(); ++i)
        agregar_ausencias(out[i], cantidades[i]);
    // The rows found are the contact data of as many patients: one row of the access log, with
    // what was searched.
    registrar_lectura_en_bloque(request_context::records(req), user_of(req)->username(),
                                "busqueda_pacientes_turnero «" + util::utf8_prefix(q, 60) + "»",
                                out.size(), doctor.value_or(""));
    return Response::json(out);
}

Response datos_paciente(Request &req) {
    const auto doctor = doctor_for_lookup(req);
    const Json row = request_context::records(req).get_paciente_info(req.param("nombre"), doctor);
    if (row.is_null())
        return Response::json({{"found", false}});
    if (doctor && row.value("usuario", Json(nullptr)) != *doctor)
        return Response::json({{"found", false}});
    Json out = {{"found", true}};
    for (const char *key : {"nombre", "nro_id", "contacto", "email"}) {
        out[key] = row.contains(key) ? row[key] : Json("");
    }
    const long long cantidad = ausencias_de(req, util::trim(util::text_of(row, "nro_id")),
                                            util::text_of(row, "nombre"), doctor.value_or(""));
    agregar_ausencias(out, cantidad);
    // A read of one patient's data by the desk, logged with the patient's own doctor.
    request_context::records(req).registrar_acceso(
        user_of(req)->username(), "datos_paciente_turnero", util::text_of(row, "nombre"),
        util::text_of(row, "usuario"));
    return Response::json(out);
}

} // namespace

std::optional<std::string> medico_de_la_agenda(const Request &req) {
    if (auto scope = _medico_scope(*user_of(req)))
        return scope;
    return util::text_or_none(util::trim(req.query("medico")));
}

// Start times from 08:00 to 20:00 in steps of 15 minutes, both ends included: 720 / 15 + 1 = 49
// entries. The list is built on the first call and shared afterwards, which is why callers get a
// constant reference.
const std::vector<std::string> &grilla() {
    static const std::vector<std::string> horas = [] {
        std::vector<std::string> out;
        char buf[8];
        for (int minutos = 8 * 60; minutos <= 20 * 60; minutos += 15) {
            // The leading zeros matter, since hours are compared as text: minute 495 must give
            // "08:15", not "8:15".
            std::snprintf(buf, sizeof buf, "%02d:%02d", minutos / 60, minutos % 60);
            out.emplace_back(buf);
        }
        return out;
    }();
    return horas;
}

// False for an unreadable date, for a Sunday and for an hour that is not exactly one of the grid's
// texts. "08:10", "8:00" and "08:00:00" all fail, so callers must pass HH:MM. It says nothing
// about whether the slot is taken.
bool en_grilla(const std::string &fecha, const std::string &hora) {
    const auto dia = agenda::leer_fecha(fecha);
    if (!dia || std::chrono::weekday(*dia) == std::chrono::Sunday)
        return false;
    const auto &horas = grilla();
    return std::find(horas.begin(), horas.end(), hora) != horas.end();
}

// The handlers are local to this source, so they can be reached only through these routes. The
// {nombre} in the last path is the name `datos_paciente` reads with `req.param`; the two must
// change together.
void register_lookups(web::RouteGroup &group) {
    group.route("/api/turnero/disponibilidad", {"GET"}, "api_verificar_disponibilidad",
                disponibilidad);
    group.route("/api/turnos/slots_disponibles", {"GET"}, "api_slots_disponibles",
                slots_disponibles);
    group.route("/api/turnero/pacientes/buscar", {"GET"}, "api_buscar_pacientes_turnero",
                buscar_pacientes);
    group.route("/api/turnero/paciente/{nombre}", {"GET"}, "api_datos_paciente_turnero",
                datos_paciente);
}

} // namespace ostrevia::turnero_routes
