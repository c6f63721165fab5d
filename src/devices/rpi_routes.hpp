#pragma once
// The TV device routes of the administration group `admin` (prefix /admin): the device page,
// create, edit, delete, restart, status and information, enrolment codes and VPN resets
// (administrators only), and the public VPN enrolment of a device being installed (rate-limited,
// no guard). Every change of a device record is mirrored in the tenant registry, keyed by the
// device token.

#include "web/app.hpp"

namespace ostrevia::rpi_routes {

// Registers the device pages into the `admin` group (administrator guard); VPN enrolment is open
// to a device being installed, which has only its enrolment code.
void register_routes(web::RouteGroup &admin);

} // namespace ostrevia::rpi_routes
