#pragma once
// Route group `admin` (prefix /admin): the dashboard, user accounts on the central server,
// clinics of the users database, and the version check. Every route is for administrators.

#include <string>

#include "web/app.hpp"

namespace ostrevia::admin_routes {

// Registers the administration pages into `group`, which carries the administrator guard.
void register_routes(web::RouteGroup &group);

// A clinic id made from its name: lower case, spaces as "_", only a-z, 0-9 and "_" kept, then
// "_" and six random hexadecimal digits.
std::string clinic_id_from_name(const std::string &nombre);

} // namespace ostrevia::admin_routes
