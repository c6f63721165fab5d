/*
 * Builds a user from session data and redirects visitors by role; the root and login handlers both
 * test req.user first and share one role-to-page mapping, so a signed-in visitor lands on the same
 * page from either.
 */
#include "app/routes/auth_routes.hpp"

#include <nlohmann/json.hpp>

namespace ostrevia::auth_routes {

using web::Request;
using web::Response;

std::optional<User> load_user(const std::string& username, const web::Session& session) {
    const auto role = session.get_text("role");
    // A session without a role gives no user at all, while the other missing fields stay absent or
    // take a default.
    if (!role) return std::nullopt;
    return User(username, *role, true, session.get_text("medico_asignado"),
                session.get_text("display_name").value_or(""),
                session.get_text("active_clinica_id").value_or("default"),
                session.get_text("consultorio"));
}

std::string redirect_by_role(const Request& req) {
    const std::string role = req.user ? req.user->role : "";
    if (role == "admin") return req.url_for("admin.admin_dashboard");
    if (role == "secretaria") return req.url_for("turnero.turnero");
    // Every other role, and a request with no user, ends up here.
    return req.url_for("medico.dashboard");
}

namespace {

Response index(Request& req) {
    if (req.user) return Response::redirect(redirect_by_role(req));
    return Response::redirect(req.url_for("auth.login"));
}

Response login(Request& req) {
    if (req.user) return Response::redirect(redirect_by_role(req));
    return req.app->render(req, "login.html", nlohmann::ordered_json::object());
}

}  // namespace

void register_routes(web::Application& app) {
    auto& auth = app.group("auth", "");
    auth.route("/", {"GET"}, "index", index);
    auth.route("/iniciosesion", {"GET"}, "login", login);
}

}  // namespace ostrevia::auth_routes
