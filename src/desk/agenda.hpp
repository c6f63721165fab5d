#pragma once
// The desk's agenda views (week and day) and appointment reminders: their JSON routes in the
// `turnero` group, the reminder template page in the `admin` group, and what the desk page
// needs of them.

#include <nlohmann/json_fwd.hpp>

#include "web/app.hpp"

namespace ostrevia::agenda {

// `GET /api/turnos/agenda`, `POST /api/turnos/{turno_id}/mover` and
// `POST /api/turnos/{turno_id}/recordatorio` in the `turnero` group (the desk's guard).
void register_routes(web::RouteGroup& turnero);

// The reminder template page `/admin/recordatorios` in the `admin` group (administrators only).
void register_admin_recordatorios(web::RouteGroup& admin);

// Completes the desk page's context: the reminder links of each pending appointment among the
// first rows (`turnos` of the context), `turnos_json`, the script data of the whole list
// `turnos` (compact rows, each pending one with its telephone normalised for WhatsApp, plus the
// doctors' names and what the page needs to build reminder links itself), and `agenda_json`,
// the script data of the agenda views (user, scope, doctors, today).
void completar_pagina(const web::Request& req, nlohmann::ordered_json& context,
                      const nlohmann::ordered_json& turnos);

}  // namespace ostrevia::agenda
