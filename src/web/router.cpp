/*
 * Turns readable URL patterns into regular expressions and answers two opposite questions from
 * them: which route serves a request, and which address leads to an endpoint. A group prepends its
 * prefix and name, compiles the pattern and hands the finished route to the router, which owns it;
 * the reference it returns lets the caller chain limits or another guard. Compilation leaves
 * literal pieces and parameters in matching order, which address building interleaves again and
 * matching reads back as capture groups. Registration changes the table without a lock, so it has
 * to finish before lookups start.
 */
#include "web/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace ostrevia::web {

namespace {

// Puts a backslash before each character the regex grammar treats as special, so that literal text
// matches only itself: "/a.b" becomes "/a\.b". Escaped parentheses also add no capture group,
// which find relies on when it numbers the parameters.
std::string regex_escape(const std::string &text) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (const char c : text) {
        if (special.find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// What the probe's inner handler answers: no real answer has this status.
constexpr int kGuardPassed = -1;

bool contains(const std::vector<std::string> &list, const std::string &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

Route &Route::limit(const std::string &text, std::vector<std::string> methods) {
    limit_ = RateLimit::parse(text);
    limit_methods_ = std::move(methods);
    return *this;
}

Route &Route::guard(Guard guard) {
    // Wraps the bare handler, not the current handler_, so a second call replaces the earlier
    // guard instead of nesting inside it. That is how a route drops the guard its group gave it.
    handler_ = guard ? guard(unguarded_) : unguarded_;
    probe_ = guard ? guard([](Request &) {
        Response passed;
        passed.status = kGuardPassed;
        return passed;
    })
                   : Handler();
    return *this;
}

Route &Route::max_body(long long bytes) {
    max_body_ = bytes;
    return *this;
}

Route &Route::before_body(std::function<std::optional<Response>(Request &)> check) {
    before_body_ = std::move(check);
    return *this;
}

bool Route::limited(const std::string &method) const {
    return limit_ && (limit_methods_.empty() || contains(limit_methods_, method));
}

std::optional<Response> Route::guard_refusal(Request &req) const {
    if (!probe_)
        return std::nullopt;
    Response guarded = probe_(req);
    // The sentinel status means the guard called the inner handler; whatever else comes back is
    // the guard's own answer and goes to the client.
    if (guarded.status == kGuardPassed)
        return std::nullopt;
    return guarded;
}

Route &RouteGroup::route(const std::string &pattern, std::vector<std::string> methods,
                         const std::string &function, Handler handler) {
    auto r = std::make_unique<Route>();
    r->endpoint_ = name_ + "." + function;
    r->pattern_ = prefix_ + pattern;
    r->methods_ = std::move(methods);
    r->unguarded_ = std::move(handler);
    // Needs unguarded_ already set, since guard() wraps what is there at that moment.
    r->guard(guard_);
    // The prefix is parsed together with the pattern, so it may hold placeholders too. For a full
    // pattern "/consulta/{consulta_id:int}" the loop gives parts "/consulta/" and "", one
    // parameter, and the regex "^/consulta/([0-9]+)$".
    const std::string full = prefix_ + pattern;
    std::string regex = "^";
    std::string literal;
    std::size_t i = 0;
    while (i < full.size()) {
        if (full[i] == '{') {
            const auto close = full.find('}', i);
            if (close == std::string::npos)
                throw std::invalid_argument("ruta inválida: " + full);
            const std::string placeholder = full.substr(i + 1, close - i - 1);
            const auto colon = placeholder.find(':');
            Route::Param p{placeholder.substr(0, colon), Route::Param::Segment};
            const std::string kind =
                colon == std::string::npos ? "" : placeholder.substr(colon + 1);
            if (kind == "int")
                p.kind = Route::Param::Integer;
            else if (kind == "path")
                p.kind = Route::Param::Path;
            else if (!kind.empty())
                throw std::invalid_argument("tipo de parámetro desconocido: " + kind);
            // Pushed even when empty, as between two adjacent placeholders, so that parts_[k] is
            // the text just before params_[k].
            r->parts_.push_back(literal);
            regex += regex_escape(literal);
            // An integer takes digits only, with no sign and no bound on their number, so a
            // handler must still expect a value too large for its type. None of the three forms
            // matches an empty value.
            regex += p.kind == Route::Param::Integer ? "([0-9]+)"
                     : p.kind == Route::Param::Path  ? "(.+)"
                                                     : "([^/]+)";
            literal.clear();
            r->params_.push_back(p);
            i = close + 1;
        } else {
            literal += full[i++];
        }
    }
    // The tail after the last placeholder, possibly empty: parts_ ends up one longer than params_,
    // and url_pattern reads it with back().
    r->parts_.push_back(literal);
    regex += regex_escape(literal) + "$";
    r->regex_ = std::regex(regex);
    // Taken before the move; the Route stays at its heap address when the router's vector grows,
    // so the reference remains good.
    Route &ref = *r;
    router_->add(std::move(r));
    return ref;
}

RouteGroup &Router::group(const std::string &name, const std::string &prefix, Guard guard) {
    groups_.push_back(
        std::unique_ptr<RouteGroup>(new RouteGroup(*this, name, prefix, std::move(guard))));
    return *groups_.back();
}

bool Router::has_endpoint(const std::string &endpoint) const {
    return by_endpoint_.count(endpoint) > 0;
}

void Router::add(std::unique_ptr<Route> route) {
    if (by_endpoint_.count(route->endpoint_)) {
        throw std::invalid_argument("endpoint repetido: " + route->endpoint_);
    }
    // Stored before the move below, which leaves `route` null. The map only points at routes that
    // routes_ owns.
    by_endpoint_[route->endpoint_] = route.get();
    routes_.push_back(std::move(route));
}

std::string Router::url_for(const std::string &endpoint,
                            const std::map<std::string, std::string> &params,
                            const std::string &script_root) const {
    return url_pattern(endpoint, params, {}, script_root);
}

std::string Router::url_pattern(const std::string &endpoint,
                                const std::map<std::string, std::string> &params,
                                const std::vector<std::string> &placeholders,
                                const std::string &script_root) const {
    std::string path;
    // A working copy: values used in the path are erased from it, and what is left becomes the
    // query string. With consulta_id=7 and tab=x, the pattern "/consulta/{consulta_id:int}" gives
    // "/consulta/7?tab=x".
    std::map<std::string, std::string> rest = params;
    if (endpoint == "static") {
        const auto it = rest.find("filename");
        if (it == rest.end())
            throw std::invalid_argument("falta filename para static");
        path = "/static/" + percent_encode(it->second, "/");
        rest.erase(it);
    } else {
        const auto found = by_endpoint_.find(endpoint);
        if (found == by_endpoint_.end())
            throw std::invalid_argument("endpoint desconocido: " + endpoint);
        const Route &r = *found->second;
        for (const auto &name : placeholders) {
            if (std::none_of(r.params_.begin(), r.params_.end(),
                             [&](const Route::Param &p) { return p.name == name; }))
                throw std::invalid_argument(endpoint + " no tiene el parámetro " + name);
        }
        for (std::size_t k = 0; k < r.params_.size(); ++k) {
            path += r.parts_[k];
            const Route::Param &param = r.params_[k];
            if (std::find(placeholders.begin(), placeholders.end(), param.name) !=
                placeholders.end()) {
                // Braces never occur unescaped in an address, so the script finds only these.
                path += "{" + param.name + (param.kind == Route::Param::Path ? ":path}" : "}");
                continue;
            }
            const auto it = rest.find(r.params_[k].name);
            if (it == rest.end()) {
                throw std::invalid_argument("falta el parámetro " + r.params_[k].name + " de " +
                                            endpoint);
            }
            // A path parameter keeps its "/" separators; everything else is one segment.
            path += percent_encode(it->second, r.params_[k].kind == Route::Param::Path ? "/" : "");
            rest.erase(it);
        }
        path += r.parts_.back();
    }
    if (!rest.empty()) {
        char sep = '?';
        for (const auto &[k, v] : rest) {
            path += sep + percent_encode(k) + "=" + percent_encode(v);
            sep = '&';
        }
    }
    return script_root + path;
}

const Route *Router::find(Request &req, bool &path_matched) const {
    path_matched = false;
    std::smatch m;
    const std::string &target = raw_path_ ? req.raw_path : req.path;
    for (const auto &r : routes_) {
        if (!std::regex_match(target, m, r->regex_))
            continue;
        path_matched = true;
        const bool method_ok = contains(r->methods_, req.method) ||
                               (req.method == "HEAD" && contains(r->methods_, "GET"));
        // A later route may have the same path with another method, so the search goes on;
        // path_matched stays true even if none fits.
        if (!method_ok)
            continue;
        for (std::size_t k = 0; k < r->params_.size(); ++k) {
            // Group 0 is the whole match, hence k + 1. Decoding after matching lets "a%2Fb" pass
            // as one segment and reach the handler as "a/b".
            req.route_params[r->params_[k].name] =
                raw_path_ ? percent_decode(m[k + 1].str()) : m[k + 1].str();
        }
        return r.get();
    }
    return nullptr;
}

long long Router::largest_body(long long floor) const {
    // A route left at -1 never raises a floor of zero or more. The server takes this figure once,
    // when it binds, so routes and their limits must be set by then.
    long long largest = floor;
    for (const auto &r : routes_)
        largest = std::max(largest, r->max_body_);
    return largest;
}

} // namespace ostrevia::web
