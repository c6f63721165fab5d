/*
 * Wraps a route handler in a role check that runs at each request, before the handler. The public
 * wrappers differ only in the predicate and the refusal text they pass to one shared function, and
 * the guard factories return functions that apply those wrappers to whichever handler they
 * receive.
 */
#include "accounts/decorators.hpp"

#include <algorithm>
#include <functional>

namespace ostrevia::decorators {

namespace {

web::Handler guard(std::function<bool(const User &)> allowed, std::string message,
                   web::Handler handler) {
    return [allowed = std::move(allowed), message = std::move(message),
            handler = std::move(handler)](web::Request &req) {
        // Must come before the role test, which dereferences the user and so needs one to be
        // present.
        if (!req.user) {
            req.flash("Debe iniciar sesión para acceder", "warning");
            return web::Response::redirect(req.url_for("auth.login"));
        }
        if (!allowed(*user_of(req))) {
            req.flash(message, "danger");
            return web::Response::error(403);
        }
        return handler(req);
    };
}

} // namespace

web::Handler role_required(std::vector<std::string> roles, web::Handler handler) {
    return guard(
        [roles = std::move(roles)](const User &u) {
            return std::find(roles.begin(), roles.end(), u.role()) != roles.end();
        },
        "No tiene permisos para acceder a esta sección", std::move(handler));
}

web::Handler admin_required(web::Handler handler) {
    return guard([](const User &u) { return u.is_admin(); },
                 "Esta sección es solo para administradores", std::move(handler));
}

web::Handler medico_or_admin(web::Handler handler) {
    return guard([](const User &u) { return u.tiene_rol("admin", "medico"); },
                 "No tiene permisos para ver historias clínicas", std::move(handler));
}

web::Guard role_guard(std::vector<std::string> roles) {
    // The list is copied for each handler rather than moved, so one guard can wrap every handler
    // of a group with the same roles.
    return
        [roles = std::move(roles)](web::Handler h) { return role_required(roles, std::move(h)); };
}

web::Guard admin_guard() {
    return [](web::Handler h) { return admin_required(std::move(h)); };
}

} // namespace ostrevia::decorators
