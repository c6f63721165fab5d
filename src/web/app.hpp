#pragma once
// Our thin web framework over the HTTP server: route groups with named endpoints, the session
// cookie, flash messages, the sign-in manager, the rate limiter, trusted proxy headers, static
// files, templates and the standard error answers. Application is implemented by concern:
// app.cpp (the request's way through), router.cpp, sign_in.cpp, request_security.cpp,
// static_files.cpp, error_pages.cpp and server.cpp (the HTTP server).

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "web/http.hpp"
#include "web/rate_limiter.hpp"
#include "web/router.hpp"
#include "web/session.hpp"
#include "web/session_store.hpp"
#include "web/templates.hpp"

namespace ostrevia::web {

struct AppSettings {
    std::string secret_key;
    // Idle lifetime: a session not written for this long is refused.
    std::chrono::seconds session_lifetime{8 * 3600};
    // Absolute lifetime: a sign-in ends this long after it happened, however active.
    std::chrono::seconds absolute_lifetime{24 * 3600};
    // Keeps the ids of open sign-ins; without one, a sign-in lives only in its cookie.
    std::shared_ptr<SessionStore> session_store;
    bool cookie_secure = false;
    bool cookie_http_only = true;
    std::string cookie_same_site = "Lax";
    std::string session_cookie_name = "session";
    std::string remember_cookie_name = "remember_token";
    std::chrono::seconds remember_duration{365 * 24 * 3600};
    long long max_content_length = 16 * 1024 * 1024;
    std::string template_folder;
    std::string static_folder;
    // Folders of scripts we do not ship ourselves (a Debian package's), served as
    // /static/<name>/<file> with the same versions and caching as the static folder's files:
    // only plain files inside each folder.
    std::map<std::string, std::string> static_aliases;
    // Sign-in manager: endpoint of the sign-in page and the message shown on the way there.
    std::string login_view = "auth.login";
    std::string login_message = "Por favor inicie sesión para acceder";
    std::string login_message_category = "message";
    // Honour X-Forwarded-For, -Proto, -Host and -Prefix (one hop), and only on connections from
    // one of `trusted_proxies` (none by default), so that a client cannot choose the address it is
    // counted under.
    bool trust_proxy_headers = true;
    std::vector<std::string> trusted_proxies;
    // Match routes against the path as sent (percent escapes intact) and decode each parameter on
    // its own, so that an escaped "/" stays inside its parameter's segment.
    bool route_raw_path = false;
    // Time a client has to send a request's line and headers (and a body of a few kilobytes); a
    // longer body may take more while it arrives at `min_body_rate` bytes a second. A connection
    // over its time is closed.
    std::chrono::milliseconds request_read_deadline{10'000};
    std::size_t min_body_rate = 16 * 1024;
    // Connections one client address may hold open at once; one more is answered 503 at once
    // and closed (web/connection_limits). Addresses of `trusted_proxies`, while proxy headers are
    // honoured, are not bounded: every client comes through them.
    std::size_t connections_per_address = 32;
    // Folder for the files of multipart uploads while a request lasts; empty: the system's.
    std::string upload_folder;
    // HTTPS: PEM certificate chain and private key; both empty serves plain HTTP.
    std::string tls_cert_file;
    std::string tls_key_file;
};

class Application {
  public:
    using UserLoader =
        std::function<std::shared_ptr<const Identity>(const std::string &user_id, const Session &)>;
    // Adds shared values to every page's context (the signed-in user, flashes and url_root are
    // always there).
    using ContextProcessor = std::function<void(const Request &, nlohmann::ordered_json &)>;

    explicit Application(AppSettings settings);
    ~Application();
    Application(const Application &) = delete;
    Application &operator=(const Application &) = delete;

    const AppSettings &settings() const { return settings_; }
    // A group of routes under a name and URL prefix; every route of the group passes `guard`
    // (none: open) unless the route names its own.
    RouteGroup &group(const std::string &name, const std::string &prefix, Guard guard = {});
    bool has_endpoint(const std::string &endpoint) const;
    void set_user_loader(UserLoader loader) { user_loader_ = std::move(loader); }
    // Runs for each signed-in request before routing; an answer it gives replaces the route's
    // (the application re-checks the account with the central server here).
    using SessionCheck = std::function<std::optional<Response>(Request &)>;
    void set_session_check(SessionCheck check) { session_check_ = std::move(check); }
    void add_context_processor(ContextProcessor p) { context_processors_.push_back(std::move(p)); }
    // The answer for a standard error status (404, 405, 413, 429, 500 and HttpError); the short
    // Spanish page by default. A JSON service answers JSON here.
    using ErrorResponder = std::function<Response(int status)>;
    void set_error_responder(ErrorResponder responder) { error_responder_ = std::move(responder); }
    Response error_response(int status) const;
    // The answer for an error that escaped a handler (anything but HttpError); by default the
    // error is printed on standard error and the answer is the 500 page.
    using ExceptionHandler = std::function<Response(const Request &, std::exception_ptr)>;
    void set_exception_handler(ExceptionHandler handler) {
        exception_handler_ = std::move(handler);
    }
    Response default_exception_response(const Request &req, std::exception_ptr error) const;
    Templates &templates() { return *templates_; }
    const Templates &templates() const { return *templates_; }
    RateLimiter &limiter() { return limiter_; }
    const SessionCodec &session_codec() const { return codec_; }

    // Renders a page with the shared context (flashes are taken from the session).
    // The context is taken by value: move a large one in.
    Response render(Request &req, const std::string &template_name,
                    nlohmann::ordered_json context) const;
    // The version of a file of the static folder: a short digest of its content (computed
    // again when its size or modification time changes), or empty when there is no such file.
    // url_for("static", {{"filename", …}}) adds it to the address as `v`.
    std::string static_version(const std::string &filename) const;
    // Path of an endpoint; `script_root` is the proxy's prefix. Throws std::invalid_argument for
    // an unknown endpoint or a missing parameter. The "static" endpoint carries the version.
    std::string url_for(const std::string &endpoint,
                        const std::map<std::string, std::string> &params,
                        const std::string &script_root = "") const;

    // The same with each parameter named in `placeholders` left as "{name}" ("{name:path}" for a
    // parameter that keeps its "/"), for a page's script to fill in (Ostrevia.url in ostrevia.js).
    std::string url_pattern(const std::string &endpoint,
                            const std::map<std::string, std::string> &params,
                            const std::vector<std::string> &placeholders,
                            const std::string &script_root = "") const;
    // The address a template names with {{#url_for}}...{{/url_for}}, safe in HTML as it is, under
    // `script_root`: "endpoint", then parameters after "|", each a name (a placeholder, as
    // url_pattern leaves it) or "name=value"; the first "name=value" takes the rest of the text as
    // its value, so it comes last and the value may hold any character. `named` is rendered text:
    // its value is HTML-unescaped first. Throws std::invalid_argument as url_pattern does.
    std::string template_address(const std::string &named, const std::string &script_root) const;

    // Sign-in manager.
    void login_user(Request &req, const std::string &user_id, bool remember) const;
    void logout_user(Request &req) const;
    // Wraps a handler: without a signed-in user, redirect to the sign-in page with the message.
    Handler login_required(Handler handler) const;
    // login_required as a guard, around another guard (or alone).
    Guard login_required(Guard inner) const;

    // Whether the request comes from another site: its Sec-Fetch-Site names another site or a
    // sibling one, or, without that header, its Origin is not ours. Requests that say neither
    // (scripts, the desktop window's own loads) are taken as ours.
    bool cross_site(const Request &req) const;

    // Runs one request through routing, session, sign-in and limits (the server calls this for
    // every request; tests may call it directly).
    Response dispatch(Request &req);

    // What the server needs to know before it reads a body: the largest the route takes, and an
    // answer to send instead of reading it. Everything that does not need the body runs here, in
    // the order dispatch runs it (session and user, session check, route, cross-site refusal,
    // rate limit), then the declared length, the route's guard and its before_body check; a
    // request let through is marked so that dispatch does not run those steps again. A refusal
    // is complete (security headers, session cookie).
    struct BodyPlan {
        long long limit = 0;
        std::optional<Response> refusal;
    };
    BodyPlan plan_body(Request &req);

    // Server: binds (port 0 picks a free one) and gives the port, or -1. With a certificate and
    // key in the settings it serves HTTPS, and throws std::runtime_error when they cannot be
    // loaded.
    int bind(const std::string &host, int port);
    // Serves until stop(); call after bind().
    bool serve();
    void stop();
    bool running() const;

  private:
    // The request's pipeline (app.cpp).
    // The pre-routing step: trusted proxy headers, then the session and the user.
    void prepare(Request &req) const;
    // The steps of a request that come before its handler and need no body: the session check,
    // the route (filling its parameters), the cross-site refusal and the rate limit. Gives the
    // refusal, or nothing with `matched` set.
    std::optional<Response> admit(Request &req, const Route *&matched);
    // Security headers and the session written back: the last step of every answer.
    void complete(const Request &req, Response &res, bool had_session_cookie) const;

    // Sign-in and session (sign_in.cpp).
    // The session from its cookie (dropped when its sign-in ended), the remember-me cookie, and
    // the user the loader finds.
    void load_session(Request &req) const;
    // The session and remember-me cookies written back as the request left them.
    void save_session(const Request &req, Response &res, bool had_session_cookie) const;
    bool sign_in_open(const std::string &sid, long long signed_in, long long now) const;

    // Request security (request_security.cpp).
    // X-Forwarded-* applied when the connection comes from a trusted proxy.
    void apply_trusted_proxy(Request &req) const;
    // The answer to a cross-site request that changes something.
    Response cross_site_refusal() const;
    void add_security_headers(const Request &req, Response &res) const;

    // Static files (static_files.cpp). A file of the static folder, with its weak ETag and 304;
    // asked for under its current version (`version`, from static_path), it may be kept by the
    // browser for a year without asking again.
    Response serve_static(const std::string &filename, const std::string &if_none_match,
                          const std::string &version) const;
    // The answer to a GET or HEAD of /static/…: neither the session nor its cookie is touched.
    Response static_answer(Request &req) const;
    struct StaticVersions;
    static std::shared_ptr<StaticVersions> make_static_versions();

    // The answer for an error that escaped a step: an HttpError's own status, anything else
    // through the exception handler (error_pages.cpp).
    Response failure_response(const Request &req, std::exception_ptr error) const;

    AppSettings settings_;
    SessionCodec codec_;
    std::unique_ptr<Templates> templates_;
    std::shared_ptr<StaticVersions> static_versions_;
    RateLimiter limiter_;
    UserLoader user_loader_;
    SessionCheck session_check_;
    std::vector<ContextProcessor> context_processors_;
    ErrorResponder error_responder_;
    ExceptionHandler exception_handler_;
    Router router_;
    struct Server;
    std::unique_ptr<Server> server_;
};

} // namespace ostrevia::web
