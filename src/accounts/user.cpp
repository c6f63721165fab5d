#include "accounts/user.hpp"

#include "web/http.hpp"

namespace ostrevia {

const User *user_of(const web::Request &req) {
    // Every identity this application's user loader makes is a User.
    return static_cast<const User *>(req.user.get());
}

} // namespace ostrevia
