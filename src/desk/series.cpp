// Series of appointments: the preview of a series' days with each taken or closed slot marked,
// its booking (all visits or none), and cancelling or moving a visit with the later ones.

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "accounts/request_context.hpp"
#include "clinical/database.hpp"
#include "core/field_limits.hpp"
#include "core/template_filters.hpp"
#include "desk/agenda_internal.hpp"
#include "desk/turnero_internal.hpp"
#include "desk/turnero_routes.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace ostrevia::turnero_routes {

namespace {

using util::text_of;
using web::Request;
using web::Response;

// Caps a series both ways: as the upper bound of `repeticiones` and as the cut-off when only an
// end date is given. Two refusal messages in `dias_de_la_serie` spell out 52 in their text, so
// they must change together with this value.
constexpr int kMaximoVisitas = 52;

// The fields of a booking that a series' JSON body carries, read as a booking form reads them.
const char *const kCamposReserva[] = {"fecha",           "hora",         "medico",
                                      "paciente_nombre", "paciente_dni", "paciente_telefono",
                                      "paciente_email",  "motivo",       "tipo_consulta",
                                      "observaciones",   "version"};

// A JSON body's booking fields become the request's form fields, so that a series is read and
// checked by the very steps of a single booking. Only texts and whole numbers are taken.
void formulario_desde_json(Request &req, const Json &body) {
    // A field missing from the body leaves the form's own value untouched. A field present in the
    // body always replaces it.
    for (const char *campo : kCamposReserva) {
        const auto it = body.find(campo);
        if (it == body.end())
            continue;
        // Erasing comes before the type test, so a null, decimal, boolean or nested value leaves
        // the field absent instead of letting an older form value through.
        req.form_params.erase(campo);
        if (it->is_string())
            req.form_params.emplace(campo, it->get<std::string>());
        else if (it->is_number_integer())
            req.form_params.emplace(campo, std::to_string(it->get<long long>()));
    }
}

// Cuts an hour such as 10:00:00 to 10:00, the form in which slots are compared. A shorter text
// comes back whole.
std::string hora_corta(const Json &turno) {
    return text_of(turno, "hora").substr(0, 5);
}

// "el 12/03/2027 a las 10:00": how the messages name a slot.
std::string nombrar(const std::string &fecha, const std::string &hora) {
    return "el " + template_filters::formatear_fecha_corta(fecha) + " a las " + hora;
}

// One day and hour of a series. `fecha` is kept as YYYY-MM-DD text, so comparing two of them as
// strings also orders them by date.
struct Visita {
    std::string fecha;
    std::string hora;
};

// The days of a series as the body asks for them, or the message that refuses the request.
std::variant<std::vector<Visita>, std::string>
dias_de_la_serie(const Json &body, const std::string &fecha, const std::string &hora) {
    const auto inicio = agenda::leer_fecha(fecha);
    if (!inicio)
        return std::string("La fecha debe tener el formato AAAA-MM-DD");
    // Only a JSON true counts; the text "true" or the number 1 leaves the series weekly.
    const bool habiles = body.value("dias_habiles", Json(false)) == Json(true);
    int semanas = 0;
    // The weekly interval is required only here. With `dias_habiles` the step is one day,
    // `semanas` stays 0 and `cada_semanas` is not even looked at.
    if (!habiles) {
        const Json cada = body.value("cada_semanas", Json(nullptr));
        // The type test has to come first, because `get` throws on a text or a null.
        if (!cada.is_number_integer() || cada.get<long long>() < 1 || cada.get<long long>() > 4)
            return std::string(
                "Indique cada cuántas semanas se repite el turno (1 a 4) o todos los días hábiles");
        semanas = static_cast<int>(cada.get<long long>());
    }
    const Json repeticiones = body.value("repeticiones", Json(nullptr));
    const Json hasta_texto = body.value("hasta", Json(nullptr));
    std::optional<std::chrono::sys_days> hasta;
    // Starts at the maximum so that a series bounded only by an end date still stops; a given
    // `repeticiones` lowers it.
    long long cantidad = kMaximoVisitas;
    // `repeticiones` wins when both limits are sent, and `hasta` is then ignored, even if
    // malformed.
    if (!repeticiones.is_null()) {
        if (!repeticiones.is_number_integer() || repeticiones.get<long long>() < 1 ||
            repeticiones.get<long long>() > kMaximoVisitas)
            return std::string("La cantidad de turnos de una serie va de 1 a 52");
        cantidad = repeticiones.get<long long>();
    } else if (hasta_texto.is_string() && !hasta_texto.get<std::string>().empty()) {
        hasta = agenda::leer_fecha(hasta_texto.get<std::string>());
        if (!hasta)
            return std::string("La fecha final debe tener el formato AAAA-MM-DD");
        if (*hasta < *inicio)
            return std::string("La fecha final es anterior al primer turno");
    } else {
        return std::string("Indique la cantidad de turnos o la fecha final de la serie");
    }

    std::vector<Visita> out;
    auto dia = *inicio;
    // Stops at whichever limit comes first, the count or the end date, which is itself included.
    // Every 2 weeks from Monday 2027-03-01 with 3 repetitions gives 1, 15 and 29 March. On working
    // days, 3 repetitions from Friday 2027-03-05 give 5, 6 and 8 March: Saturday counts, while
    // Sunday is skipped without using up a repetition.
    while (static_cast<long long>(out.size()) < cantidad && (!hasta || dia <= *hasta)) {
        if (!habiles || std::chrono::weekday(dia) != std::chrono::Sunday)
            out.push_back({agenda::escribir_fecha(dia), hora});
        dia += std::chrono::days(habiles ? 1 : 7 * semanas);
    }
    // The loop ran out of visits before reaching the end date, so the request is refused rather
    // than silently shortened. Weekly from 2027-03-01, the 52nd visit falls on 2028-02-21 and the
    // next would be 2028-02-28: an end date of 2028-02-27 is accepted, 2028-02-28 is not.
    if (hasta && dia <= *hasta)
        return std::string("Una serie tiene como máximo 52 turnos");
    return out;
}

// The slots of `medico` taken between two days (HH:MM hours), read once for a whole series.
std::set<std::pair<std::string, std::string>> ocupados(const Database &registros,
                                                       const std::string &desde,
                                                       const std::string &hasta,
                                                       const std::string &medico) {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto &t : registros.get_turnos(desde, hasta, std::nullopt, medico)) {
        // A cancelled appointment frees its slot, so it must not enter the set.
        if (text_of(t, "estado") != "cancelado")
            out.insert({text_of(t, "fecha"), hora_corta(t)});
    }
    return out;
}

// Serves both the preview and the booking. Each request works out the days afresh from the body,
// so a confirmation has to repeat the rule of the series along with its changes. Without
// `confirmar` it answers with the state of each day and writes nothing; with it, the dropped and
// moved dates are applied, every slot is checked and the whole list goes to the store in one call.
Response series(Request &req) {
    const Json body = req.json();
    if (!body.is_object())
        return json_error("Datos de la serie inválidos", 400);
    // Must run before the length check and `registro_de_turno`, since both work on the request's
    // form fields rather than on the JSON body.
    formulario_desde_json(req, body);
    if (const auto largo = field_limits::excedido(req.form_params))
        return json_error(*largo, 400);
    auto registro =
        registro_de_turno(req, "No se puede agendar un turno en una fecha anterior a hoy");
    if (const auto *refusal = std::get_if<std::string>(&registro))
        return json_error(*refusal, 400);
    // The record of a single booking, used below as the mould for every visit: patient, doctor and
    // reason stay the same, and only day and hour are replaced.
    Json &datos = std::get<Json>(registro);
    const std::string medico = text_of(datos, "medico");
    const std::string hora = text_of(datos, "hora");
    auto dias = dias_de_la_serie(body, req.form("fecha"), hora);
    if (const auto *refusal = std::get_if<std::string>(&dias))
        return json_error(*refusal, 400);
    std::vector<Visita> visitas = std::get<std::vector<Visita>>(std::move(dias));

    const bool confirmar = body.value("confirmar", Json(false)) == Json(true);
    if (confirmar) {
        // The dates the desk dropped, and those it moved to another day or hour.
        std::set<std::string> omitir;
        // Both lists name a visit by its original date. That is enough to identify it, because the
        // series steps forward at least one day at a time and never repeats a date.
        for (const auto &f : body.value("omitir", Json::array()))
            if (f.is_string())
                omitir.insert(f.get<std::string>());
        std::map<std::string, Visita> mover;
        for (const auto &m : body.value("mover", Json::array())) {
            const std::string nueva_fecha = text_of(m, "nueva_fecha");
            const auto nueva_hora =
                template_filters::normalizar_hora_turno(text_of(m, "nueva_hora"));
            // Every entry is checked, even one whose `fecha` matches no visit of the series; such
            // an entry then has no effect.
            if (!agenda::leer_fecha(nueva_fecha) || !nueva_hora)
                return json_error("Cada turno movido necesita una fecha (AAAA-MM-DD) y una hora "
                                  "(HH:MM) nuevas",
                                  400);
            if (_fecha_es_pasada(nueva_fecha))
                return json_error("No se puede agendar un turno en una fecha anterior a hoy", 400);
            // If the same original date appears twice, the last entry wins.
            mover[text_of(m, "fecha")] = {nueva_fecha, *nueva_hora};
        }
        std::vector<Visita> elegidas;
        for (const auto &v : visitas) {
            // Dropping is tested first, so a date listed in both `omitir` and `mover` is left out.
            if (omitir.count(v.fecha))
                continue;
            const auto it = mover.find(v.fecha);
            elegidas.push_back(it != mover.end() ? it->second : v);
        }
        visitas = std::move(elegidas);
        if (visitas.empty())
            return json_error("No queda ningún turno de la serie para reservar", 400);
    }

    // The range is searched for instead of taken from the ends of the list, because a moved visit
    // keeps its place there. With visits on 1, 8 and 15 March and the middle one moved to the
    // 20th, the store must be read from the 1st to the 20th, or the moved slot would look free.
    std::string primero = visitas.front().fecha, ultimo = visitas.front().fecha;
    for (const auto &v : visitas) {
        primero = std::min(primero, v.fecha);
        ultimo = std::max(ultimo, v.fecha);
    }
    const auto tomados = ocupados(request_context::records(req), primero, ultimo, medico);
    // Free means inside the opening grid and not taken by another appointment of the same doctor,
    // as read from the store just above.
    auto libre = [&](const Visita &v) {
        return en_grilla(v.fecha, v.hora) && tomados.count({v.fecha, v.hora}) == 0;
    };

    if (!confirmar) {
        Json fechas = Json::array();
        for (const auto &v : visitas) {
            Json item = {{"fecha", v.fecha}, {"hora", v.hora}, {"libre", libre(v)}};
            // The grid is tested first, so a slot that is both closed and taken is reported as
            // outside opening hours.
            if (!en_grilla(v.fecha, v.hora))
                item["motivo"] = "fuera del horario de atención";
            else if (!item["libre"].get<bool>())
                item["motivo"] = "ocupado";
            fechas.push_back(std::move(item));
        }
        return Response::json({{"success", true}, {"fechas", std::move(fechas)}});
    }

    // Stops at the first visit that cannot be booked and names it, before anything is written.
    for (const auto &v : visitas) {
        if (!en_grilla(v.fecha, v.hora))
            return json_error("El horario " + nombrar(v.fecha, v.hora) +
                                  " está fuera del horario de atención",
                              409);
        if (!libre(v))
            return json_error("El horario " + nombrar(v.fecha, v.hora) + " ya está ocupado", 409);
    }
    // These are set before the copies are made, so all visits carry the same state, creator and
    // `serie_id`, the value that ties them together.
    datos["estado"] = "pendiente";
    datos["created_by"] = user_of(req)->username();
    datos["serie_id"] = util::uuid4_hex();
    std::vector<Json> registros;
    // Built in the order of `visitas`. The answer below depends on this, since it uses the store's
    // positions to index that list.
    for (const auto &v : visitas) {
        Json r = datos;
        r["fecha"] = v.fecha;
        r["hora"] = v.hora;
        registros.push_back(std::move(r));
    }
    // The same one-step test as a single booking, for every visit in one unit of work: a slot
    // taken since the preview leaves the whole series unbooked.
    const auto reserva = request_context::records(req).reservar_serie(registros);
    if (reserva.ocupada) {
        // `ocupada` holds the position of the refused record, which is also the position of its
        // visit.
        const auto &v = visitas[*reserva.ocupada];
        return json_error("El horario " + nombrar(v.fecha, v.hora) + " ya está ocupado", 409);
    }
    Json turnos = Json::array();
    for (std::size_t i = 0; i < visitas.size(); ++i)
        turnos.push_back(
            {{"id", reserva.ids[i]}, {"fecha", visitas[i].fecha}, {"hora", visitas[i].hora}});
    return Response::json(
        {{"success", true},
         {"message", "✓ Serie de " + std::to_string(visitas.size()) + " turnos creada para " +
                         text_of(datos, "paciente_nombre")},
         {"serie_id", datos["serie_id"]},
         {"turnos", std::move(turnos)}});
}

// The version of a series route's request, or the answer that refuses it.
std::optional<Response> leer_version(const Request &req, std::optional<long long> &version) {
    // An empty result means the handler may go on; the version itself comes back through the
    // reference.
    if (!version_leida(req, version))
        return json_error("Versión del turno inválida", 400);
    return std::nullopt;
}

// Looks the visit up within the request's reach before touching the store, then leaves the choice
// of visits to the store's `cancelar_serie`. A missing visit answers 404 at either step, and a
// version conflict arrives as an exception.
Response cancelar_serie(Request &req) {
    const long long turno_id = req.param_int("turno_id");
    std::optional<long long> version;
    if (auto refusal = leer_version(req, version))
        return *refusal;
    if (turno_en_alcance(req, turno_id).is_null())
        return json_error("Turno no encontrado", 404);
    try {
        const auto cantidad = request_context::records(req).cancelar_serie(turno_id, version);
        if (!cantidad)
            return json_error("Turno no encontrado", 404);
        return Response::json(
            {{"success", true},
             {"message", *cantidad == 1 ? std::string("Se canceló 1 turno")
                                        : "Se cancelaron " + std::to_string(*cantidad) + " turnos"},
             {"cancelados", *cantidad}});
    } catch (const TurnoModificadoError &) {
        return respuesta_modificado();
    }
}

// Minutes since midnight: 10:30 gives 630. Expects two digits on each side of the colon, since
// `stoi` throws on text without a number.
int minutos(const std::string &hora) {
    return std::stoi(hora.substr(0, 2)) * 60 + std::stoi(hora.substr(3, 2));
}

// Moves the visit to the day and hour given and every later pending visit of its series by the
// same number of days and the same change of hour, so that they keep their weekday and time.
Response mover_serie(Request &req) {
    const long long turno_id = req.param_int("turno_id");
    const Json body = req.json();
    // A body that is not an object is not refused here; the day and hour are then read from the
    // form fields as they came.
    if (body.is_object())
        formulario_desde_json(req, body);
    std::optional<long long> version;
    if (auto refusal = leer_version(req, version))
        return *refusal;
    if (turno_en_alcance(req, turno_id).is_null())
        return json_error("Turno no encontrado", 404);
    const auto hora = template_filters::normalizar_hora_turno(req.form("hora"));
    if (!hora)
        return json_error("La hora debe tener el formato HH:MM", 400);
    const auto nueva = agenda::leer_fecha(req.form("fecha"));
    if (!nueva)
        return json_error("La fecha debe tener el formato AAAA-MM-DD", 400);

    // The first entry is taken as the visit being moved: its day and hour are the origin from
    // which the shift is measured.
    const Json turnos = request_context::records(req).turnos_siguientes_de_serie(turno_id);
    if (turnos.empty())
        return json_error("Turno no encontrado", 404);
    const auto dia_actual = agenda::leer_fecha(text_of(turnos[0], "fecha"));
    if (!dia_actual)
        return json_error("Turno no encontrado", 404);
    // The shift is worked out once and applied to all. Moving a visit from Monday 2027-03-01 at
    // 10:00 to Wednesday the 3rd at 11:30 gives 2 days and 90 minutes, so the later visit of 8
    // March at 10:00 goes to 10 March at 11:30.
    const auto dias = *nueva - *dia_actual;
    const int cambio = minutos(*hora) - minutos(hora_corta(turnos[0]));

    Json movimientos = Json::array();
    bool primero = true;
    for (const auto &t : turnos) {
        const auto dia = agenda::leer_fecha(text_of(t, "fecha"));
        // Can fall outside the day when a later visit has a different hour from the first: one at
        // 00:15 shifted by -45 minutes gives -30.
        const int m = minutos(hora_corta(t)) + cambio;
        char buf[8];
        // The double remainder brings any value into 0 to 1439, so the text always fits the
        // buffer: -30 becomes 1410, written 23:30. It only serves to name the slot in the refusal,
        // as the day is not carried over.
        std::snprintf(buf, sizeof buf, "%02d:%02d", ((m % 1440) + 1440) % 1440 / 60,
                      ((m % 1440) + 1440) % 1440 % 60);
        const std::string fecha = agenda::escribir_fecha(*dia + dias);
        if (_fecha_es_pasada(fecha))
            return json_error("No se puede mover un turno a una fecha anterior a hoy", 400);
        // `m` itself is tested as well as the grid, because the wrapped hour in `buf` could look
        // like a valid one on the wrong day.
        if (m < 0 || m >= 1440 || !en_grilla(fecha, buf))
            return json_error(
                "El horario " + nombrar(fecha, buf) + " está fuera del horario de atención", 409);
        // The version the desk read for the visit it moved; the others as read just now.
        movimientos.push_back({{"id", t["id"]},
                               {"version", primero ? (version ? Json(*version) : Json(nullptr))
                                                   : t.value("version", Json(nullptr))},
                               {"fecha", fecha},
                               {"hora", buf}});
        primero = false;
    }
    // All the moves go to the store in a single call. `ocupado` is a position in `movimientos`,
    // which is how the message can name the new slot that was taken.
    try {
        const auto resultado = request_context::records(req).mover_turnos(movimientos);
        if (!resultado.existe)
            return json_error("Turno no encontrado", 404);
        if (resultado.ocupado) {
            const auto &m = movimientos[*resultado.ocupado];
            return json_error(
                "El horario " +
                    nombrar(m["fecha"].get<std::string>(), m["hora"].get<std::string>()) +
                    " ya está ocupado",
                409);
        }
    } catch (const TurnoModificadoError &) {
        return respuesta_modificado();
    }
    return Response::json(
        {{"success", true},
         {"message", movimientos.size() == 1
                         ? std::string("Se movió 1 turno")
                         : "Se movieron " + std::to_string(movimientos.size()) + " turnos"},
         {"movidos", movimientos.size()}});
}

} // namespace

// The preview has no route of its own: it is the first of these, called without `confirmar`.
void register_series(web::RouteGroup &group) {
    // /api/turnos/serie, /api/turnos/{turno_id}/cancelar_serie, /api/turnos/{turno_id}/mover_serie
    group.route("/api/turnos/serie", {"POST"}, "api_serie_turnos", series);
    group.route("/api/turnos/{turno_id:int}/cancelar_serie", {"POST"}, "api_cancelar_serie",
                cancelar_serie);
    group.route("/api/turnos/{turno_id:int}/mover_serie", {"POST"}, "api_mover_serie", mover_serie);
}

} // namespace ostrevia::turnero_routes
