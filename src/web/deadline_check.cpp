#include "web/deadline_check.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "util/owned_fd.hpp"
#include "util/random.hpp"
#include "web/app.hpp"
#include "web/request_deadline.hpp"

namespace ostrevia::web {

namespace {

// The check's own connection gets this long to be answered (the server is in this process).
constexpr int kAnswerSeconds = 10;

// The port of one end of a TCP socket (`peer`: the other end), or -1.
int port_of(int socket, bool peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    auto *a = reinterpret_cast<sockaddr *>(&address);
    const int rc = peer ? ::getpeername(socket, a, &length) : ::getsockname(socket, a, &length);
    if (rc != 0 || address.sin_family != AF_INET)
        return -1;
    return ntohs(address.sin_port);
}

// The check's route: the port the client of this connection sent from, as seen through the
// socket the deadlines watch ("-" when they watch none).
Response watched_peer(Request &) {
    const int socket = RequestDeadlines::watched_socket();
    const int port = socket < 0 ? -1 : port_of(socket, true);
    Response r;
    r.content_type = "text/plain; charset=utf-8";
    r.body = port < 0 ? "-" : std::to_string(port);
    return r;
}

struct Exchange {
    int local_port = -1; // the port this side sent from
    std::string answer;  // the whole answer, up to the server's close
};

// One GET of "/" on 127.0.0.1:`port`; nothing when it could not be sent.
std::optional<Exchange> ask(int port) {
    const util::OwnedFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd() < 0)
        return std::nullopt;
    const timeval wait{kAnswerSeconds, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(s.fd(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return std::nullopt;
    Exchange exchange;
    exchange.local_port = port_of(s.fd(), false);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(s.fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(s.fd(), buffer, sizeof buffer, 0)) > 0)
        exchange.answer.append(buffer, static_cast<std::size_t>(n));
    return exchange;
}

// The body of a complete 200 answer, or nothing.
std::optional<std::string> body_of(const std::string &answer) {
    const auto end = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || end == std::string::npos)
        return std::nullopt;
    return answer.substr(end + 4);
}

// Serves on its own thread for as long as it lives.
class Serving {
  public:
    explicit Serving(Application &app) : app_(app), thread_([&app] { app.serve(); }) {}
    ~Serving() {
        app_.stop();
        thread_.join();
    }
    Serving(const Serving &) = delete;
    Serving &operator=(const Serving &) = delete;

  private:
    Application &app_;
    std::thread thread_;
};

const char *const kCannotCheck = "no se pudo comprobar el plazo de lectura de las solicitudes: ";

} // namespace

void check_request_deadlines() {
    AppSettings settings;
    settings.secret_key = util::to_hex(util::random_bytes(32)); // no session is ever made
    Application app(std::move(settings));
    app.group("comprobacion", "").route("/", {"GET"}, "conexion", watched_peer);
    const int port = app.bind("127.0.0.1", 0);
    if (port <= 0)
        throw std::runtime_error(std::string(kCannotCheck) + "no se pudo escuchar en 127.0.0.1");
    std::optional<Exchange> exchange;
    {
        const Serving serving(app);
        exchange = ask(port);
    }
    const std::optional<std::string> seen = exchange ? body_of(exchange->answer) : std::nullopt;
    if (!seen || exchange->local_port < 0) {
        throw std::runtime_error(std::string(kCannotCheck) +
                                 "la conexión de prueba a 127.0.0.1 no fue respondida");
    }
    if (*seen != std::to_string(exchange->local_port)) {
        throw std::runtime_error("el plazo de lectura de las solicitudes no se aplicaría: el "
                                 "servidor HTTP acepta las conexiones sin "
                                 "pasar por la función accept de este programa (¿programa enlazado "
                                 "de forma estática, u otra versión "
                                 "de cpp-httplib?), y un cliente lento podría ocupar a todos los "
                                 "trabajadores del servidor");
    }
}

} // namespace ostrevia::web
