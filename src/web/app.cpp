// The request's way through the application: the pre-routing step, admission (session check,
// route, cross-site refusal, rate limit), the plan made before a body is read, dispatch to the
// handler, and the last step of every answer. The steps themselves live by concern beside this
// file (router, sign-in, request security, static files, error pages).

#include "web/app.hpp"

#include <iostream>
#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "web/script_data.hpp"

namespace ostrevia::web {

using json = nlohmann::ordered_json;

RouteGroup &Application::group(const std::string &name, const std::string &prefix, Guard guard) {
    return router_.group(name, prefix, std::move(guard));
}

bool Application::has_endpoint(const std::string &endpoint) const {
    return router_.has_endpoint(endpoint);
}

std::string Application::url_for(const std::string &endpoint,
                                 const std::map<std::string, std::string> &params,
                                 const std::string &script_root) const {
    // The version is added only when the caller gave none. The parameters are copied because they
    // are const here, and a file without a version gets an address without `v`.
    if (endpoint == "static" && params.count("filename") && !params.count("v")) {
        std::map<std::string, std::string> with_version = params;
        if (std::string v = static_version(params.at("filename")); !v.empty())
            with_version["v"] = std::move(v);
        return router_.url_for(endpoint, with_version, script_root);
    }
    return router_.url_for(endpoint, params, script_root);
}

std::string Application::url_pattern(const std::string &endpoint,
                                     const std::map<std::string, std::string> &params,
                                     const std::vector<std::string> &placeholders,
                                     const std::string &script_root) const {
    return router_.url_pattern(endpoint, params, placeholders, script_root);
}

// Walks the parts between bars. "page|id|q=a|b" gives the endpoint "page", the placeholder "id"
// and the parameter q with the value "a|b", since the first "=" ends the walk. Names are trimmed,
// the value is not.
std::string Application::template_address(const std::string &named,
                                          const std::string &script_root) const {
    std::size_t bar = named.find('|');
    const std::string endpoint = util::trim(named.substr(0, bar));
    std::map<std::string, std::string> params;
    std::vector<std::string> placeholders;
    while (bar != std::string::npos) {
        const std::size_t start = bar + 1;
        bar = named.find('|', start);
        const std::size_t equals = named.find('=', start);
        if (equals != std::string::npos && (bar == std::string::npos || equals < bar)) {
            params[util::trim(named.substr(start, equals - start))] =
                html_unescape(named.substr(equals + 1));
            break;
        }
        // After the last bar `bar` is npos, and substr cuts the huge length down to the end of the
        // text.
        placeholders.push_back(util::trim(named.substr(start, bar - start)));
    }
    // At most one value, so at most one query parameter: the address holds no "&" and, being
    // percent-encoded, nothing else that an HTML attribute would need escaped.
    return url_pattern(endpoint, params, placeholders, script_root);
}

// Taking the flashes changes the session, so each is shown once, provided the session is saved
// afterwards, as complete() does. A context that is not an object is replaced by an empty one.
Response Application::render(Request &req, const std::string &template_name, json context) const {
    json ctx = context.is_object() ? std::move(context) : json::object();
    json flashes = json::array();
    for (const auto &[category, message] : req.session.pop_flashes()) {
        flashes.push_back({{"category", category}, {"message", message}});
    }
    // The shared keys are set after the caller's context and replace its keys of the same name.
    // The context processors run last and can change any of them.
    ctx["has_flashes"] = !flashes.empty();
    ctx["flashes"] = flashes;
    ctx["url_root"] = req.script_root;
    ctx["endpoint"] = req.endpoint;
    // The application's context adds who the user is.
    ctx["current_user"] = {{"is_authenticated", req.user != nullptr}};
    for (const auto &p : context_processors_)
        p(req, ctx);
    return Response::html(templates_->render(template_name, ctx));
}

void Application::prepare(Request &req) const {
    // The proxy headers come before the session, so that the later steps, the rate limit's client
    // address among them, work on the request as the proxy described it.
    req.app = this;
    apply_trusted_proxy(req);
    load_session(req);
}

std::optional<Response> Application::admit(Request &req, const Route *&matched) {
    matched = nullptr;
    // The check runs only with a signed-in user and a check set; otherwise the empty optional lets
    // the request go on to routing.
    if (auto checked = req.user && session_check_ ? session_check_(req) : std::nullopt)
        return checked;
    bool path_matched = false;
    const Route *route = router_.find(req, path_matched);
    // A path that exists under another method gives 405, an unknown path 404.
    if (!route)
        return error_response(path_matched ? 405 : 404);
    // GET and HEAD are exempt, so links from other sites keep working. This comes before the
    // limiter, so a refused cross-site request does not use up the client's allowance.
    if (req.method != "GET" && req.method != "HEAD" && cross_site(req))
        return cross_site_refusal();
    req.endpoint = route->endpoint_;
    // limited() is tested first, so the limit is read and a hit counted only for methods the route
    // limits. Hits are counted per endpoint and client address.
    if (route->limited(req.method) &&
        !limiter_.hit(route->endpoint_, req.remote_addr, *route->limit_)) {
        return error_response(429);
    }
    // Set only once every step has passed: callers can rely on a null route after a refusal.
    matched = route;
    return std::nullopt;
}

void Application::complete(const Request &req, Response &res, bool had_session_cookie) const {
    add_security_headers(req, res);
    // The answer is already made, so a failure to save the session is only logged and the answer
    // still goes out with its security headers. The message is escaped to stay on one log line.
    try {
        save_session(req, res, had_session_cookie);
    } catch (const std::exception &e) {
        std::cerr << "Error al guardar la sesión: " << util::escape_control(e.what()) << std::endl;
    }
}

Application::BodyPlan Application::plan_body(Request &req) {
    BodyPlan plan;
    plan.limit = settings_.max_content_length;
    const bool had_session_cookie = !req.cookie(settings_.session_cookie_name).empty();
    std::optional<Response> refusal;
    const Route *route = nullptr;
    try {
        prepare(req);
        refusal = admit(req, route);
        // The route is null after a refusal, which leaves the general limit in the plan. A
        // negative max_body_ also means the general limit.
        if (route && route->max_body_ >= 0)
            plan.limit = route->max_body_;
        long long declared = 0;
        if (const std::string length = req.header("content-length"); !refusal && !length.empty()) {
            // stoll throws on text that is not a number and on one too large for long long; both
            // become a 400 here instead of reaching the outer catch as a failure.
            try {
                declared = std::stoll(length);
            } catch (const std::exception &) {
                refusal = error_response(400);
            }
        }
        if (!refusal && declared > plan.limit)
            refusal = error_response(413);
        // From here on, no refusal means that admit() set `route`, which makes it valid to
        // dereference.
        if (!refusal)
            refusal = route->guard_refusal(req);
        if (!refusal && route->before_body_)
            refusal = route->before_body_(req);
    } catch (...) {
        refusal = failure_response(req, std::current_exception());
    }
    if (refusal) {
        // Only a refusal is completed here. A request let through is completed by dispatch after
        // its handler has run, so its session is saved with the handler's changes.
        complete(req, *refusal, had_session_cookie);
        plan.refusal = std::move(refusal);
    } else {
        // Both fields go together: dispatch uses route_ without a check once admitted_ is set.
        // Without the mark, admission would run twice and count two hits against the rate limit.
        req.admitted_ = true;
        req.route_ = route;
    }
    return plan;
}

Response Application::dispatch(Request &req) {
    // Static files return before the session is loaded and before complete(), so they skip the
    // session check, the router and the rate limiter too.
    if (!req.admitted_ && req.path.rfind("/static/", 0) == 0 &&
        (req.method == "GET" || req.method == "HEAD")) {
        return static_answer(req);
    }
    const bool had_session_cookie = !req.cookie(settings_.session_cookie_name).empty();
    Response res;
    try {
        // The session store may fail too (a locked file): that answer goes through the same
        // hook as a handler's error.
        if (!req.admitted_)
            prepare(req);
        const Route *matched = nullptr;
        if (req.admitted_) {
            // Admitted, with its route and parameters, before its body was read.
            res = req.route_->handler_(req);
        } else if (auto refusal = admit(req, matched)) {
            res = std::move(*refusal);
        } else {
            res = matched->handler_(req);
        }
    } catch (...) {
        // Whatever a step had put in `res` is replaced as a whole by the error answer.
        res = failure_response(req, std::current_exception());
    }
    // Outside the try block, so refusals and error answers also get the security headers and the
    // session cookie handling.
    complete(req, res, had_session_cookie);
    return res;
}

} // namespace ostrevia::web
