// Request security: the trusted proxy's headers (one hop, only from a configured address), the
// refusal of changes sent from another site, and the security headers of every answer.

#include <algorithm>

#include "util/text.hpp"
#include "web/app.hpp"

namespace ostrevia::web {

namespace {

// The value our own proxy appended: the last of a comma-separated list, trimmed.
std::string rightmost(const std::string &header) {
    const auto comma = header.rfind(',');
    std::string v = comma == std::string::npos ? header : header.substr(comma + 1);
    const auto b = v.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    const auto e = v.find_last_not_of(" \t");
    return v.substr(b, e - b + 1);
}

// A path prefix as a reverse proxy may announce it: "/" followed by plain segments of letters,
// digits and "-._~%", never "//" (another host), a backslash or a scheme.
bool plain_path(const std::string &prefix) {
    if (prefix.empty() || prefix.front() != '/')
        return false;
    char previous = '\0';
    for (const char c : prefix) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '.' || c == '_' ||
                        c == '~' || c == '%';
        if (!ok || (c == '/' && previous == '/'))
            return false;
        previous = c;
    }
    return true;
}

void apply_proxy_headers(Request &req) {
    if (const auto v = req.header("x-forwarded-for"); !v.empty())
        req.remote_addr = rightmost(v);
    if (const auto v = req.header("x-forwarded-proto"); !v.empty()) {
        const std::string scheme = rightmost(v);
        if (scheme == "http" || scheme == "https")
            req.scheme = scheme;
    }
    if (const auto v = req.header("x-forwarded-host"); !v.empty())
        req.host = rightmost(v);
    if (const auto v = req.header("x-forwarded-prefix"); !v.empty()) {
        std::string prefix = rightmost(v);
        while (!prefix.empty() && prefix.back() == '/')
            prefix.pop_back();
        if (!prefix.empty() && prefix.front() != '/')
            prefix = "/" + prefix;
        if (prefix.empty() || plain_path(prefix))
            req.script_root = prefix;
    }
}

} // namespace

void Application::apply_trusted_proxy(Request &req) const {
    const bool from_proxy =
        std::find(settings_.trusted_proxies.begin(), settings_.trusted_proxies.end(),
                  req.remote_addr) != settings_.trusted_proxies.end();
    if (settings_.trust_proxy_headers && from_proxy)
        apply_proxy_headers(req);
}

bool Application::cross_site(const Request &req) const {
    // Browsers say where a request comes from; scripts and the desktop window's own loads that
    // say nothing are let through.
    if (const std::string site = req.header("sec-fetch-site"); !site.empty()) {
        return site != "same-origin" && site != "none";
    }
    const std::string origin = req.header("origin");
    if (origin.empty())
        return false;
    return util::to_lower(origin) != util::to_lower(req.scheme + "://" + req.host);
}

Response Application::cross_site_refusal() const {
    // A service with its own error answers (JSON) refuses in its own form.
    if (error_responder_)
        return error_response(403);
    Response r = Response::error(403);
    r.body = "<!doctype html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>Solicitud "
             "rechazada - "
             "Ostrevia</title></head><body><h1>Solicitud rechazada</h1><p>El formulario fue "
             "enviado desde "
             "otro sitio. Vuelva a abrir Ostrevia y envíelo desde allí.</p></body></html>";
    return r;
}

void Application::add_security_headers(const Request &req, Response &res) const {
    auto has = [&](const char *name) {
        return std::any_of(res.headers.begin(), res.headers.end(),
                           [&](const auto &h) { return util::to_lower(h.first) == name; });
    };
    // Pages: our own scripts, styles and images only (no inline code, no other site, no
    // framing). Other answers (JSON, a study image or PDF shown by the browser's own viewer,
    // which styles its page inline) run no code of ours; nosniff and DENY below cover them.
    const bool page = res.content_type.rfind("text/html", 0) == 0;
    if (page && !has("content-security-policy")) {
        res.add_header(
            "Content-Security-Policy",
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'");
    }
    res.add_header("X-Content-Type-Options", "nosniff");
    res.add_header("Referrer-Policy", "same-origin");
    res.add_header("X-Frame-Options", "DENY");
    // Pages and answers may carry patient data: never kept by a browser or a proxy. Static files
    // say their own.
    if (req.endpoint != "static" && !has("cache-control"))
        res.add_header("Cache-Control", "no-store");
}

} // namespace ostrevia::web
