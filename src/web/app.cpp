#include "web/app.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace ostrevia::web {

using json = nlohmann::ordered_json;

namespace {


std::string rightmost(const std::string& header) {
    const auto comma = header.rfind(',');
    std::string v = comma == std::string::npos ? header : header.substr(comma + 1);
    const auto b = v.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const auto e = v.find_last_not_of(" \t");
    return v.substr(b, e - b + 1);
}

// A path prefix as a reverse proxy may announce it: "/" followed by plain segments of letters,
// digits and "-._~%", never "//" (another host), a backslash or a scheme.
bool plain_path(const std::string& prefix) {
    if (prefix.empty() || prefix.front() != '/') return false;
    char previous = '\0';
    for (const char c : prefix) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
        if (!ok || (c == '/' && previous == '/')) return false;
        previous = c;
    }
    return true;
}

void apply_proxy_headers(Request& req) {
    if (const auto v = req.header("x-forwarded-for"); !v.empty()) req.remote_addr = rightmost(v);
    if (const auto v = req.header("x-forwarded-proto"); !v.empty()) {
        const std::string scheme = rightmost(v);
        if (scheme == "http" || scheme == "https") req.scheme = scheme;
    }
    if (const auto v = req.header("x-forwarded-host"); !v.empty()) req.host = rightmost(v);
    if (const auto v = req.header("x-forwarded-prefix"); !v.empty()) {
        std::string prefix = rightmost(v);
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        if (!prefix.empty() && prefix.front() != '/') prefix = "/" + prefix;
        if (prefix.empty() || plain_path(prefix)) req.script_root = prefix;
    }
}

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The page that refuses a form sent from another site.
Response cross_site_refusal() {
    Response r = Response::error(403);
    r.body = "<!doctype html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>Solicitud rechazada - "
             "Ostrevia</title></head><body><h1>Solicitud rechazada</h1><p>El formulario fue enviado desde "
             "otro sitio. Vuelva a abrir Ostrevia y envíelo desde allí.</p></body></html>";
    return r;
}

std::string regex_escape(const std::string& text) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (const char c : text) {
        if (special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

Route& Route::limit(const std::string& text, std::vector<std::string> methods) {
    limit_ = RateLimit::parse(text);
    limit_methods_ = std::move(methods);
    return *this;
}

namespace {

// What the probe's inner handler answers: no real answer has this status.
constexpr int kGuardPassed = -1;

}  // namespace

Route& Route::guard(Guard guard) {
    handler_ = guard ? guard(unguarded_) : unguarded_;
    probe_ = guard ? guard([](Request&) {
        Response passed;
        passed.status = kGuardPassed;
        return passed;
    })
                   : Handler();
    return *this;
}

Route& Route::max_body(long long bytes) {
    max_body_ = bytes;
    return *this;
}

Route& Route::before_body(std::function<std::optional<Response>(Request&)> check) {
    before_body_ = std::move(check);
    return *this;
}

Route& RouteGroup::route(const std::string& pattern, std::vector<std::string> methods,
                         const std::string& function, Handler handler) {
    auto r = std::make_unique<Route>();
    r->endpoint_ = name_ + "." + function;
    r->pattern_ = prefix_ + pattern;
    r->methods_ = std::move(methods);
    r->unguarded_ = std::move(handler);
    r->guard(guard_);
    const std::string full = prefix_ + pattern;
    std::string regex = "^";
    std::string literal;
    std::size_t i = 0;
    while (i < full.size()) {
        if (full[i] == '{') {
            const auto close = full.find('}', i);
            if (close == std::string::npos) throw std::invalid_argument("ruta inválida: " + full);
            const std::string placeholder = full.substr(i + 1, close - i - 1);
            const auto colon = placeholder.find(':');
            Route::Param p{placeholder.substr(0, colon), Route::Param::Segment};
            const std::string kind = colon == std::string::npos ? "" : placeholder.substr(colon + 1);
            if (kind == "int") p.kind = Route::Param::Integer;
            else if (kind == "path") p.kind = Route::Param::Path;
            else if (!kind.empty()) throw std::invalid_argument("tipo de parámetro desconocido: " + kind);
            r->parts_.push_back(literal);
            regex += regex_escape(literal);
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
    r->parts_.push_back(literal);
    regex += regex_escape(literal) + "$";
    r->regex_ = std::regex(regex);
    Route& ref = *r;
    app_->add_route(std::move(r));
    return ref;
}

RouteGroup& Application::group(const std::string& name, const std::string& prefix, Guard guard) {
    groups_.push_back(std::unique_ptr<RouteGroup>(new RouteGroup(*this, name, prefix, std::move(guard))));
    return *groups_.back();
}

bool Application::has_endpoint(const std::string& endpoint) const {
    return by_endpoint_.count(endpoint) > 0;
}

void Application::add_route(std::unique_ptr<Route> route) {
    if (by_endpoint_.count(route->endpoint_)) {
        throw std::invalid_argument("endpoint repetido: " + route->endpoint_);
    }
    by_endpoint_[route->endpoint_] = route.get();
    routes_.push_back(std::move(route));
}

std::string Application::url_for(const std::string& endpoint,
                                 const std::map<std::string, std::string>& params,
                                 const std::string& script_root) const {
    std::string path;
    std::map<std::string, std::string> rest = params;
    if (endpoint == "static") {
        const auto it = rest.find("filename");
        if (it == rest.end()) throw std::invalid_argument("falta filename para static");
        path = "/static/" + percent_encode(it->second, "/");
        rest.erase(it);
    } else {
        const auto found = by_endpoint_.find(endpoint);
        if (found == by_endpoint_.end()) throw std::invalid_argument("endpoint desconocido: " + endpoint);
        const Route& r = *found->second;
        for (std::size_t k = 0; k < r.params_.size(); ++k) {
            path += r.parts_[k];
            const auto it = rest.find(r.params_[k].name);
            if (it == rest.end()) {
                throw std::invalid_argument("falta el parámetro " + r.params_[k].name + " de " + endpoint);
            }
            // A path parameter keeps its "/" separators; everything else is one segment.
            path += percent_encode(it->second, r.params_[k].kind == Route::Param::Path ? "/" : "");
            rest.erase(it);
        }
        path += r.parts_.back();
    }
    if (!rest.empty()) {
        char sep = '?';
        for (const auto& [k, v] : rest) {
            path += sep + percent_encode(k) + "=" + percent_encode(v);
            sep = '&';
        }
    }
    return script_root + path;
}

Response Application::render(Request& req, const std::string& template_name, json context) const {
    json ctx = context.is_object() ? std::move(context) : json::object();
    json flashes = json::array();
    for (const auto& [category, message] : req.session.pop_flashes()) {
        flashes.push_back({{"category", category}, {"message", message}});
    }
    ctx["has_flashes"] = !flashes.empty();
    ctx["flashes"] = flashes;
    ctx["url_root"] = req.script_root;
    ctx["endpoint"] = req.endpoint;
    // The application's context adds who the user is.
    ctx["current_user"] = {{"is_authenticated", req.user != nullptr}};
    for (const auto& p : context_processors_) p(req, ctx);
    return Response::html(templates_->render(template_name, ctx));
}

void Application::login_user(Request& req, const std::string& user_id, bool remember) const {
    const long long now = now_seconds();
    const std::string sid = util::to_hex(util::random_bytes(32));
    if (settings_.session_store) {
        settings_.session_store->purge(now - settings_.absolute_lifetime.count());
        settings_.session_store->add(sid, now);
    }
    req.session.set("_user_id", user_id);
    req.session.set("_sid", sid);
    req.session.set("_signed_in", now);
    req.session.set("_remember", remember ? "set" : "");
}

void Application::logout_user(Request& req) const {
    if (const auto sid = req.session.get_text("_sid"); sid && settings_.session_store) {
        settings_.session_store->remove(*sid);
    }
    req.session.remove("_user_id");
    req.session.remove("_sid");
    req.session.remove("_signed_in");
    req.session.set("_remember", "clear");
    req.user.reset();
}

Handler Application::login_required(Handler handler) const {
    return [this, handler = std::move(handler)](Request& req) {
        if (!req.user) {
            req.flash(settings_.login_message, settings_.login_message_category);
            return Response::redirect(req.url_for(settings_.login_view));
        }
        return handler(req);
    };
}

Guard Application::login_required(Guard inner) const {
    return [this, inner = std::move(inner)](Handler h) {
        return login_required(inner ? inner(std::move(h)) : std::move(h));
    };
}

bool Application::sign_in_open(const std::string& sid, long long signed_in, long long now) const {
    if (now - signed_in > settings_.absolute_lifetime.count()) return false;
    if (!settings_.session_store) return true;
    return !sid.empty() && settings_.session_store->contains(sid);
}

void Application::prepare(Request& req) const {
    req.app = this;
    const bool from_proxy =
        std::find(settings_.trusted_proxies.begin(), settings_.trusted_proxies.end(), req.remote_addr) !=
        settings_.trusted_proxies.end();
    if (settings_.trust_proxy_headers && from_proxy) apply_proxy_headers(req);
    if (const auto cookie = req.cookie(settings_.session_cookie_name); !cookie.empty()) {
        if (auto data = codec_.decode(cookie)) req.session = Session(std::move(*data));
    }
    const long long now = now_seconds();
    if (req.session.contains("_user_id")) {
        const auto& data = req.session.data();
        const auto t = data.find("_signed_in");
        const long long signed_in = t != data.end() && t->is_number_integer() ? t->get<long long>() : 0;
        // A sign-in that ended on the server or outlived its absolute lifetime opens nothing.
        if (!sign_in_open(req.session.get_text("_sid").value_or(""), signed_in, now)) req.session.clear();
    }
    auto user_id = req.session.get_text("_user_id");
    if (!user_id) {
        // A remember-me cookie restores the user's id (never the sign-in keys themselves) while
        // it has not expired and its sign-in is still open.
        if (const auto remember = req.cookie(settings_.remember_cookie_name); !remember.empty()) {
            const auto sealed = codec_.open("remember", remember);
            const json r = sealed ? json::parse(*sealed, nullptr, false) : json();
            if (r.is_object() && r.contains("u") && r["u"].is_string() && r.contains("s") && r["s"].is_string() &&
                r.contains("t") && r["t"].is_number_integer() && r.contains("e") && r["e"].is_number_integer() &&
                r["e"].get<long long>() > now &&
                sign_in_open(r["s"].get<std::string>(), r["t"].get<long long>(), now)) {
                req.session.set("_user_id", r["u"]);
                req.session.set("_sid", r["s"]);
                req.session.set("_signed_in", r["t"]);
                user_id = r["u"].get<std::string>();
            }
        }
    }
    if (user_id && user_loader_) req.user = user_loader_(*user_id, req.session);
}

void Application::finish(const Request& req, Response& res, bool had_session_cookie) const {
    Session& session = const_cast<Session&>(req.session);
    const auto remember = session.get_text("_remember");
    if (remember) {
        if (*remember == "set" && req.session.get_text("_user_id")) {
            // The cookie carries its own expiry and the sign-in it belongs to.
            const json sealed = {{"u", *req.session.get_text("_user_id")},
                                 {"s", req.session.get_text("_sid").value_or("")},
                                 {"t", req.session.data().value("_signed_in", json(0))},
                                 {"e", now_seconds() + settings_.remember_duration.count()}};
            res.set_cookie(settings_.remember_cookie_name, codec_.seal("remember", sealed.dump()),
                           settings_.remember_duration.count(), settings_.cookie_http_only,
                           settings_.cookie_secure, settings_.cookie_same_site);
        } else if (*remember == "clear") {
            res.set_cookie(settings_.remember_cookie_name, "", 0, settings_.cookie_http_only,
                           settings_.cookie_secure, settings_.cookie_same_site);
        }
        session.remove("_remember");
    }
    if (session.empty()) {
        if (had_session_cookie) {
            res.set_cookie(settings_.session_cookie_name, "", 0, settings_.cookie_http_only,
                           settings_.cookie_secure, settings_.cookie_same_site);
        }
        return;
    }
    // Written when it changed, and refreshed on every request while signed in.
    if (session.modified() || req.user) {
        res.set_cookie(settings_.session_cookie_name, codec_.encode(session.data()),
                       settings_.session_lifetime.count(), settings_.cookie_http_only,
                       settings_.cookie_secure, settings_.cookie_same_site);
        res.add_header("Vary", "Cookie");
    }
}

Response Application::serve_static(const std::string& filename, const std::string& if_none_match) const {
    namespace fs = std::filesystem;
    const fs::path root = fs::weakly_canonical(settings_.static_folder);
    const fs::path target = fs::weakly_canonical(root / filename);
    const auto rel = target.lexically_relative(root);
    std::error_code ec;
    if (rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(target, ec)) return Response::error(404);
    // Browsers ask again on every page (no-cache) and get 304 while the file is the same: its
    // size and modification time make the tag (weak: the gzip and plain forms share it).
    const auto size = fs::file_size(target, ec);
    const auto modified = fs::last_write_time(target, ec).time_since_epoch().count();
    const std::string etag = "W/\"" + std::to_string(size) + "-" + std::to_string(modified) + "\"";
    Response r;
    r.add_header("Cache-Control", "no-cache");
    if (!ec) r.add_header("ETag", etag);
    if (!ec && !if_none_match.empty()) {
        // Weak comparison: W/"x" and "x" name the same file.
        auto opaque = [](const std::string& t) { return t.rfind("W/", 0) == 0 ? t.substr(2) : t; };
        std::size_t start = 0;
        while (start <= if_none_match.size()) {
            const auto comma = if_none_match.find(',', start);
            const std::string tag =
                util::trim(if_none_match.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (tag == "*" || opaque(tag) == opaque(etag)) {
                r.status = 304;
                r.content_type = content_type_for(target.filename().string());
                return r;
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    std::string content;
    if (!util::read_file(target.string(), content)) return Response::error(404);
    r.body = std::move(content);
    r.content_type = content_type_for(target.filename().string());
    return r;
}

bool Application::cross_site(const Request& req) const {
    // Browsers say where a request comes from; scripts and the desktop window's own loads that
    // say nothing are let through.
    if (const std::string site = req.header("sec-fetch-site"); !site.empty()) {
        return site != "same-origin" && site != "none";
    }
    const std::string origin = req.header("origin");
    if (origin.empty()) return false;
    return util::to_lower(origin) != util::to_lower(req.scheme + "://" + req.host);
}

void Application::add_security_headers(const Request& req, Response& res) const {
    auto has = [&](const char* name) {
        return std::any_of(res.headers.begin(), res.headers.end(),
                           [&](const auto& h) { return util::to_lower(h.first) == name; });
    };
    // Pages: our own scripts, styles and images only (no inline code, no other site, no
    // framing). Other answers (JSON, a study image or PDF shown by the browser's own viewer,
    // which styles its page inline) run no code of ours; nosniff and DENY below cover them.
    const bool page = res.content_type.rfind("text/html", 0) == 0;
    if (page && !has("content-security-policy")) {
        res.add_header("Content-Security-Policy",
                       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                       "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'");
    }
    res.add_header("X-Content-Type-Options", "nosniff");
    res.add_header("Referrer-Policy", "same-origin");
    res.add_header("X-Frame-Options", "DENY");
    // Pages and answers may carry patient data: never kept by a browser or a proxy. Static files
    // say their own.
    if (req.endpoint != "static" && !has("cache-control")) res.add_header("Cache-Control", "no-store");
}

Response Application::default_exception_response(const Request& req, std::exception_ptr error) const {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::cerr << util::escape_control("Error interno en " + req.method + " " + req.path + ": " + e.what())
                  << std::endl;
    } catch (...) {
        std::cerr << util::escape_control("Error interno en " + req.method + " " + req.path) << std::endl;
    }
    return error_response(500);
}

Response Application::error_response(int status) const {
    return error_responder_ ? error_responder_(status) : Response::error(status);
}

const Route* Application::find_route(Request& req, bool& path_matched) const {
    path_matched = false;
    std::smatch m;
    const std::string& target = settings_.route_raw_path ? req.raw_path : req.path;
    for (const auto& r : routes_) {
        if (!std::regex_match(target, m, r->regex_)) continue;
        path_matched = true;
        const bool method_ok =
            std::find(r->methods_.begin(), r->methods_.end(), req.method) != r->methods_.end() ||
            (req.method == "HEAD" && std::find(r->methods_.begin(), r->methods_.end(), "GET") != r->methods_.end());
        if (!method_ok) continue;
        for (std::size_t k = 0; k < r->params_.size(); ++k) {
            req.route_params[r->params_[k].name] =
                settings_.route_raw_path ? percent_decode(m[k + 1].str()) : m[k + 1].str();
        }
        return r.get();
    }
    return nullptr;
}

std::optional<Response> Application::admit(Request& req, const Route*& matched) {
    matched = nullptr;
    if (auto checked = req.user && session_check_ ? session_check_(req) : std::nullopt) return checked;
    bool path_matched = false;
    const Route* route = find_route(req, path_matched);
    if (!route) return error_response(path_matched ? 405 : 404);
    if (req.method != "GET" && req.method != "HEAD" && cross_site(req)) {
        return error_responder_ ? error_response(403) : cross_site_refusal();
    }
    req.endpoint = route->endpoint_;
    const bool limited = route->limit_ && (route->limit_methods_.empty() ||
                                           std::find(route->limit_methods_.begin(), route->limit_methods_.end(),
                                                     req.method) != route->limit_methods_.end());
    if (limited && !limiter_.hit(route->endpoint_, req.remote_addr, *route->limit_)) return error_response(429);
    matched = route;
    return std::nullopt;
}

void Application::complete(const Request& req, Response& res, bool had_session_cookie) const {
    add_security_headers(req, res);
    try {
        finish(req, res, had_session_cookie);
    } catch (const std::exception& e) {
        std::cerr << "Error al guardar la sesión: " << util::escape_control(e.what()) << std::endl;
    }
}

Application::BodyPlan Application::plan_body(Request& req) {
    BodyPlan plan;
    plan.limit = settings_.max_content_length;
    const bool had_session_cookie = !req.cookie(settings_.session_cookie_name).empty();
    std::optional<Response> refusal;
    try {
        prepare(req);
        const std::shared_ptr<void> scope = request_scope_ ? request_scope_(req) : nullptr;
        const Route* route = nullptr;
        refusal = admit(req, route);
        if (route && route->max_body_ >= 0) plan.limit = route->max_body_;
        long long declared = 0;
        if (const std::string length = req.header("content-length"); !refusal && !length.empty()) {
            try {
                declared = std::stoll(length);
            } catch (const std::exception&) {
                refusal = error_response(400);
            }
        }
        if (!refusal && declared > plan.limit) refusal = error_response(413);
        if (!refusal && route->probe_) {
            Response guarded = route->probe_(req);
            if (guarded.status != kGuardPassed) refusal = std::move(guarded);
        }
        if (!refusal && route->before_body_) refusal = route->before_body_(req);
    } catch (const HttpError& e) {
        refusal = error_response(e.status());
    } catch (...) {
        refusal = exception_handler_ ? exception_handler_(req, std::current_exception())
                                     : default_exception_response(req, std::current_exception());
    }
    // The parameters are found again when the request is dispatched.
    req.route_params.clear();
    if (refusal) {
        complete(req, *refusal, had_session_cookie);
        plan.refusal = std::move(refusal);
    } else {
        req.admitted_ = true;
    }
    return plan;
}

Response Application::dispatch(Request& req) {
    const bool had_session_cookie = !req.cookie(settings_.session_cookie_name).empty();
    Response res;
    try {
        // The session store may fail too (a locked file): that answer goes through the same
        // hook as a handler's error.
        if (!req.admitted_) prepare(req);
        const std::shared_ptr<void> scope = request_scope_ ? request_scope_(req) : nullptr;
        const Route* matched = nullptr;
        bool path_matched = false;
        if (req.admitted_) {
            // Admitted before its body was read: only the route's parameters are found again.
            matched = find_route(req, path_matched);
            if (!matched) throw std::logic_error("la ruta admitida ya no existe");
            req.endpoint = matched->endpoint_;
            res = matched->handler_(req);
        } else if (req.path.rfind("/static/", 0) == 0 && (req.method == "GET" || req.method == "HEAD")) {
            req.endpoint = "static";
            res = serve_static(req.path.substr(8), req.header("if-none-match"));
            if (res.status == 404) res = error_response(404);
        } else if (auto refusal = admit(req, matched)) {
            res = std::move(*refusal);
        } else {
            res = matched->handler_(req);
        }
    } catch (const HttpError& e) {
        res = error_response(e.status());
    } catch (...) {
        res = exception_handler_ ? exception_handler_(req, std::current_exception())
                                 : default_exception_response(req, std::current_exception());
    }
    complete(req, res, had_session_cookie);
    return res;
}

}  // namespace ostrevia::web
