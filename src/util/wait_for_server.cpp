/*
 * Tests whether a TCP port accepts connections, once or repeatedly. An attempt resolves the host
 * and tries each address in turn with a non-blocking connect, all under one deadline; the waiting
 * loop repeats such attempts.
 */
#include "util/wait_for_server.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "util/owned_fd.hpp"

namespace ostrevia::util {

namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo *p) const { freeaddrinfo(p); }
};

// Non-blocking connect, then poll for writability until the deadline.
bool connect_before(const addrinfo &ai, std::chrono::steady_clock::time_point deadline) {
    const OwnedFd s(
        ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
    if (s.fd() < 0)
        return false;
    if (::connect(s.fd(), ai.ai_addr, ai.ai_addrlen) == 0)
        return true;
    // EINPROGRESS means the connection is still being made; any other error is final for this
    // address.
    if (errno != EINPROGRESS)
        return false;
    for (;;) {
        // Worked out again on each pass, so a poll interrupted by a signal does not get its full
        // time back.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Also keeps a negative timeout from reaching poll, which would then wait without limit.
        if (left.count() <= 0)
            return false;
        pollfd p{s.fd(), POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        // A socket becomes writable when its connection fails too; SO_ERROR tells the two outcomes
        // apart.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return false;
        return err == 0;
    }
}

} // namespace

bool try_connect(const std::string &host, int port, std::chrono::milliseconds timeout) {
    if (port <= 0 || port > 65535)
        return false;
    // Shared by all addresses: with 500 ms, a first address that takes 400 leaves 100 for the
    // next. Name resolution uses up this time as well, but is not interrupted by it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    const std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
    for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        if (connect_before(*ai, deadline))
            return true;
    }
    return false;
}

bool wait_for_server(const std::string &host, int port, std::chrono::milliseconds limit,
                     std::chrono::milliseconds attempt_timeout, std::chrono::milliseconds pause) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
        if (try_connect(host, port, attempt_timeout))
            return true;
        // With a limit of 1000 ms, a pause of 300 and attempts that fail at once, tries start at
        // about 0, 300, 600 and 900 ms, and false comes at about 1200.
        std::this_thread::sleep_for(pause);
    }
    return false;
}

} // namespace ostrevia::util
