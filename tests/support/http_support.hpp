#pragma once
// The real application on a thread of the test, on a free port, and an HTTP client that keeps
// cookies and does not follow redirects.

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/app.hpp"

namespace ostrevia::testing {

class ServerThread {
  public:
    // Takes the application; binds 127.0.0.1 on a free port and serves until destroyed.
    explicit ServerThread(std::unique_ptr<web::Application> app);
    ~ServerThread();
    int port() const { return port_; }
    web::Application &app() { return *app_; }

  private:
    std::unique_ptr<web::Application> app_;
    int port_ = -1;
    std::thread thread_;
};

struct HttpResult {
    int status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers; // names in lower case
    std::string header(const std::string &name) const;
    std::vector<std::string> set_cookies() const;
    nlohmann::ordered_json json() const;
};

struct FilePart {
    std::string field, filename, content_type, content;
};

class HttpClient {
  public:
    explicit HttpClient(int port);
    ~HttpClient();

    HttpResult get(const std::string &path, const std::map<std::string, std::string> &headers = {});
    HttpResult post_form(const std::string &path,
                         const std::vector<std::pair<std::string, std::string>> &fields,
                         const std::map<std::string, std::string> &headers = {});
    HttpResult post_body(const std::string &path, const std::string &body,
                         const std::string &content_type,
                         const std::map<std::string, std::string> &headers = {});
    HttpResult post_multipart(const std::string &path,
                              const std::vector<std::pair<std::string, std::string>> &fields,
                              const std::vector<FilePart> &files);
    // Follows one redirect answer (a GET of its Location).
    HttpResult follow(const HttpResult &redirect);

    void set_cookie(const std::string &name, const std::string &value) { cookies_[name] = value; }
    std::optional<std::string> cookie(const std::string &name) const;
    void clear_cookies() { cookies_.clear(); }

  private:
    HttpResult finish(int status, std::string body, const void *headers);
    std::map<std::string, std::string>
    request_headers(const std::map<std::string, std::string> &extra) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::map<std::string, std::string> cookies_;
};

// A plain TCP connection to 127.0.0.1, for requests the library client will not send: half
// requests, slow bodies, hand-made framing. `from` is the loopback address it comes from
// (127.0.0.1 by default; any of 127.0.0.0/8), for a client of another address.
class RawConnection {
  public:
    explicit RawConnection(int port, const std::string &from = "");
    ~RawConnection();
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;
    // False once the server has closed the connection.
    bool send(const std::string &data);
    // Reads until the server closes the connection or `wait` passes; gives what arrived.
    std::string read_all(std::chrono::milliseconds wait);
    // True when the server closed the connection within `wait` (what it sent is in `received`).
    bool closed_within(std::chrono::milliseconds wait, std::string *received = nullptr);
    // The status of an answer read with read_all, or 0.
    static int status_of(const std::string &answer);

  private:
    int fd_ = -1;
    bool closed_ = false;
};

// A TCP port on 127.0.0.1 on which nothing listens.
int unused_port();

// A GET over a plain socket, for header values exactly as sent (the library client decodes
// percent escapes in header values).
HttpResult raw_get(int port, const std::string &path,
                   const std::map<std::string, std::string> &headers = {});

// The bytes of a gzip stream; fails the current test when they are not one.
std::string gunzip(const std::string &packed);

// A session cookie value in the application's real format, for tests that need a signed-in
// visitor (test code only; the application has no way to make one without signing in).
std::string make_session_cookie(const web::Application &app, const nlohmann::ordered_json &session);
// The usual signed-in session keys for a user of `role`.
nlohmann::ordered_json signed_in_session(const std::string &username, const std::string &role,
                                         const std::string &clinica_id = "default");
// The flash messages ({category, text}) that the client's session cookie holds, taken out of it
// (the cookie is rewritten without them).
std::vector<std::pair<std::string, std::string>> take_flashes(HttpClient &client,
                                                              const web::Application &app);
// The flash messages block of a rendered page, as the browser shows it (HTML-escaped text in
// elements of class flash-CATEGORY); empty when the page shows none.
std::string shown_flashes(const std::string &page);

// The text of a PDF's bytes as pdftotext reads it (the file is written into `dir`).
std::string pdf_text(const std::string &bytes, const std::string &dir);

// The images of a PDF's bytes as `pdfimages -list` lists them (the file is written into `dir`):
// `type` "image" or "smask" (an image's transparency), `enc` "image" (kept as pixels) or "jpeg".
struct PdfImage {
    std::string type;
    unsigned width = 0;
    unsigned height = 0;
    std::string enc;
};
std::vector<PdfImage> pdf_images(const std::string &bytes, const std::string &dir);

} // namespace ostrevia::testing
