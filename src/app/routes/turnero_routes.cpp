/*
 * Registers four sets of routes on one shared group and supplies the guard that puts a handler
 * behind two access checks.
 */
#include "app/decorators.hpp"
#include "app/routes/turnero_internal.hpp"
#include "app/routes/turnero_routes.hpp"
#include "desk/agenda.hpp"

namespace ostrevia::turnero_routes {

web::Handler desk_guard(const web::Application& app, web::Handler handler) {
    // The role check is the inner wrapper and the login check the outer one.
    return app.login_required(
        decorators::role_required({"secretaria", "admin", "medico"}, std::move(handler)));
}

void register_routes(web::Application& app) {
    auto& group = app.group("turnero", "");
    register_desk(app, group);
    register_lookups(app, group);
    register_tv(app, group);
    agenda::register_routes(app, group);
}

}  // namespace ostrevia::turnero_routes
