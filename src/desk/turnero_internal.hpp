#pragma once
// The parts of the `turnero` group, each registering its routes (for turnero_routes.cpp only).

#include "web/app.hpp"

namespace ostrevia::turnero_routes {

// The desk page and its booking, edit, state and delete routes.
void register_desk(web::RouteGroup& group);
// The availability, slot and patient lookups.
void register_lookups(web::RouteGroup& group);
// The waiting-room screen and its state feed.
void register_tv(web::RouteGroup& group);

// Wraps a handler with sign-in and the desk roles (secretaria, admin, medico).

}  // namespace ostrevia::turnero_routes
