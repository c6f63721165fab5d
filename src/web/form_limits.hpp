#pragma once
// The field lengths of a submitted form, checked before anything is stored: a form with a value
// longer than its field admits goes back to its page with the Spanish message that names the
// field.

#include <functional>
#include <optional>

#include "web/http.hpp"

namespace ostrevia::web {

// Nothing when every value of the request's form fits its field; otherwise flashes the message
// (category "danger") and gives `back(req)`.
std::optional<Response> refuse_overlong_fields(Request &req,
                                               const std::function<Response(Request &)> &back);

} // namespace ostrevia::web
