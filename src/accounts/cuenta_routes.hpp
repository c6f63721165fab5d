#pragma once
// Route group `cuenta`: the page "Mi cuenta" (`/cuenta`) of every signed-in user. Each part of
// the page is one section of `cuenta.html` with its own context key, filled here by one function
// per section; today the second sign-in step (`dos_pasos`): its state, turning it on with the
// password, then a QR code and a first code (the recovery codes are shown once, in the answer to
// that post only), and turning it off with the password and a code. The step itself lives on the
// central server. A doctor also keeps here the data printed under his or her signature
// (`profesional`), stored in the clinic's database.

#include "core/result.hpp"
#include "web/app.hpp"

namespace ostrevia::cuenta_routes {

// Registers the routes in `group` (no URL prefix; the group's guard signs in).
void register_routes(web::RouteGroup &group);

// Stores the doctor's printed data from the posted fields `nombre_impreso`, `especialidad` and
// `matriculas` (trimmed, one line each) for `usuario`, written by the signed-in user; the
// message says what was refused or that it was saved. For this page and the administrator's.
Result<void> guardar_profesional(const web::Request &req, const std::string &usuario);

} // namespace ostrevia::cuenta_routes
