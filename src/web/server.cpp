// The HTTP server side of Application: cpp-httplib, configured for many keep-alive connections
// (waiting-room screens hold one each), with our own routing behind catch-all handlers so that
// long urlencoded forms and multipart uploads are read as streams.

#include <httplib.h>
#include <sys/socket.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "util/text.hpp"
#include "web/app.hpp"
#include "web/compression.hpp"
#include "web/connection_limits.hpp"
#include "web/request_body.hpp"
#include "web/request_deadline.hpp"

namespace ostrevia::web {

struct Application::Server {
    // Declared first, so that they outlive the server's workers and its accepting thread.
    std::unique_ptr<RequestDeadlines> deadlines;
    ConnectionLimits limits;
    Refusals refusals;
    // The whole answer a connection over its address's bound gets, as it goes on the wire; empty
    // for HTTPS, whose refused connections are closed without one.
    std::string overflow_answer;
    std::unique_ptr<httplib::Server> owner;
    httplib::Server &http;
    Server(std::unique_ptr<httplib::Server> server, std::unique_ptr<RequestDeadlines> d,
           std::size_t per_address, std::vector<std::string> unbounded)
        : deadlines(std::move(d)), limits(per_address, std::move(unbounded)),
          owner(std::move(server)), http(*owner) {}
    int socket_fd = -1;
    std::atomic<bool> stop_requested{false};
};

namespace {

constexpr int kWorkerThreads = 192;
constexpr std::chrono::seconds kKeepAlive{5};

// The library's worker pool, with each connection's task run under its read deadline. A
// connection over its address's bound never reaches a worker: it is refused here, on the
// accepting thread, and its task (the library's serving of it) is dropped unrun.
class WatchedPool : public httplib::TaskQueue {
  public:
    WatchedPool(std::size_t threads, RequestDeadlines &deadlines, ConnectionLimits &limits,
                Refusals &refusals, const std::string &overflow_answer)
        : pool_(threads), deadlines_(deadlines), limits_(limits), refusals_(refusals),
          overflow_answer_(overflow_answer) {}
    // Called by the accepting thread right after it accepted the connection.
    void enqueue(std::function<void()> task) override {
        const int socket = RequestDeadlines::take_accepted_socket();
        if (socket < 0) {
            // Not noted by our accept (web/deadline_check reports that at start): served as the
            // library would, unbounded.
            pool_.enqueue(std::move(task));
            return;
        }
        auto admission =
            std::make_shared<ConnectionLimits::Admission>(limits_.admit(peer_address(socket)));
        if (!*admission) {
            refusals_.refuse(socket, overflow_answer_);
            return;
        }
        // The library closes the connection as its task ends; the count goes down then (or when
        // the task is dropped unrun, with the last copy of the admission).
        pool_.enqueue(deadlines_.watch(socket, [admission, task = std::move(task)] {
            task();
            admission->release();
        }));
    }
    void shutdown() override { pool_.shutdown(); }

  private:
    httplib::ThreadPool pool_;
    RequestDeadlines &deadlines_;
    ConnectionLimits &limits_;
    Refusals &refusals_;
    const std::string &overflow_answer_;
};

// An answer as it goes on the wire, for a connection that no worker serves.
std::string wire_answer(const Response &res, const std::string &reason) {
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason + "\r\n";
    for (const auto &[name, value] : res.headers)
        out += name + ": " + value + "\r\n";
    out += "Content-Type: " + res.content_type +
           "\r\nContent-Length: " + std::to_string(res.body.size()) +
           "\r\nConnection: close\r\n\r\n" + res.body;
    return out;
}

Request from_httplib(const httplib::Request &in) {
    Request req;
    req.method = in.method;
    req.path = in.path;
    req.raw_path = in.target.substr(0, in.target.find('?'));
    for (const auto &[k, v] : in.headers) {
        req.headers.emplace(util::to_lower(k), v);
    }
    for (const auto &[k, v] : in.params)
        req.query_params.emplace(k, v);
    req.remote_addr = in.remote_addr;
    req.host = in.get_header_value("Host");
    return req;
}

// The body goes out through a provider of known length, which the HTTP library sends as it is:
// compressed here with gzip when the client takes it and the answer is text worth compressing.
void set_body(httplib::Response &out, std::string body, const std::string &content_type,
              const std::string &accept_encoding) {
    if (body.empty()) {
        out.set_content(body, content_type);
        return;
    }
    if (compression::compressible(content_type)) {
        out.set_header("Vary", "Accept-Encoding");
        if (body.size() >= compression::kMinimumSize && !out.has_header("Content-Encoding") &&
            compression::accepts_gzip(accept_encoding)) {
            if (auto packed = compression::gzip(body)) {
                body = std::move(*packed);
                out.set_header("Content-Encoding", "gzip");
            }
        }
    }
    auto shared = std::make_shared<const std::string>(std::move(body));
    out.set_content_provider(
        shared->size(), content_type,
        [shared](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
            return sink.write(shared->data() + offset, length);
        });
}

void to_httplib(const Response &res, const httplib::Request &in, httplib::Response &out) {
    out.status = res.status;
    for (const auto &[k, v] : res.headers)
        out.headers.emplace(k, v);
    if (in.method == "HEAD") {
        out.set_header("Content-Type", res.content_type);
        return;
    }
    set_body(out, res.body, res.content_type, in.get_header_value("Accept-Encoding"));
}

// Only these methods carry a body here; the request of any other (GET, HEAD, OPTIONS) that
// declares one is refused unread.
bool takes_body(const std::string &method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool declares_body(const httplib::Request &in) {
    const std::string length = in.get_header_value("Content-Length");
    return (!length.empty() && length.find_first_not_of('0') != std::string::npos) ||
           in.has_header("Transfer-Encoding");
}

// Reads the body as it comes over the wire (see read_body), telling the connection's deadline how
// far it got.
BodyStatus read_request_body(const httplib::Request &in, const httplib::ContentReader &reader,
                             long long limit, const std::string &upload_folder, Request &req) {
    const std::string type = in.get_header_value("Content-Type");
    std::size_t received = 0;
    return read_body(
        type,
        [&](const BodyReceiver &receive) {
            // The library decides by the Content-Type whether to hand over a multipart body in
            // parsed parts; every body is read here as it comes, so the header is out of its
            // sight while reading.
            auto &headers = const_cast<httplib::Headers &>(in.headers);
            const bool hide = multipart_form(type);
            if (hide)
                headers.erase("Content-Type");
            const bool read_ok = reader([&](const char *data, std::size_t len) {
                received += len;
                RequestDeadlines::body_progress(received);
                return receive(data, len);
            });
            if (hide)
                headers.emplace("Content-Type", type);
            return read_ok;
        },
        limit, upload_folder, req);
}

// Sends an answer, which then has its time to reach the client.
void send(const Response &res, const httplib::Request &in, httplib::Response &out) {
    to_httplib(res, in, out);
    RequestDeadlines::answer_made(res.body.size());
}

// Sends an answer and ends the connection once it is out: the request's body was left unread (or
// read in part), so the connection cannot carry another request.
void send_and_close(const Response &res, const httplib::Request &in, httplib::Response &out) {
    out.set_header("Connection", "close");
    RequestDeadlines::close_after_answer();
    send(res, in, out);
}

} // namespace

Application::Application(AppSettings settings)
    : settings_(std::move(settings)), codec_(settings_.secret_key, settings_.session_lifetime),
      templates_(std::make_unique<Templates>()), static_versions_(make_static_versions()),
      router_(settings_.route_raw_path) {}

Application::~Application() {
    stop();
}

int Application::bind(const std::string &host, int port) {
    std::unique_ptr<httplib::Server> server;
    if (!settings_.tls_cert_file.empty() || !settings_.tls_key_file.empty()) {
        auto tls = std::make_unique<httplib::SSLServer>(settings_.tls_cert_file.c_str(),
                                                        settings_.tls_key_file.c_str());
        if (!tls->is_valid()) {
            throw std::runtime_error("No se pudo cargar el certificado TLS (" +
                                     settings_.tls_cert_file + ") o su clave privada (" +
                                     settings_.tls_key_file + ")");
        }
        server = std::move(tls);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    const bool https = dynamic_cast<httplib::SSLServer *>(server.get()) != nullptr;
    // Our own reverse proxy brings every client through its one address and bounds them itself;
    // it is bounded here only by the workers.
    std::vector<std::string> unbounded;
    if (settings_.trust_proxy_headers)
        unbounded = settings_.trusted_proxies;
    server_ = std::make_unique<Server>(
        std::move(server),
        std::make_unique<RequestDeadlines>(settings_.request_read_deadline, settings_.min_body_rate,
                                           kKeepAlive),
        settings_.connections_per_address, std::move(unbounded));
    if (!https) {
        // By the end of the read deadline the address's silent connections are cut off.
        Response page = error_response(503);
        page.add_header(
            "Retry-After",
            std::to_string(std::max<long long>(
                1,
                std::chrono::ceil<std::chrono::seconds>(settings_.request_read_deadline).count())));
        add_security_headers(Request{}, page);
        server_->overflow_answer = wire_answer(page, "Service Unavailable");
    }
    auto &http = server_->http;
    Server *srv = server_.get();

    http.new_task_queue = [srv] {
        return new WatchedPool(kWorkerThreads, *srv->deadlines, srv->limits, srv->refusals,
                               srv->overflow_answer);
    };
    http.set_tcp_nodelay(true);
    http.set_keep_alive_timeout(kKeepAlive.count());
    http.set_keep_alive_max_count(1000);
    http.set_read_timeout(30, 0);
    http.set_write_timeout(30, 0);
    // The library's own check of a declared length; each route's limit is checked before this.
    http.set_payload_max_length(
        static_cast<std::size_t>(router_.largest_body(settings_.max_content_length)));
    http.set_socket_options([srv](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // The listening socket stays ours: no program we start inherits it.
        ::fcntl(sock, F_SETFD, ::fcntl(sock, F_GETFD) | FD_CLOEXEC);
        srv->socket_fd = sock;
    });
    // A refusal that left its body unread ends its connection once the answer is out; the
    // library would otherwise read on, taking the body for the next request. The library calls
    // its logger right after it wrote an answer.
    http.set_logger([](const httplib::Request &, const httplib::Response &) {
        RequestDeadlines::answer_sent();
    });
    // Bodies the server refuses before routing (413 above the limit) get our own page.
    http.set_error_handler([this](const httplib::Request &in, httplib::Response &res) {
        if (!res.body.empty() || res.content_length_ > 0)
            return;
        const Response page = error_response(res.status);
        set_body(res, page.body, page.content_type, in.get_header_value("Accept-Encoding"));
    });

    // Runs once the headers are in, before the library reads anything more: a GET that declares a
    // body would have it read whole, or taken for the next request.
    http.set_pre_routing_handler([this](const httplib::Request &in, httplib::Response &out) {
        if (takes_body(in.method) || !declares_body(in))
            return httplib::Server::HandlerResponse::Unhandled;
        const Request req = from_httplib(in);
        Response page = error_response(400);
        add_security_headers(req, page);
        send_and_close(page, in, out);
        return httplib::Server::HandlerResponse::Handled;
    });
    auto plain = [this](const httplib::Request &in, httplib::Response &out) {
        RequestDeadlines::request_read();
        Request req = from_httplib(in);
        send(dispatch(req), in, out);
    };
    auto with_body = [this](const httplib::Request &in, httplib::Response &out,
                            const httplib::ContentReader &reader) {
        Request req = from_httplib(in);
        BodyPlan plan = plan_body(req);
        if (plan.refusal) {
            // The body stays unread.
            send_and_close(*plan.refusal, in, out);
            return;
        }
        RequestDeadlines::body_progress(0);
        const BodyStatus status =
            read_request_body(in, reader, plan.limit, settings_.upload_folder, req);
        if (status != BodyStatus::read) {
            // A client cut off at its deadline gets no answer: its connection is already shut.
            send_and_close(error_response(status == BodyStatus::too_large  ? 413
                                          : status == BodyStatus::unstored ? 500
                                                                           : 400),
                           in, out);
            return;
        }
        RequestDeadlines::request_read();
        send(dispatch(req), in, out);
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
    if (!server_ || server_->stop_requested)
        return false;
    return server_->http.listen_after_bind();
}

void Application::stop() {
    if (!server_)
        return;
    // A stop that comes before the accept loop started would otherwise be lost: with the
    // listening socket shut down, the loop ends at its first wait. Shut down before the library
    // closes the descriptor, whose number could be reused afterwards.
    if (!server_->stop_requested.exchange(true) && server_->socket_fd >= 0) {
        ::shutdown(server_->socket_fd, SHUT_RDWR);
    }
    server_->http.stop();
}

bool Application::running() const {
    return server_ && server_->http.is_running();
}

} // namespace ostrevia::web
