#pragma once
// Binds the stores' view of a request (its session values and the signed-in user's clinic) to
// the thread that serves it.

#include <memory>

#include "web/http.hpp"

namespace ostrevia {

// Keep the returned object alive while the request is served, on the serving thread.
std::shared_ptr<void> bind_request_scope(const web::Request &req);

} // namespace ostrevia
