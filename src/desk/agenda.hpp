#pragma once
// The desk's agenda views (week and day) and appointment reminders: their JSON routes in the
// `turnero` group, the reminder template page in the `admin` group, and what the desk page
// needs of them.

#include <nlohmann/json_fwd.hpp>

#include "web/app.hpp"

namespace ostrevia::agenda {

// The longest period, in days (both ends included), that one read of the desk's appointments
// covers: the agenda views refuse a longer one, the desk list shows that much at most.
inline constexpr int kDiasMaximos = 62;

// `GET /api/turnos/agenda`, `POST /api/turnos/{turno_id}/mover`,
// `POST /api/turnos/{turno_id}/recordatorio` and the reminder page of one appointment,
// `GET /turnero/{turno_id}/recordatorio` (its links, or why one cannot be used: what a browser
// without JavaScript opens from the desk list), in the `turnero` group (the desk's guard).
void register_routes(web::RouteGroup &turnero);

// The reminder template page `/admin/recordatorios` in the `admin` group (administrators only).
void register_admin_recordatorios(web::RouteGroup &admin);

// Completes the desk page's context with `agenda_json`, the script data of the agenda views
// (user, scope, doctors, today, refresh period); the views read their appointments, reminder
// links included, from /api/turnos/agenda when they are opened.
void completar_pagina(const web::Request &req, nlohmann::ordered_json &context);

// The desk list `turnos` for the page's script, as JSON text: {"campos", "filas"} (compact rows;
// each pending one also with its telephone normalised for WhatsApp, or the reason it cannot be
// used) and "recordatorio" (the template, the clinic, and each doctor's name and room), from
// which the page builds the reminder links as recordatorios::enlaces does.
std::string datos_lista(const web::Request &req, const nlohmann::ordered_json &turnos);

} // namespace ostrevia::agenda
