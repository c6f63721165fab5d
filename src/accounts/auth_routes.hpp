#pragma once
// Route group `auth`: the start page, sign-in, clinic switching and sign-out, and the user
// loader that rebuilds the signed-in User from the session on every request.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "accounts/user.hpp"
#include "web/app.hpp"

namespace ostrevia::auth_routes {

// The User of a session, or nothing (anonymous) when the session has no `role`.
std::optional<User> load_user(const std::string &username, const web::Session &session);

// `signed_in` turns a guard that admits signed-in users into one that also builds the request's
// clinic context (request_context::guard).
void register_routes(web::Application &app, web::RouteGroup &group,
                     const std::function<web::Guard(web::Guard)> &signed_in);

// The clinic's PostgreSQL connection string from the central server's `db_credentials`, or
// nothing when they are incomplete. User and password are percent-encoded.
std::optional<std::string> build_dsn(const nlohmann::ordered_json &credentials);

// Signs the request's user out: the server-side session ends and the sign-in keys go.
void end_session(web::Request &req);

// A session of another clinic group than the one the installation is bound to ends at once.
// Then, at most every five minutes per session, asks the central server whether the account is
// still active; a disabled account or a revoked token ends the session with a redirect to the
// sign-in page. Nothing (the request goes on) otherwise, and whenever the server cannot tell.
std::optional<web::Response> check_session(web::Request &req);

// Where a signed-in user lands, by role.
std::string redirect_by_role(const web::Request &req);

} // namespace ostrevia::auth_routes
