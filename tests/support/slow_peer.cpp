#include "support/slow_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace ostrevia::testing {

namespace {

constexpr int kReceiveBuffer = 16 * 1024;

// Waits at most `ms` for `fd` to be readable; false on time-out.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

} // namespace

SlowPeer::SlowPeer(Pace pace) : pace_(pace) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen, so that accepted connections start with it (and a small window).
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0) {
        ::close(listener_);
        throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

SlowPeer::~SlowPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

std::vector<std::size_t> SlowPeer::received() const {
    const std::lock_guard lock(mutex_);
    return received_;
}

void SlowPeer::serve() {
    while (!stop_) {
        if (!readable(listener_, 50))
            continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        handle(fd);
        ::close(fd);
    }
}

void SlowPeer::handle(int fd) {
    std::size_t index;
    {
        const std::lock_guard lock(mutex_);
        received_.push_back(0);
        index = received_.size() - 1;
    }
    // The head, a byte at a time up to the blank line (it is small).
    std::string head;
    char c;
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
        if (stop_ || !readable(fd, 100))
            continue;
        if (::read(fd, &c, 1) != 1)
            return;
        head += c;
    }
    std::size_t length = 0;
    for (std::size_t at = 0; (at = head.find('\n', at)) != std::string::npos; ++at) {
        const std::string line = head.substr(at + 1, head.find('\r', at + 1) - at - 1);
        if (strncasecmp(line.c_str(), "content-length:", 15) == 0)
            length = std::stoull(line.substr(15));
    }
    std::vector<char> buffer(pace_.chunk);
    std::size_t got = 0;
    while (got < length && !stop_) {
        if (pace_.stall_after != 0 && got >= pace_.stall_after) {
            // Reads nothing more until the sender gives up and closes, or the test ends.
            pollfd p{fd, POLLRDHUP, 0};
            ::poll(&p, 1, 100);
            if (p.revents & (POLLRDHUP | POLLHUP | POLLERR))
                return;
            continue;
        }
        if (!readable(fd, 100))
            continue;
        const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), length - got));
        if (n <= 0)
            return;
        got += static_cast<std::size_t>(n);
        {
            const std::lock_guard lock(mutex_);
            received_[index] = got;
        }
        std::this_thread::sleep_for(pace_.tick);
    }
    if (got < length)
        return;
    const std::string body = R"({"success": true})";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (::write(fd, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()))
        answered_ = true;
}

} // namespace ostrevia::testing
