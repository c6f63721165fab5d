#pragma once
// The routes that bring a clinic's records in and take them out: the import pages of the doctor
// (/pacientes/importar), the administrator (/admin/importar) and the desk (/turnero/importar);
// one import's page, its API, its confirmation, its refused lines and its undo
// (/importaciones/{id}..., for the user who uploaded it and the clinic's administrators); the
// CSV exports and a patient's complete record as a ZIP. Each registers into the group whose
// guard it needs.

#include "web/app.hpp"

namespace ostrevia::transfer_routes {

void register_medico(web::RouteGroup &medico);
void register_admin(web::RouteGroup &admin);
void register_turnero(web::RouteGroup &turnero);
// The group of one import's routes: any signed-in user of the clinic's records (doctor, desk or
// administrator); each route checks that the import is the user's.
void register_importaciones(web::RouteGroup &importaciones);

} // namespace ostrevia::transfer_routes
