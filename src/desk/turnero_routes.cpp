/*
 * Passes one route group in turn to the desk, lookups, screen, series, missed-visit and agenda
 * parts for registration.
 */
#include "desk/turnero_routes.hpp"
#include "desk/agenda.hpp"
#include "desk/turnero_internal.hpp"

namespace ostrevia::turnero_routes {

void register_routes(web::RouteGroup &group) {
    register_desk(group);
    register_lookups(group);
    register_tv(group);
    register_series(group);
    register_ausencias(group);
    agenda::register_routes(group);
}

} // namespace ostrevia::turnero_routes
