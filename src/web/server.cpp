// The HTTP server side of Application: cpp-httplib, configured for many keep-alive connections
// (waiting-room screens hold one each), with our own routing behind catch-all handlers so that
// long urlencoded forms and multipart uploads are read as streams.

#include <httplib.h>
#include <sys/socket.h>

#include <mutex>

#include "web/app.hpp"

namespace ostrevia::web {

struct Application::Server {
    std::unique_ptr<httplib::Server> owner;
    httplib::Server& http;
    explicit Server(std::unique_ptr<httplib::Server> server) : owner(std::move(server)), http(*owner) {}
    int socket_fd = -1;
    std::atomic<bool> stop_requested{false};
};

namespace {

constexpr int kWorkerThreads = 192;

Request from_httplib(const httplib::Request& in) {
    Request req;
    req.method = in.method;
    req.path = in.path;
    req.raw_path = in.target.substr(0, in.target.find('?'));
    for (const auto& [k, v] : in.headers) {
        std::string key = k;
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        req.headers.emplace(key, v);
    }
    for (const auto& [k, v] : in.params) req.query_params.emplace(k, v);
    req.remote_addr = in.remote_addr;
    req.host = in.get_header_value("Host");
    return req;
}

void to_httplib(const Response& res, const std::string& method, httplib::Response& out) {
    out.status = res.status;
    for (const auto& [k, v] : res.headers) out.headers.emplace(k, v);
    if (method == "HEAD") {
        out.set_header("Content-Type", res.content_type);
        return;
    }
    out.set_content(res.body, res.content_type);
}

}  // namespace

Application::Application(AppSettings settings)
    : settings_(std::move(settings)),
      codec_(settings_.secret_key, settings_.session_lifetime),
      templates_(std::make_unique<Templates>()) {}

Application::~Application() { stop(); }

int Application::bind(const std::string& host, int port) {
    std::unique_ptr<httplib::Server> server;
    if (!settings_.tls_cert_file.empty() || !settings_.tls_key_file.empty()) {
        auto tls = std::make_unique<httplib::SSLServer>(settings_.tls_cert_file.c_str(),
                                                        settings_.tls_key_file.c_str());
        if (!tls->is_valid()) {
            throw std::runtime_error("No se pudo cargar el certificado TLS (" + settings_.tls_cert_file +
                                     ") o su clave privada (" + settings_.tls_key_file + ")");
        }
        server = std::move(tls);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    server_ = std::make_unique<Server>(std::move(server));
    auto& http = server_->http;
    Server* srv = server_.get();

    http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    http.set_tcp_nodelay(true);
    http.set_keep_alive_timeout(5);
    http.set_keep_alive_max_count(1000);
    http.set_read_timeout(30, 0);
    http.set_write_timeout(30, 0);
    http.set_payload_max_length(static_cast<std::size_t>(settings_.max_content_length));
    http.set_socket_options([srv](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        srv->socket_fd = sock;
    });
    // Bodies the server refuses before routing (413 above the limit) get our own page.
    http.set_error_handler([this](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        const Response page = error_response(res.status);
        res.set_content(page.body, page.content_type);
    });

    auto plain = [this](const httplib::Request& in, httplib::Response& out) {
        Request req = from_httplib(in);
        const Response res = dispatch(req);
        to_httplib(res, in.method, out);
    };
    auto with_body = [this](const httplib::Request& in, httplib::Response& out,
                            const httplib::ContentReader& reader) {
        Request req = from_httplib(in);
        // The library checks Content-Length against the limit, but not chunked bodies.
        const std::size_t limit = static_cast<std::size_t>(settings_.max_content_length);
        std::size_t received = 0;
        bool too_large = false;
        auto count = [&](std::size_t len) {
            received += len;
            too_large = received > limit;
            return !too_large;
        };
        bool read_ok = true;
        if (in.is_multipart_form_data()) {
            std::vector<UploadedFile> parts;
            read_ok = reader(
                [&](const httplib::MultipartFormData& f) {
                    parts.push_back({f.name, f.filename, f.content_type, ""});
                    return true;
                },
                [&](const char* data, std::size_t len) {
                    if (!count(len)) return false;
                    parts.back().content.append(data, len);
                    return true;
                });
            for (auto& p : parts) {
                // Text fields of a multipart form carry no file name.
                if (p.filename.empty() && p.content_type.empty()) {
                    req.form_params.emplace(p.field, std::move(p.content));
                } else {
                    req.files.push_back(std::move(p));
                }
            }
        } else {
            read_ok = reader([&](const char* data, std::size_t len) {
                if (!count(len)) return false;
                req.body.append(data, len);
                return true;
            });
            const std::string type = in.get_header_value("Content-Type");
            if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
                httplib::Params form;
                httplib::detail::parse_query_text(req.body, form);
                for (auto& [k, v] : form) req.form_params.emplace(k, v);
            }
        }
        if (!read_ok) {
            // Over the limit (counted by us or by the library), or a body that could not be read.
            std::size_t declared = 0;
            try {
                declared = std::stoull("0" + in.get_header_value("Content-Length"));
            } catch (const std::exception&) {
            }
            const Response page = error_response(too_large || declared > limit ? 413 : 400);
            out.set_header("Connection", "close");
            to_httplib(page, in.method, out);
            return;
        }
        const Response res = dispatch(req);
        to_httplib(res, in.method, out);
    };
    http.Get(".*", plain);
    http.Options(".*", plain);
    http.Post(".*", with_body);
    http.Put(".*", with_body);
    http.Patch(".*", with_body);
    http.Delete(".*", with_body);

    int bound = -1;
    if (port == 0) {
        bound = http.bind_to_any_port(host);
    } else if (http.bind_to_port(host, port)) {
        bound = port;
    }
    if (bound > 0 && server_->socket_fd >= 0) {
        // The library listens with a backlog of 5; many screens and tabs connect at once.
        ::listen(server_->socket_fd, 128);
    }
    return bound;
}

bool Application::serve() {
    if (!server_ || server_->stop_requested) return false;
    return server_->http.listen_after_bind();
}

void Application::stop() {
    if (!server_) return;
    // A stop that comes before the accept loop started would otherwise be lost: with the
    // listening socket shut down, the loop ends at its first wait. Shut down before the library
    // closes the descriptor, whose number could be reused afterwards.
    if (!server_->stop_requested.exchange(true) && server_->socket_fd >= 0) {
        ::shutdown(server_->socket_fd, SHUT_RDWR);
    }
    server_->http.stop();
}

bool Application::running() const { return server_ && server_->http.is_running(); }

}  // namespace ostrevia::web
