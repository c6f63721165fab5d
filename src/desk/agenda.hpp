#pragma once
// The desk's agenda views (week and day) and appointment reminders: their JSON routes in the
// `turnero` group, the reminder template page in the `admin` group, and what the desk page
// needs of them.

#include <nlohmann/json_fwd.hpp>

#include "web/app.hpp"

namespace ostrevia::agenda {

// `GET /api/turnos/agenda`, `POST /api/turnos/{turno_id}/mover` and
// `POST /api/turnos/{turno_id}/recordatorio` under the desk's guard in `turnero`; the reminder
// template page `/admin/recordatorios` for administrators.
void register_routes(web::Application& app, web::RouteGroup& turnero);

// Completes the desk page's context: the reminder links of each pending appointment of
// `turnos`, and `agenda_json`, the script data of the agenda views (user, scope, doctors, today).
// The reminder template page (`admin` group, administrators only); called by register_routes.
void register_admin_recordatorios(web::Application& app);

void completar_pagina(const web::Request& req, nlohmann::ordered_json& context);

}  // namespace ostrevia::agenda
