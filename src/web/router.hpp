#pragma once
// Routes and their table: groups with a name and URL prefix, endpoints named group.function,
// readable patterns ("/consulta/{consulta_id:int}") compiled to regular expressions, the lookup
// of a request's route and url_for. A route also carries what is checked before its body is read
// (guard, body limit, rate limit, before_body). Routes are registered while the application is
// assembled and only read afterwards, so lookups are safe across threads.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "web/http.hpp"
#include "web/rate_limiter.hpp"

namespace ostrevia::web {

class Application;
class Router;

class Route {
  public:
    // Limits requests of the given methods (all when empty) per client address.
    Route &limit(const std::string &text, std::vector<std::string> methods = {});
    // This route's own guard instead of its group's; an empty guard leaves the route open to
    // anyone (the TV screens' routes). A guard decides from the session and the user alone: it
    // also runs once the headers are in, before a body is read, and a refusal then is the answer
    // (the body is never read).
    Route &guard(Guard guard);
    // Largest body this route reads (default: the application's max_content_length); a larger
    // one is refused with 413 before or while it arrives.
    Route &max_body(long long bytes);
    // Runs once the headers are in, before the body is read; an answer it gives is sent at once
    // and the body is never read (an upload whose credentials are wrong).
    Route &before_body(std::function<std::optional<Response>(Request &)> check);

  private:
    friend class Application;
    friend class RouteGroup;
    friend class Router;
    struct Param {
        std::string name;
        enum Kind { Segment, Integer, Path } kind;
    };
    // Whether a request of `method` counts against this route's rate limit.
    bool limited(const std::string &method) const;
    // The guard's answer when it turns the request away, run without the handler; nothing when
    // it lets the request through (or there is no guard).
    std::optional<Response> guard_refusal(Request &req) const;

    std::string endpoint_;
    std::string pattern_; // readable form, with the group prefix
    std::vector<std::string> methods_;
    std::vector<std::string> parts_; // literal text between parameters
    std::vector<Param> params_;
    std::regex regex_;
    Handler unguarded_;
    Handler handler_; // unguarded_ wrapped in the guard
    Handler probe_;   // the guard around a handler that only says it was reached; empty: no guard
    std::optional<RateLimit> limit_;
    std::vector<std::string> limit_methods_;
    long long max_body_ = -1; // -1: the application's
    std::function<std::optional<Response>(Request &)> before_body_;
};

class RouteGroup {
  public:
    // `pattern` is the readable form: "/consulta/{consulta_id:int}", "{name}" for one path
    // segment, "{name:int}" for a decimal integer, "{name:path}" for the rest of the path.
    // Throws std::invalid_argument for a malformed pattern or an endpoint already taken.
    Route &route(const std::string &pattern, std::vector<std::string> methods,
                 const std::string &function, Handler handler);
    const std::string &name() const { return name_; }
    // The guard every route of the group passes unless it names its own.
    const Guard &guard() const { return guard_; }

  private:
    friend class Router;
    RouteGroup(Router &router, std::string name, std::string prefix, Guard guard)
        : router_(&router), name_(std::move(name)), prefix_(std::move(prefix)),
          guard_(std::move(guard)) {}
    Router *router_;
    std::string name_;
    std::string prefix_;
    Guard guard_;
};

class Router {
  public:
    // With `raw_path`, routes match the path as sent (percent escapes intact) and each parameter
    // is decoded on its own, so that an escaped "/" stays inside its parameter's segment.
    explicit Router(bool raw_path) : raw_path_(raw_path) {}
    Router(const Router &) = delete;
    Router &operator=(const Router &) = delete;

    RouteGroup &group(const std::string &name, const std::string &prefix, Guard guard);
    bool has_endpoint(const std::string &endpoint) const;
    // Path of an endpoint (query string for the parameters its pattern does not use), under
    // `script_root`. Throws std::invalid_argument for an unknown endpoint or a missing parameter.
    std::string url_for(const std::string &endpoint,
                        const std::map<std::string, std::string> &params,
                        const std::string &script_root) const;
    // The same address with each parameter named in `placeholders` left as "{name}" ("{name:path}"
    // for a parameter that keeps its "/"), for a page's script to fill in (Ostrevia.url). Throws
    // as url_for does, and for a placeholder that the route does not have.
    std::string url_pattern(const std::string &endpoint,
                            const std::map<std::string, std::string> &params,
                            const std::vector<std::string> &placeholders,
                            const std::string &script_root) const;
    // The route for the request's path and method (filling its parameters), or null;
    // `path_matched` tells whether the path matched with another method.
    const Route *find(Request &req, bool &path_matched) const;
    // The largest body any route takes, and at least `floor`.
    long long largest_body(long long floor) const;

  private:
    friend class RouteGroup;
    void add(std::unique_ptr<Route> route);

    bool raw_path_;
    std::vector<std::unique_ptr<RouteGroup>> groups_;
    std::vector<std::unique_ptr<Route>> routes_;
    std::map<std::string, const Route *> by_endpoint_;
};

} // namespace ostrevia::web
