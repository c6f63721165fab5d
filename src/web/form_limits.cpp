/*
 * Checks a form's field lengths and flashes any complaint before `back` runs, so the session
 * already holds it by then.
 */
#include "web/form_limits.hpp"

#include "core/field_limits.hpp"

namespace ostrevia::web {

std::optional<Response> refuse_overlong_fields(Request &req,
                                               const std::function<Response(Request &)> &back) {
    const auto largo = field_limits::excedido(req.form_params);
    if (!largo)
        return std::nullopt;
    req.flash(*largo, "danger");
    return back(req);
}

} // namespace ostrevia::web
