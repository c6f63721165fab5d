#pragma once
// The parts of the `turnero` group, each registering its routes (for turnero_routes.cpp only).

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "web/app.hpp"

namespace ostrevia::turnero_routes {

// The desk page and its booking, edit, state and delete routes.
void register_desk(web::RouteGroup &group);
// The availability, slot and patient lookups.
void register_lookups(web::RouteGroup &group);
// The waiting-room screen and its state feed.
void register_tv(web::RouteGroup &group);

// The series of appointments (preview, booking, cancel and move the following visits) and the
// missed-visit mark.
void register_series(web::RouteGroup &group);
void register_ausencias(web::RouteGroup &group);

// The record of a booking or edit from the request's form, or the message that refuses it (the
// doctor, the hour, then a date before today, refused with `fecha_pasada`).
std::variant<nlohmann::ordered_json, std::string>
registro_de_turno(const web::Request &req, const std::string &fecha_pasada);

// The slot grid: 08:00 to 20:00 every 15 minutes (49 slots), from Monday to Saturday (the days
// of the agenda's week view).
const std::vector<std::string> &grilla();
// Whether the day (YYYY-MM-DD) and hour (HH:MM) are a slot of the grid.
bool en_grilla(const std::string &fecha, const std::string &hora);

// The doctor whose agenda a request reads (the slot list, the availability test, the agenda
// views): the user's scope whatever the request asks (a doctor sees only his or her own agenda, a
// secretary bound to a doctor only that one), else the trimmed `medico` parameter; nothing for
// every doctor.
std::optional<std::string> medico_de_la_agenda(const web::Request &req);

// The patient's missed visits of the last twelve months, counted by document number when one is
// given, else by name and (when given) doctor; always within the user's scope.
long long ausencias_de(const web::Request &req, const std::string &dni, const std::string &nombre,
                       const std::string &medico);

// The four states the desk sets.
const std::set<std::string> &estados_validos();

// The `version` of the appointment that the desk read, from the form or the JSON body: nothing
// when the request carries none (a page made before versions existed). False when it carries one
// that is not a whole number.
bool version_leida(const web::Request &req, std::optional<long long> &version);
// The JSON answers of the desk's routes: {"success": false, "message"} with the status, and the
// refusal of a change whose appointment was changed by someone else since it was read (409).
web::Response json_error(const std::string &message, int status);
web::Response respuesta_modificado();

// The appointment when it exists and the user's scope reaches it; null otherwise (an appointment
// outside the scope is answered as one that does not exist).
nlohmann::ordered_json turno_en_alcance(const web::Request &req, long long turno_id);

} // namespace ostrevia::turnero_routes
