#pragma once
// The request and response types that route handlers see. They carry plain copies of what the
// HTTP server received, so that no handler depends on the server library.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "web/identity.hpp"
#include "web/session.hpp"

namespace ostrevia::web {

class Application;
class Route;

// A file part of a multipart form. Its bytes were written to a temporary file as they arrived;
// the file is removed when the last copy of this record goes, at the end of the request.
struct UploadedFile {
    std::string field;
    std::string filename;
    std::string content_type;
    std::string path; // the temporary file
    std::uintmax_t size = 0;
    std::shared_ptr<const void> removal; // removes `path` when released

    // The whole content (for small files); throws std::runtime_error when it cannot be read.
    std::string read() const;
};

struct Response;

class Request {
  public:
    std::string method;
    std::string path;     // without the proxy's prefix, percent escapes decoded
    std::string raw_path; // the path as sent, escapes intact (no query string)
    std::multimap<std::string, std::string> headers; // names in lower case
    std::multimap<std::string, std::string> query_params;
    std::multimap<std::string, std::string> form_params;
    std::vector<UploadedFile> files;
    std::string body;
    std::map<std::string, std::string> route_params;
    std::string endpoint;

    // As the trusted proxy gave them (one hop), else the connection's own.
    std::string remote_addr;
    std::string scheme = "http";
    std::string host;
    std::string script_root; // X-Forwarded-Prefix, without a trailing "/"

    Session session;
    // Whoever the user loader found signed in; empty for an anonymous request.
    std::shared_ptr<const Identity> user;
    // What the guard that admitted the request built for its handler (the clinic context of the
    // accounts layer, which alone reads it back); empty until a guard sets it.
    std::shared_ptr<const void> context;

    // A missing field reads as empty text.
    std::string form(const std::string &name) const;
    std::vector<std::string> form_list(const std::string &name) const;
    std::string query(const std::string &name) const;
    std::string header(const std::string &name) const;
    std::string cookie(const std::string &name) const;
    std::string param(const std::string &name) const;
    // Integer route parameter (the route only matches decimal digits).
    long long param_int(const std::string &name) const;
    const UploadedFile *file(const std::string &field) const;
    // The body as JSON; null when it is not JSON.
    nlohmann::ordered_json json() const;

    void flash(const std::string &message, const std::string &category = "message");
    // The message flashed and a redirect to `endpoint` (a page's answer to its own form).
    Response flash_and_redirect(const std::string &message, const std::string &category,
                                const std::string &target);
    // Address of an endpoint under this request's prefix; parameters that the route does not
    // use go to the query string.
    std::string url_for(const std::string &endpoint,
                        const std::map<std::string, std::string> &params = {}) const;
    // The same with the parameters named in `placeholders` left for the page's script to fill
    // in (Application::url_pattern).
    std::string url_pattern(const std::string &endpoint,
                            const std::map<std::string, std::string> &params,
                            const std::vector<std::string> &placeholders) const;

    const Application *app = nullptr;

  private:
    friend class Application;
    // Set when everything before the body (session, route, cross-site check, rate limit, guard)
    // let the request through: the body was read after it, and dispatch does not repeat it, nor
    // look for the route again.
    bool admitted_ = false;
    const Route *route_ = nullptr;
};

struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;

    static Response html(std::string body, int status = 200);
    static Response json(const nlohmann::ordered_json &value, int status = 200);
    static Response redirect(const std::string &location, int status = 302);
    // A file's bytes, as an attachment (download) or inline; `download_name` may hold any
    // characters: it is sent with an ASCII fallback and the UTF-8 form.
    static Response file(std::string content, const std::string &content_type,
                         const std::string &download_name, bool as_attachment);
    // The short Spanish error page of a status (403, 404, 405, 413, 429, 500).
    static Response error(int status);

    void add_header(const std::string &name, const std::string &value);
    // Set-Cookie line; `max_age` < 0 leaves it a browser-session cookie.
    void set_cookie(const std::string &name, const std::string &value, long long max_age,
                    bool http_only, bool secure, const std::string &same_site,
                    const std::string &path = "/");
};

using Handler = std::function<Response(Request &)>;
// Wraps a handler with an access check (a role guard); given once to a route group.
using Guard = std::function<Handler(Handler)>;

// Thrown by a handler (or a helper it calls) to answer with a standard error page.
class HttpError : public std::runtime_error {
  public:
    explicit HttpError(int status)
        : std::runtime_error("HTTP " + std::to_string(status)), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

// The value of a Content-Disposition header for `name`.
std::string content_disposition(const std::string &disposition, const std::string &name);
std::string percent_encode(const std::string &text, const char *safe = "");
// Decodes %XX escapes; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(const std::string &text);
std::string content_type_for(const std::string &filename);

} // namespace ostrevia::web
