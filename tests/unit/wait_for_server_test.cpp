#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "util/wait_for_server.hpp"

namespace ostrevia {
namespace {

using std::chrono::milliseconds;

// A TCP socket bound to a free port of 127.0.0.1 but not listening yet: connections to the port
// are refused until listen() is called, and no other program can take the port meanwhile.
class ReservedPort {
  public:
    ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return;
        socklen_t len = sizeof addr;
        if (::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~ReservedPort() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ReservedPort(const ReservedPort &) = delete;
    ReservedPort &operator=(const ReservedPort &) = delete;
    int fd() const { return fd_; }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

TEST(WaitForServer, FindsAServerThatStartsListeningLateAndClosesItsConnectionAtOnce) {
    ReservedPort reserved;
    ASSERT_GT(reserved.port(), 0);
    ASSERT_FALSE(util::try_connect("127.0.0.1", reserved.port(), milliseconds(200)));

    std::thread late([&] {
        std::this_thread::sleep_for(milliseconds(300));
        ::listen(reserved.fd(), 8);
    });
    const bool found = util::wait_for_server("127.0.0.1", reserved.port(), milliseconds(10000),
                                             milliseconds(500), milliseconds(20));
    late.join();
    ASSERT_TRUE(found);

    // The successful attempt is queued on the listener already closed by the waiter: reading
    // from it gives end of file at once, not a connection left open.
    const int conn = ::accept(reserved.fd(), nullptr, nullptr);
    ASSERT_GE(conn, 0);
    // A connection left open would block the read: give up after a while instead of hanging.
    const timeval guard{10, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    char byte = 0;
    EXPECT_EQ(::recv(conn, &byte, 1, 0), 0);
    ::close(conn);
}

TEST(WaitForServer, GivesUpWhenNobodyListensWithinTheLimit) {
    ReservedPort reserved;
    ASSERT_GT(reserved.port(), 0);
    EXPECT_FALSE(util::wait_for_server("127.0.0.1", reserved.port(), milliseconds(300),
                                       milliseconds(100), milliseconds(20)));
}

TEST(WaitForServer, APortOutOfRangeIsAFailedAttemptNotAnError) {
    const struct {
        const char *host;
        int port;
    } cases[] = {{"127.0.0.1", 0}, {"127.0.0.1", -1}, {"127.0.0.1", 70000}};
    for (const auto &c : cases) {
        EXPECT_FALSE(util::try_connect(c.host, c.port, milliseconds(100)))
            << c.host << ":" << c.port;
    }
}

} // namespace
} // namespace ostrevia
