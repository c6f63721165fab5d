#pragma once
// The parts of the `turnero` group, each registering its routes (for turnero_routes.cpp only).

#include <nlohmann/json_fwd.hpp>

#include "web/app.hpp"

namespace ostrevia::turnero_routes {

// The desk page and its booking, edit, state and delete routes.
void register_desk(web::RouteGroup &group);
// The availability, slot and patient lookups.
void register_lookups(web::RouteGroup &group);
// The waiting-room screen and its state feed.
void register_tv(web::RouteGroup &group);

// The appointment when it exists and the user's scope reaches it; null otherwise (an appointment
// outside the scope is answered as one that does not exist).
nlohmann::ordered_json turno_en_alcance(const web::Request &req, long long turno_id);

} // namespace ostrevia::turnero_routes
