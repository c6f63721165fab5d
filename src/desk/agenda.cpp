// The agenda views' JSON routes: the appointments of a period in the user's scope, moving an
// appointment to another day and hour, and recording that a reminder link was opened.

#include "desk/agenda.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "accounts/auth.hpp"
#include "accounts/request_context.hpp"
#include "accounts/tenant_registry.hpp"
#include "clinical/database.hpp"
#include "core/template_filters.hpp"
#include "desk/agenda_internal.hpp"
#include "desk/recordatorios.hpp"
#include "desk/telefonos.hpp"
#include "desk/turnero_internal.hpp"
#include "desk/turnero_routes.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "web/script_data.hpp"

namespace ostrevia::agenda {

using turnero_routes::_medico_scope;
using turnero_routes::json_error;
using turnero_routes::turno_en_alcance;
using web::Request;
using web::Response;

// Accepts AAAA-MM-DD only, and only days that exist: "2024-2-3" fails the pattern, while
// "2024-02-30" passes it and is refused by the calendar check. Every refusal is an empty optional,
// never an exception.
std::optional<std::chrono::sys_days> leer_fecha(const std::string &texto) {
    // Built on the first call and reused after that, because compiling a std::regex costs far more
    // than one match.
    static const std::regex iso(R"((\d{4})-(\d{2})-(\d{2}))");
    std::smatch m;
    // regex_match needs the whole text to fit, so "2024-05-01T10:00" is refused. The groups then
    // hold two to four digits each, which std::stoi converts without throwing.
    if (!std::regex_match(texto, m, iso))
        return std::nullopt;
    const std::chrono::year_month_day ymd{
        std::chrono::year(std::stoi(m[1])),
        std::chrono::month(static_cast<unsigned>(std::stoi(m[2]))),
        std::chrono::day(static_cast<unsigned>(std::stoi(m[3])))};
    if (!ymd.ok())
        return std::nullopt;
    return std::chrono::sys_days(ymd);
}

// The inverse of leer_fecha: padding with zeros gives back the same ten characters for any date
// that function accepted, such as "2024-05-06".
std::string escribir_fecha(std::chrono::sys_days dia) {
    const std::chrono::year_month_day ymd(dia);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

// ---- doctors known without the central server ---------------------------------------------

Directorio::Directorio(const Request &req)
    : clinica_(req.session.get_text("active_clinica_id").value_or("")) {
    // The clinic's own list in the tenant registry comes first; the accounts service is asked only
    // when that list is empty. The two are not merged.
    auto lista = tenant_registry::listar_medicos_clinica(clinica_);
    if (lista.empty())
        lista = auth_service().listar_medicos();
    for (auto &m : lista) {
        const std::string username = text_of(m, "username");
        // An entry without a username cannot be referred to by an appointment, and a repeated
        // username keeps its first entry. So orden_ holds each doctor once, in the order of the
        // list, with a matching key in nombres_.
        if (username.empty() || nombres_.count(username))
            continue;
        nombres_[username] = text_of(m, "display_name");
        orden_.push_back(username);
    }
}

std::string Directorio::nombre(const std::string &username) const {
    const auto it = nombres_.find(username);
    // A doctor who is not in the list, or whose display name is empty, is shown by username, so
    // callers get a printable name for any non-empty username.
    return it != nombres_.end() && !it->second.empty() ? it->second : username;
}

// Not const, because it fills consultorios_: a list with hundreds of appointments looks up each
// doctor's room once per Directorio.
std::string Directorio::consultorio(const std::string &username) {
    if (username.empty())
        return "";
    const auto it = consultorios_.find(username);
    if (it != consultorios_.end())
        return it->second;
    std::string sala;
    // The clinic's staff entry wins; the user's account is read only when that entry is missing or
    // has no room.
    if (const auto staff = tenant_registry::obtener_staff(clinica_, username))
        sala = text_of(*staff, "consultorio");
    if (sala.empty()) {
        if (const auto usuario = auth_service().obtener_usuario(username))
            sala = text_of(*usuario, "consultorio");
    }
    // An empty room is remembered too, so a doctor without one does not repeat both lookups at
    // each appointment.
    consultorios_[username] = sala;
    return sala;
}

// The shape of one agenda column. The agenda route searches these objects by their "username" key
// before adding another, so that key has to stay.
Json Directorio::entrada(const std::string &username) const {
    return {{"username", username}, {"display_name", nombre(username)}};
}

// ---- reminders --------------------------------------------------------------------------------

Recordador::Recordador(const Request &req, Directorio &directorio)
    : directorio_(directorio), plantilla_(recordatorios::plantilla()),
      region_(telefonos::region_configurada()),
      clinica_(req.session.get_text("active_clinica_nombre").value_or("")) {}

// The template, the region and the clinic's name were read once by the constructor, so drawing
// many appointments costs no further reads of them.
Json Recordador::enlaces(const Json &turno) {
    // An appointment may have no doctor: the name is then empty text, and consultorio returns
    // empty text at once without a lookup.
    const std::string medico = text_of(turno, "medico");
    const recordatorios::Datos datos{text_of(turno, "paciente_nombre"),
                                     text_of(turno, "fecha"),
                                     text_of(turno, "hora"),
                                     medico.empty() ? "" : directorio_.nombre(medico),
                                     directorio_.consultorio(medico),
                                     clinica_};
    return recordatorios::enlaces(datos, text_of(turno, "paciente_telefono"),
                                  text_of(turno, "paciente_email"), region_, plantilla_);
}

// Uses the same region as enlaces, so a number sent to the page in the compact list agrees with
// the links the server draws.
telefonos::NumeroInternacional Recordador::telefono(const Json &turno) const {
    return telefonos::normalizar_telefono(text_of(turno, "paciente_telefono"), region_);
}

// An appointment as the agenda views draw it: the hour as HH:MM, the doctor's name, and the
// reminder links when it is pending.
Json vista_turno(const Json &t, Directorio &directorio, Recordador &recordador) {
    Json out = Json::object();
    out["id"] = t.value("id", Json(nullptr));
    for (const char *k :
         {"fecha", "paciente_nombre", "paciente_dni", "paciente_telefono", "paciente_email",
          "motivo", "estado", "tipo_consulta", "medico", "observaciones"}) {
        // These fields go out as text, unlike the four copied further down, which keep their
        // stored JSON type and become null when the row lacks them.
        out[k] = text_of(t, k);
    }
    out["hora"] = template_filters::formatear_hora_corta(text_of(t, "hora"));
    out["medico_display"] = directorio.nombre(text_of(t, "medico"));
    for (const char *k : {"recordatorio_enviado", "version", "serie_id", "ausente_at"})
        out[k] = t.value(k, Json(nullptr));
    // Only a pending appointment pays for building links; in any other state the key is still
    // present, as null.
    out["recordatorio"] =
        text_of(t, "estado") == "pendiente" ? recordador.enlaces(t) : Json(nullptr);
    return out;
}

namespace {

// Answers with both ends of the period included. Without "desde" it starts today, and without
// "hasta" it covers seven days: from 2024-05-06 it ends on 2024-05-12. The result is either a 400
// for a bad period or the doctors' columns with their appointments.
Response agenda(Request &req) {
    const auto hoy = leer_fecha(util::local_date());
    const std::string desde_texto = req.query("desde");
    const std::string hasta_texto = req.query("hasta");
    const auto desde = desde_texto.empty() ? hoy : leer_fecha(desde_texto);
    if (!desde)
        return json_error("La fecha «desde» debe tener el formato AAAA-MM-DD", 400);
    const auto hasta = hasta_texto.empty() ? std::optional(*desde + std::chrono::days(6))
                                           : leer_fecha(hasta_texto);
    if (!hasta)
        return json_error("La fecha «hasta» debe tener el formato AAAA-MM-DD", 400);
    // Has to come before the length check: a reversed period gives a negative count, which would
    // pass that check.
    if (*hasta < *desde)
        return json_error("La fecha «hasta» es anterior a «desde»", 400);
    // Both ends count as days, so a difference of kDiasMaximos - 1 is the longest period allowed,
    // and hence >= rather than >.
    if ((*hasta - *desde).count() >= kDiasMaximos) {
        return json_error("El período pedido supera los " + std::to_string(kDiasMaximos) + " días",
                          400);
    }

    // The desk page's scope: a doctor and a bound secretary see one agenda whatever they ask
    // for; the others may narrow it to one doctor.
    const auto scope = _medico_scope(*user_of(req));
    const std::optional<std::string> medico = turnero_routes::medico_de_la_agenda(req);
    const Json turnos = request_context::records(req).get_turnos(
        escribir_fecha(*desde), escribir_fecha(*hasta), std::nullopt, medico);

    // One pair serves the whole answer, so the rooms found for one appointment are reused for the
    // next. The Recordador is given the Directorio and must therefore be built after it.
    Directorio directorio(req);
    Recordador recordador(req, directorio);
    Json medicos = Json::array();
    // With one doctor chosen there is a single column, even when the directory does not list that
    // doctor: entrada then falls back to the username.
    if (medico) {
        medicos.push_back(directorio.entrada(*medico));
    } else {
        for (const auto &username : directorio.orden())
            medicos.push_back(directorio.entrada(username));
    }
    Json lista = Json::array();
    for (const auto &t : turnos) {
        // A doctor with appointments but missing from the list still gets a column.
        const std::string m = text_of(t, "medico");
        // The added column is found by the next appointment of the same doctor, so none is added
        // twice. An appointment without a doctor adds no column but still goes into "turnos".
        if (!medico && !m.empty() &&
            std::none_of(medicos.begin(), medicos.end(),
                         [&](const Json &e) { return e["username"] == m; })) {
            medicos.push_back(directorio.entrada(m));
        }
        lista.push_back(vista_turno(t, directorio, recordador));
    }
    // "medico_actual" is the user's own scope, not the filter in use: a user without a scope gets
    // null there even when the list was narrowed to one doctor.
    Response res = Response::json({{"success", true},
                                   {"desde", escribir_fecha(*desde)},
                                   {"hasta", escribir_fecha(*hasta)},
                                   {"medico_actual", scope ? Json(*scope) : Json(nullptr)},
                                   {"medicos", std::move(medicos)},
                                   {"turnos", std::move(lista)}});
    // The body carries patients' names and contact data that change often, so no cache may keep a
    // copy.
    res.add_header("Cache-Control", "no-store");
    return res;
}

// All checks come before the only write, and the first that fails decides the answer: appointment,
// hour, date, past date, version.
Response mover(Request &req) {
    const long long turno_id = req.param_int("turno_id");
    Json turno = turno_en_alcance(req, turno_id);
    if (turno.is_null())
        return json_error("Turno no encontrado", 404);
    const auto hora = template_filters::normalizar_hora_turno(req.form("hora"));
    if (!hora)
        return json_error("La hora debe tener el formato HH:MM", 400);
    const std::string fecha = req.form("fecha");
    // Once this passes, the text is already in the form escribir_fecha would give, so it is stored
    // as received; the hour, in contrast, is stored as normalised above.
    if (!leer_fecha(fecha))
        return json_error("La fecha debe tener el formato AAAA-MM-DD", 400);
    if (turnero_routes::_fecha_es_pasada(fecha)) {
        return json_error("No se puede mover un turno a una fecha anterior a hoy", 400);
    }
    std::optional<long long> version;
    // An empty version is passed on as it is; only one that version_leida refuses ends the request
    // here.
    if (!turnero_routes::version_leida(req, version))
        return json_error("Versión del turno inválida", 400);
    // Everything else stays as stored: the same doctor, patient, state and notes.
    turno["fecha"] = fecha;
    turno["hora"] = *hora;
    try {
        // The appointment was read earlier, so it can be gone or its new slot taken by now; both
        // outcomes are answered here. A new Reprogramacion value needs its own case, since an
        // unhandled one would fall out of the switch into the success answer.
        switch (request_context::records(req).reprogramar_turno(turno_id, turno, version)) {
        case Database::Reprogramacion::ocupado:
            return json_error("Ya existe un turno en ese horario", 409);
        case Database::Reprogramacion::inexistente:
            return json_error("Turno no encontrado", 404);
        case Database::Reprogramacion::actualizado:
            break;
        }
    } catch (const TurnoModificadoError &) {
        return turnero_routes::respuesta_modificado();
    }
    return Response::json(
        {{"success", true},
         {"message", "Turno movido al " + template_filters::formatear_fecha_corta(fecha) +
                         " a las " + *hora}});
}

// The reminder page of one pending appointment in the user's scope: its WhatsApp and e-mail
// links as the desk list draws them, or the reason each cannot be used.
Response pagina_recordatorio(Request &req) {
    const Json turno = turno_en_alcance(req, req.param_int("turno_id"));
    if (turno.is_null()) {
        // This is a page and not an API route, so the error travels as a flash message to the desk
        // list instead of as JSON.
        req.flash("Turno no encontrado", "danger");
        return Response::redirect(req.url_for("turnero.turnero"));
    }
    Json context = {{"turno", turno}, {"turno_id", turno["id"]}, {"recordatorio", nullptr}};
    // In any other state "recordatorio" stays null and "medico_nombre" is absent from the context,
    // so the template must test the former before using the latter.
    if (text_of(turno, "estado") == "pendiente") {
        Directorio directorio(req);
        Recordador recordador(req, directorio);
        context["recordatorio"] = recordador.enlaces(turno);
        context["medico_nombre"] = directorio.nombre(text_of(turno, "medico"));
    }
    return req.app->render(req, "turnero_recordatorio.html", std::move(context));
}

Response recordatorio(Request &req) {
    const long long turno_id = req.param_int("turno_id");
    if (turno_en_alcance(req, turno_id).is_null())
        return json_error("Turno no encontrado", 404);
    // Taken once, so the moment stored and the moment returned to the page are the same text.
    const std::string momento = util::local_timestamp();
    // The record can disappear after the scope check; a false result gets the same 404.
    if (!request_context::records(req).registrar_recordatorio(turno_id, momento))
        return json_error("Turno no encontrado", 404);
    return Response::json({{"success", true},
                           {"message", "Recordatorio registrado"},
                           {"recordatorio_enviado", momento}});
}

} // namespace

// The placeholder name in each path must equal the one the handlers pass to param_int, "turno_id".
// The route names are what url_for takes.
void register_routes(web::RouteGroup &turnero) {
    turnero.route("/api/turnos/agenda", {"GET"}, "api_agenda", agenda);
    // /api/turnos/{turno_id}/mover, /api/turnos/{turno_id}/recordatorio
    turnero.route("/api/turnos/{turno_id:int}/mover", {"POST"}, "api_mover_turno", mover);
    turnero.route("/api/turnos/{turno_id:int}/recordatorio", {"POST"}, "api_recordatorio_turno",
                  recordatorio);
    // /turnero/{turno_id}/recordatorio
    turnero.route("/turnero/{turno_id:int}/recordatorio", {"GET"}, "recordatorio_turno",
                  pagina_recordatorio);
}

namespace {

// The desk list's columns in the page data, and the two added to each pending row.
const std::vector<std::string> kCamposTurno = {"id",
                                               "fecha",
                                               "hora",
                                               "paciente_nombre",
                                               "paciente_dni",
                                               "paciente_telefono",
                                               "paciente_email",
                                               "motivo",
                                               "estado",
                                               "tipo_consulta",
                                               "medico",
                                               "observaciones",
                                               "recordatorio_enviado",
                                               "version",
                                               "serie_id",
                                               "ausente_at"};

// The whole desk list for the page's script, written straight as JSON text (building a JSON
// value of thousands of rows first would double the work); "<", ">" and "&" are \u escapes as
// in script data. A pending row also carries its telephone
// for WhatsApp (`whatsapp_numero`, or `whatsapp_error`); the page builds the reminder links
// itself from the row, the template, the clinic and the doctor's name and room, exactly as
// recordatorios::enlaces does (the first rows' links, drawn by the server, are made by it).
std::string lista_compacta(const Json &turnos, Directorio &directorio, Recordador &recordador) {
    // The header gives the meaning of each position in a row: the 16 columns of kCamposTurno and
    // then the two WhatsApp ones, 18 in all. A row carries no names, so the loop below must write
    // its values in this same order.
    Json campos = kCamposTurno;
    campos.push_back("whatsapp_numero");
    campos.push_back("whatsapp_error");
    std::string out = "{\"campos\":" + web::script_json(campos) + ",\"filas\":[";
    // An estimate of 300 bytes per row to avoid repeated growth: 1,000 rows reserve 300,000 bytes.
    // Longer rows are still written whole, as the string grows when needed.
    out.reserve(turnos.size() * 300);
    Json medicos = Json::object();
    const Json nulo;
    bool primera = true;
    for (const auto &t : turnos) {
        out += primera ? "[" : ",[";
        primera = false;
        for (const auto &c : kCamposTurno) {
            const auto it = t.find(c);
            // A column the row lacks is written as null, since leaving it out would shift all
            // later values by one position.
            web::append_script_json(out, it != t.end() ? *it : nulo);
            // Every column ends in a comma, the last one included, because two more values always
            // follow: the number and its error, or "null,null".
            out.push_back(',');
        }
        if (text_of(t, "estado") == "pendiente") {
            const auto numero = recordador.telefono(t);
            // Exactly one of the two values is non-null: the number when it could be normalised,
            // otherwise the reason it could not.
            web::append_script_json(out, numero.ok() ? Json(numero.numero) : nulo);
            out.push_back(',');
            web::append_script_json(out, numero.ok() ? nulo : Json(numero.error));
            const std::string medico = text_of(t, "medico");
            // Each doctor's name and room are written once, as a pair under the username, and not
            // in every row. Only doctors with a pending row are included, since only those rows
            // need links.
            if (!medico.empty() && !medicos.contains(medico)) {
                medicos[medico] =
                    Json::array({directorio.nombre(medico), directorio.consultorio(medico)});
            }
        } else {
            out += "null,null";
        }
        out.push_back(']');
    }
    // Written after the rows because "medicos" is complete only when the loop has ended.
    out += "],\"recordatorio\":" +
           web::script_json({{"plantilla", recordador.plantilla()},
                             {"clinica", recordador.clinica()},
                             {"medicos", std::move(medicos)}}) +
           "}";
    return out;
}

} // namespace

// Both helpers live for this call only, so a changed name, room or template shows the next time
// the list is built.
std::string datos_lista(const Request &req, const Json &turnos) {
    Directorio directorio(req);
    Recordador recordador(req, directorio);
    return lista_compacta(turnos, directorio, recordador);
}

void completar_pagina(const Request &req, Json &context) {
    const auto scope = _medico_scope(*user_of(req));
    Json medicos = Json::array();
    // A scoped user gets a single column. Otherwise the doctors the caller already put in the
    // context are reused, and without them the page starts with an empty list.
    if (scope) {
        medicos.push_back(Directorio(req).entrada(*scope));
    } else if (context.contains("medicos")) {
        medicos = context["medicos"];
    }
    // Stored as ready JSON text, escaped for a script block, so the template must insert it
    // without escaping it again.
    context["agenda_json"] =
        web::script_json({{"usuario", user_of(req)->username()},
                          {"medico_actual", scope ? Json(*scope) : Json(nullptr)},
                          {"medicos", std::move(medicos)},
                          {"fecha_hoy", util::local_date()},
                          {"intervalo_ms", 15000}});
}

} // namespace ostrevia::agenda
