#pragma once
// Route group `medico` (no URL prefix), for the role `medico` only: the doctor's dashboard and
// patient pages with their JSON endpoints, consultations, study files, comparison and the two
// clinical PDF downloads. Every route that names a consultation checks that it belongs to the
// signed-in doctor.

#include "web/app.hpp"

namespace ostrevia::medico_routes {

// Registers the doctor's pages into `group`, which carries the doctor's guard.
void register_routes(web::RouteGroup &group);

} // namespace ostrevia::medico_routes
