#pragma once
// Route group `turnero`: the appointment desk, its availability and patient lookups, and the
// waiting-room screen with its state feed. The shared rules below (whose agenda a user sees,
// which doctors can be chosen, for whom a booking is, what counts as a past date, how the feed
// is built) are public so that every page of the group and the tests use one definition.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

#include "accounts/user.hpp"
#include "core/result.hpp"
#include "db/clinic_context.hpp"
#include "web/app.hpp"

namespace ostrevia::turnero_routes {

using Json = nlohmann::ordered_json;

// Registers the desk, its lookups and the waiting-room screens into `group`, which carries the
// desk's guard (the TV device routes are open: the token is their credential).
void register_routes(web::RouteGroup &group);

// The doctor whose agenda `user` sees: a doctor's own username, a secretary's assigned doctor;
// nothing (the whole clinic) for an administrator or a secretary without one.
std::optional<std::string> _medico_scope(const User &user);

// True only for a valid YYYY-MM-DD date earlier than today's local date.
bool _fecha_es_pasada(const std::string &fecha);

// Today's local date, YYYY-MM-DD; `days` later when given.
std::string fecha_local(int days = 0);

// The doctors who can be chosen ({username, display_name} entries): the central server's list
// for the context's clinic, asked with its token (writing each doctor to the staff cache), else
// the staff cache, else the local accounts. Never throws for a server failure.
Json _listar_medicos(const ClinicContext &contexto);

// The doctor a booking or edit is for, or the Spanish error text to flash.
// The doctor of the appointment being booked or edited: the user's own scope, else the form's
// choice when the clinic knows that doctor; the failure carries the desk's message.
Result<std::string> _resolver_medico_del_turno(const web::Request &req);

// Name and consulting room of a doctor for the waiting-room feed (null values when unknown).
using InfoMedico = std::pair<Json, Json>;
using BuscarMedico = std::function<InfoMedico(const std::string &username)>;

// The feed's answer for the given appointments (in store order): `llamando`, the first five
// `proximos` by hour, and `rpi_nombre` when given and not empty. Each distinct doctor is looked
// up once through `buscar`.
Json _procesar_turnos_estado(const Json &turnos, const BuscarMedico &buscar,
                             const std::optional<std::string> &rpi_nombre = std::nullopt);
// The same with the standard lookups: the clinic's staff cache when `clinica_id` is given, the
// local accounts otherwise.
Json _procesar_turnos_estado(const Json &turnos,
                             const std::optional<std::string> &rpi_nombre = std::nullopt,
                             const std::optional<std::string> &clinica_id = std::nullopt);

} // namespace ostrevia::turnero_routes
