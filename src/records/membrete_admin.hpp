#pragma once
// Administration of what the clinic's documents print (route group `admin`, for administrators):
// the letterhead of the active clinic with its logo (`/admin/membrete`), and each doctor's
// printed data (`/admin/usuarios/{username}/profesional`). Both live in the clinic's database.

#include "web/app.hpp"

namespace ostrevia::membrete_admin {

// Registers the routes into `group`, which carries the administrator guard.
void register_routes(web::RouteGroup &group);

} // namespace ostrevia::membrete_admin
