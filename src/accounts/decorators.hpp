#pragma once
// Role guards, applied where routes are registered. Each turns away a visitor who is not signed
// in (flash "Debe iniciar sesión para acceder", redirect to the sign-in page) and a user of the
// wrong role (its own flash, status 403); otherwise it runs the handler unchanged.

#include <initializer_list>
#include <string>
#include <vector>

#include "accounts/user.hpp"
#include "web/http.hpp"

namespace ostrevia::decorators {

web::Handler role_required(std::vector<std::string> roles, web::Handler handler);
web::Handler admin_required(web::Handler handler);
web::Handler medico_or_admin(web::Handler handler);

// The same checks as guards, for a whole route group.
web::Guard role_guard(std::vector<std::string> roles);
web::Guard admin_guard();

} // namespace ostrevia::decorators
