/*
 * Runs the application on a background thread and talks to it over real loopback sockets.
 * HttpClient goes through httplib and carries the cookies of each answer into its next request,
 * while RawConnection sends bytes exactly as given and watches for the server's close. The session
 * helpers encode and decode with the application's own codec, so they must be given the
 * application whose server the client talks to. The remaining helpers turn bodies into something a
 * test can compare: flash blocks, gzip content, and the text and images of a PDF.
 */
#include "support/http_support.hpp"
#include "support/test_env.hpp"
#include "util/random.hpp"
#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ostrevia::testing {

using json = nlohmann::ordered_json;

ServerThread::ServerThread(std::unique_ptr<web::Application> app) : app_(std::move(app)) {
    // Port 0 lets the system choose a free port. Binding happens before the thread starts, so
    // port_ is known when the constructor returns and a failure throws to the test instead of
    // ending the thread.
    port_ = app_->bind("127.0.0.1", 0);
    if (port_ <= 0)
        throw std::runtime_error("no se pudo abrir el puerto de pruebas");
    thread_ = std::thread([this] { app_->serve(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 2 ms until the server runs, so a test's first request does not race the start of
    // serve(). After ten seconds the constructor returns without an error.
    while (!app_->running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

ServerThread::~ServerThread() {
    // stop() has to come before join(), which waits for serve() to return. Joining here also ends
    // the thread's use of app_ before the members are destroyed.
    app_->stop();
    if (thread_.joinable())
        thread_.join();
}

std::string HttpResult::header(const std::string &name) const {
    // Names are stored in lower case, so `name` must be given that way. For a header that is
    // repeated this gives just one value; set_cookies() shows how to get them all.
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> HttpResult::set_cookies() const {
    std::vector<std::string> out;
    const auto [b, e] = headers.equal_range("set-cookie");
    for (auto it = b; it != e; ++it)
        out.push_back(it->second);
    return out;
}

json HttpResult::json() const {
    // With exceptions turned off, a body that is not JSON gives a discarded value rather than a
    // throw, so a test can check is_discarded().
    return json::parse(body, nullptr, false);
}

struct HttpClient::Impl {
    explicit Impl(int port) : client("127.0.0.1", port) {
        // A redirect comes back as the answer itself, so a test can look at its status, Location
        // and cookies before calling follow().
        client.set_follow_location(false);
        client.set_read_timeout(30, 0);
        client.set_keep_alive(true);
    }
    httplib::Client client;
};

HttpClient::HttpClient(int port) : impl_(std::make_unique<Impl>(port)) {}
HttpClient::~HttpClient() = default;

std::map<std::string, std::string>
HttpClient::request_headers(const std::map<std::string, std::string> &extra) const {
    // Stored cookies are joined as "a=1; b=2" and replace a "Cookie" entry in `extra`; with none
    // stored, the caller's own entry is sent.
    std::map<std::string, std::string> h = extra;
    std::string cookie_line;
    for (const auto &[k, v] : cookies_) {
        if (!cookie_line.empty())
            cookie_line += "; ";
        cookie_line += k + "=" + v;
    }
    if (!cookie_line.empty())
        h["Cookie"] = cookie_line;
    return h;
}

namespace {

httplib::Headers to_headers(const std::map<std::string, std::string> &h) {
    httplib::Headers out;
    for (const auto &[k, v] : h)
        out.emplace(k, v);
    return out;
}

} // namespace

// Every answer of the library client passes through here, which is how cookies_ stays current.
// `raw_headers` must point to httplib::Headers; the void pointer keeps that type out of the
// header.
HttpResult HttpClient::finish(int status, std::string body, const void *raw_headers) {
    HttpResult r;
    r.status = status;
    r.body = std::move(body);
    const auto &headers = *static_cast<const httplib::Headers *>(raw_headers);
    for (const auto &[k, v] : headers) {
        std::string key = k;
        for (auto &c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers.emplace(key, v);
        if (key != "set-cookie")
            continue;
        // For "session=abc; Path=/", eq is 7 and semi is 11, so the name is "session" and the
        // value is the 3 characters from position 8. Without a semicolon the value runs to the
        // end.
        const auto eq = v.find('=');
        const auto semi = v.find(';');
        const std::string name = v.substr(0, eq);
        const std::string value =
            v.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
        // A cookie is dropped on Max-Age=0 or an empty value. Path, Domain and Expires are not
        // interpreted, so the cookie goes out with requests to every path.
        const bool expired = v.find("Max-Age=0") != std::string::npos;
        if (expired || value.empty()) {
            cookies_.erase(name);
        } else {
            cookies_[name] = value;
        }
    }
    return r;
}

HttpResult HttpClient::get(const std::string &path,
                           const std::map<std::string, std::string> &headers) {
    auto res = impl_->client.Get(path, to_headers(request_headers(headers)));
    // No answer at all, such as a refused connection or a read timeout, throws, so a returned
    // HttpResult holds a status the server really sent.
    if (!res)
        throw std::runtime_error("sin respuesta: " + httplib::to_string(res.error()));
    return finish(res->status, res->body, &res->headers);
}

HttpResult HttpClient::post_form(const std::string &path,
                                 const std::vector<std::pair<std::string, std::string>> &fields,
                                 const std::map<std::string, std::string> &headers) {
    std::string body;
    for (const auto &[k, v] : fields) {
        if (!body.empty())
            body += '&';
        // Encoding both sides keeps an "&" or "=" inside a value from splitting the field. The
        // vector keeps the order of fields and allows a name to repeat, as with checkboxes.
        body += web::percent_encode(k) + "=" + web::percent_encode(v);
    }
    return post_body(path, body, "application/x-www-form-urlencoded", headers);
}

HttpResult HttpClient::post_body(const std::string &path, const std::string &body,
                                 const std::string &content_type,
                                 const std::map<std::string, std::string> &headers) {
    auto res = impl_->client.Post(path, to_headers(request_headers(headers)), body, content_type);
    if (!res)
        throw std::runtime_error("sin respuesta: " + httplib::to_string(res.error()));
    return finish(res->status, res->body, &res->headers);
}

HttpResult
HttpClient::post_multipart(const std::string &path,
                           const std::vector<std::pair<std::string, std::string>> &fields,
                           const std::vector<FilePart> &files) {
    httplib::MultipartFormDataItems items;
    // An empty filename makes the item an ordinary form field instead of an uploaded file.
    for (const auto &[k, v] : fields)
        items.push_back({k, v, "", ""});
    for (const auto &f : files)
        items.push_back({f.field, f.content, f.filename, f.content_type});
    auto res = impl_->client.Post(path, to_headers(request_headers({})), items);
    if (!res)
        throw std::runtime_error("sin respuesta: " + httplib::to_string(res.error()));
    return finish(res->status, res->body, &res->headers);
}

HttpResult HttpClient::follow(const HttpResult &redirect) {
    // The Location is requested as it stands on this client's connection, so it has to be a path
    // on the server, not an absolute URL.
    return get(redirect.header("location"));
}

std::optional<std::string> HttpClient::cookie(const std::string &name) const {
    const auto it = cookies_.find(name);
    if (it == cookies_.end())
        return std::nullopt;
    return it->second;
}

RawConnection::RawConnection(int port, const std::string &from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // The source port stays 0, so only the address is fixed and the system picks the port. An
    // address that does not parse counts as a failed bind.
    const bool bound =
        from.empty() || (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) == 1 &&
                         ::bind(fd_, reinterpret_cast<sockaddr *>(&source), sizeof source) == 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Failures of all the steps meet here because the destructor does not run when a constructor
    // throws; the descriptor has to be closed by hand first.
    if (fd_ < 0 || !bound ||
        ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (fd_ >= 0)
            ::close(fd_);
        throw std::runtime_error("no se pudo conectar");
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool RawConnection::send(const std::string &data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // The kernel may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns writing
        // to a closed connection into an error return; otherwise SIGPIPE would end the test
        // process.
        const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string RawConnection::read_all(std::chrono::milliseconds wait) {
    std::string out;
    closed_within(wait, &out);
    return out;
}

bool RawConnection::closed_within(std::chrono::milliseconds wait, std::string *received) {
    const auto until = std::chrono::steady_clock::now() + wait;
    char buf[8192];
    while (!closed_) {
        // The time left is computed anew each round, so a server that trickles bytes cannot
        // stretch the wait beyond `wait`.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the loop's start, where the deadline
        // decides.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Both an orderly close (0) and a reset (negative) count as closed. The flag stays set, so
        // later calls return true at once without reading.
        if (n <= 0) {
            closed_ = true;
        } else if (received) {
            received->append(buf, static_cast<std::size_t>(n));
        }
    }
    return true;
}

int RawConnection::status_of(const std::string &answer) {
    // The code sits at positions 9 to 11, after "HTTP/1.1 ", so 12 characters are the least that
    // hold one. Any other protocol version gives 0.
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12)
        return 0;
    return std::atoi(answer.substr(9, 3).c_str());
}

int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 makes the system choose, and getsockname tells which port it was. The
    // socket never listens and is closed before returning, so connections to the port are refused;
    // nothing reserves it afterwards.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

HttpResult raw_get(int port, const std::string &path,
                   const std::map<std::string, std::string> &headers) {
    // "Connection: close" makes the server end the connection after its answer, which is what
    // read_all waits for; on a kept-open connection it would sit out the whole 30 seconds.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto &[k, v] : headers)
        req += k + ": " + v + "\r\n";
    req += "\r\n";
    RawConnection conn(port);
    conn.send(req);
    const std::string raw = conn.read_all(std::chrono::seconds(30));
    HttpResult r;
    const auto head_end = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, head_end);
    r.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
    std::size_t pos = head.find("\r\n");
    // An empty answer throws std::out_of_range here, so silence from the server does not come back
    // as a result with status 0.
    r.status = std::stoi(head.substr(9, 3));
    // pos stands on the line break before the next header. With "HTTP/1.1 200 OK\r\nA: b", pos is
    // 15, the line starts at 17 and the last one runs to the end of the head.
    while (pos != std::string::npos && pos < head.size()) {
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string key = line.substr(0, colon);
            for (auto &c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers.emplace(key, line.substr(colon + 2));
        }
        pos = next;
    }
    return r;
}

std::string make_session_cookie(const web::Application &app, const json &session) {
    json data = session;
    // A signed-in session is also open on the server side, as a real sign-in leaves it.
    if (data.contains("_user_id") && !data.contains("_sid")) {
        // A session that already has a "_sid" is left alone and nothing is added to the store, so
        // a test can present an identifier the server does not know.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const std::string sid = util::to_hex(util::random_bytes(16));
        if (app.settings().session_store)
            app.settings().session_store->add(sid, now);
        data["_sid"] = sid;
        data["_signed_in"] = now;
    }
    return app.session_codec().encode(data);
}

json signed_in_session(const std::string &username, const std::string &role,
                       const std::string &clinica_id) {
    // There is no "_sid" here; make_session_cookie adds it and registers it. "is_admin" follows
    // from the role alone.
    return {{"_user_id", username},
            {"role", role},
            {"display_name", "Dr/a " + username},
            {"active_clinica_id", clinica_id},
            {"active_clinica_nombre", "Clínica de Prueba"},
            {"is_admin", role == "admin"}};
}

std::vector<std::pair<std::string, std::string>> take_flashes(HttpClient &client,
                                                              const web::Application &app) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto cookie = client.cookie("session");
    if (!cookie)
        return out;
    // A cookie that does not decode is treated as an empty session, so the result is empty and the
    // cookie stays as it was.
    json s = app.session_codec().decode(*cookie).value_or(json::object());
    if (!s.contains("_flashes"))
        return out;
    for (const auto &f : s["_flashes"])
        out.emplace_back(f[0], f[1]);
    // The rest of the session is encoded again with its "_sid" in place, so the visitor stays in
    // the same server-side session.
    s.erase("_flashes");
    client.set_cookie("session", make_session_cookie(app, s));
    return out;
}

std::string shown_flashes(const std::string &page) {
    const auto start = page.find("<div class=\"flashes\"");
    if (start == std::string::npos)
        return "";
    // The block ends where its last message's element ends: the first "</div>" at a line's end.
    const auto end = page.find("</div>\n", start);
    // The 6 is the length of "</div>": the closing tag is kept and the newline after it left out.
    // Without an end the rest of the page is returned.
    return page.substr(start, end == std::string::npos ? std::string::npos : end + 6 - start);
}

std::string gunzip(const std::string &packed) {
    z_stream in{};
    // 15 is the largest window and adding 16 makes zlib accept only the gzip wrapper, so a bare
    // zlib stream fails.
    if (inflateInit2(&in, 15 + 16) != Z_OK) {
        ADD_FAILURE() << "inflateInit2";
        return {};
    }
    std::string out;
    std::string chunk(64 * 1024, '\0');
    in.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
    in.avail_in = static_cast<uInt>(packed.size());
    int rc = Z_OK;
    // Each round unpacks at most 64 KiB and appends only what was written. Truncated input ends
    // the loop too: inflate can make no progress and returns Z_BUF_ERROR.
    while (rc == Z_OK) {
        in.next_out = reinterpret_cast<Bytef *>(chunk.data());
        in.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&in, Z_NO_FLUSH);
        out.append(chunk.data(), chunk.size() - in.avail_out);
    }
    inflateEnd(&in);
    // The failure is not fatal, and whatever was unpacked until then is still returned.
    if (rc != Z_STREAM_END)
        ADD_FAILURE() << "no es un flujo gzip completo (" << rc << ")";
    return out;
}

namespace {

// Writes the PDF into `dir` and gives its path.
std::string pdf_file(const std::string &bytes, const std::string &dir) {
    // The name is fixed, so a second PDF written into the same `dir` replaces the first.
    const std::string path = dir + "/descarga.pdf";
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

} // namespace

std::string pdf_text(const std::string &bytes, const std::string &dir) {
    // The tool's error messages are merged into the text, so they show up in a failed comparison.
    // The path is in single quotes for the shell, so `dir` must not contain one.
    return command_output("pdftotext '" + pdf_file(bytes, dir) + "' - 2>&1");
}

std::vector<PdfImage> pdf_images(const std::string &bytes, const std::string &dir) {
    std::istringstream lines(command_output("pdfimages -list '" + pdf_file(bytes, dir) + "'"));
    std::vector<PdfImage> out;
    std::string line;
    bool table = false;
    while (std::getline(lines, line)) {
        if (!table) {
            table = line.rfind("----", 0) == 0; // the rows follow the header's rule
            continue;
        }
        // page num type width height color comp bpc enc ...
        std::istringstream fields(line);
        std::string page, num, color, comp, bpc;
        PdfImage image;
        // Nine columns have to parse for a row to count; those after enc are ignored.
        if (fields >> page >> num >> image.type >> image.width >> image.height >> color >> comp >>
            bpc >> image.enc)
            out.push_back(image);
    }
    return out;
}

} // namespace ostrevia::testing
