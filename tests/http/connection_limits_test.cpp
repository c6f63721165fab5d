// The connections one client address may hold open, on the real application: silent clients of
// one address hold at most their bound, the next connection is refused at once, and every other
// address is served as usual meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/app_fixture.hpp"

namespace ostrevia {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using Connections = std::vector<std::unique_ptr<RawConnection>>;

const std::string kHalfRequest = "GET /iniciosesion HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Lento: ";
const std::string kRequest = "GET /iniciosesion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kLastRequest =
    "GET /iniciosesion HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

class ConnectionLimitsTest : public testing::AppTest {
  protected:
    void SetUp() override { start({}); }

    // `count` connections from `from`, each with half a request's headers sent.
    Connections hold(const std::string &from, int count) {
        Connections out;
        for (int i = 0; i < count; ++i) {
            out.push_back(std::make_unique<RawConnection>(server().port(), from));
            out.back()->send(kHalfRequest);
        }
        return out;
    }

    // The status of one complete request from `from`, on a connection of its own.
    int status_from(const std::string &from) {
        RawConnection c(server().port(), from);
        c.send(kLastRequest);
        return RawConnection::status_of(c.read_all(10s));
    }

    // Expects the answer of a refused connection: 503 at once, in Spanish, with Retry-After,
    // and the connection closed.
    void expect_refused(RawConnection &c, const std::string &what) {
        std::string answer;
        ASSERT_TRUE(c.closed_within(3s, &answer)) << what;
        EXPECT_EQ(RawConnection::status_of(answer), 503) << what << "\n" << answer;
        EXPECT_NE(answer.find("\r\nRetry-After: "), std::string::npos) << answer;
        EXPECT_NE(answer.find("Hay demasiadas conexiones abiertas desde su dirección"),
                  std::string::npos)
            << answer;
    }

    // `count` connections from `from` open at once, all admitted: one more is refused while
    // none of them is. Tried again until `wait` passes, since a connection's place is given back
    // only once the server has seen it end; empty when they never were.
    Connections admitted_together(const std::string &from, int count, std::chrono::seconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            Connections open;
            for (int i = 0; i < count; ++i)
                open.push_back(std::make_unique<RawConnection>(server().port(), from));
            RawConnection over(server().port(), from);
            std::string answer;
            bool all_in =
                over.closed_within(3s, &answer) && RawConnection::status_of(answer) == 503;
            for (auto &c : open)
                all_in = all_in && !c->closed_within(20ms);
            if (all_in)
                return open;
            if (std::chrono::steady_clock::now() >= until)
                return {};
            std::this_thread::sleep_for(100ms);
        }
    }
};

// With the default bound of 32, 32 silent connections of 127.0.0.1 are held, the 33rd is refused
// at once, and 127.0.0.2 is answered while they hang; once they end, 127.0.0.1 is served again.
TEST_F(ConnectionLimitsTest, OneAddressHoldsItsBoundAndTheNextConnectionIsRefusedAtOnce) {
    Connections silent = hold("127.0.0.1", 32);
    RawConnection over(server().port());
    over.send(kHalfRequest);
    expect_refused(over, "la conexión 33");
    // Connections are accepted in order: had any of the first 32 been refused, its answer would
    // be in by now.
    for (std::size_t i = 0; i < silent.size(); ++i)
        EXPECT_FALSE(silent[i]->closed_within(20ms)) << "conexión " << i;

    EXPECT_EQ(status_from("127.0.0.2"), 200);
    EXPECT_EQ(status_from("127.0.0.1"), 503);
    // Refused connections count nothing: the address is still at its bound, not above it.
    silent.pop_back();
    EXPECT_EQ(admitted_together("127.0.0.1", 1, 10s).size(), 1u);
    silent.clear();
    EXPECT_EQ(admitted_together("127.0.0.1", 32, 10s).size(), 32u);
}

// Behind our reverse proxy every client comes from its address: that address is not bounded
// (while proxy headers are honoured), every other one is.
TEST_F(ConnectionLimitsTest, TheTrustedProxyIsNotBoundedWhileItsHeadersCount) {
    struct Case {
        const char *what;
        std::map<std::string, std::string> env;
        bool proxy_bounded;
    };
    const std::vector<Case> cases = {
        {"sin proxy", {{"MAX_CONNECTIONS_PER_ADDRESS", "4"}}, true},
        {"proxy en 127.0.0.1",
         {{"MAX_CONNECTIONS_PER_ADDRESS", "4"}, {"TRUSTED_PROXIES", "127.0.0.1"}},
         false},
    };
    for (const Case &c : cases) {
        restart(c.env);
        Connections through_proxy = hold("127.0.0.1", 10);
        Connections other = hold("127.0.0.3", 4);
        RawConnection other_over(server().port(), "127.0.0.3");
        expect_refused(other_over, c.what);
        std::size_t closed = 0;
        for (auto &conn : through_proxy)
            closed += conn->closed_within(20ms);
        EXPECT_EQ(closed, c.proxy_bounded ? 6u : 0u) << c.what;
        EXPECT_EQ(status_from("127.0.0.2"), 200) << c.what;
    }
}

// However a connection ends, its address's count goes down exactly once: after many rounds of
// every kind of end, the address still holds its whole bound at once.
TEST_F(ConnectionLimitsTest, EveryEndOfAConnectionGivesItsPlaceBackOnce) {
    restart({{"MAX_CONNECTIONS_PER_ADDRESS", "4"}, {"REQUEST_READ_DEADLINE", "1"}});
    struct Ending {
        const char *what;
        std::function<void(RawConnection &)> end;
    };
    const std::vector<Ending> endings = {
        {"answered, closed by the server",
         [](RawConnection &c) {
             c.send(kLastRequest);
             EXPECT_EQ(RawConnection::status_of(c.read_all(10s)), 200);
         }},
        {"two answers on one connection, closed by the client",
         [](RawConnection &c) {
             // One after the other: the HTTP library does not answer pipelined requests.
             for (int i = 0; i < 2; ++i) {
                 c.send(kRequest);
                 std::string answer;
                 const auto until = std::chrono::steady_clock::now() + 10s;
                 while (answer.find("</html>") == std::string::npos &&
                        std::chrono::steady_clock::now() < until)
                     c.closed_within(20ms, &answer);
                 EXPECT_EQ(RawConnection::status_of(answer), 200) << i;
             }
         }},
        {"closed before sending anything", [](RawConnection &) {}},
        {"closed in the middle of its headers", [](RawConnection &c) { c.send(kHalfRequest); }},
        {"a body left unread", [](RawConnection &c) {
             c.send("GET /iniciosesion HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhola!");
             EXPECT_EQ(RawConnection::status_of(c.read_all(10s)), 400);
         }}};
    for (int round = 0; round < 5; ++round) {
        for (const Ending &e : endings) {
            // The four places are all free again (a leak of one would keep this from ever
            // succeeding); the fifth connection is refused, and counted nowhere.
            Connections open = admitted_together("127.0.0.1", 4, 10s);
            ASSERT_EQ(open.size(), 4u) << e.what << ", vuelta " << round;
            for (auto &c : open)
                e.end(*c);
        }
    }
    // Silent connections cut off at the read deadline give their places back as well.
    Connections silent = admitted_together("127.0.0.1", 4, 10s);
    ASSERT_EQ(silent.size(), 4u);
    for (auto &c : silent) {
        c->send(kHalfRequest);
        EXPECT_TRUE(c->closed_within(10s));
    }
    EXPECT_EQ(admitted_together("127.0.0.1", 4, 10s).size(), 4u);
}

} // namespace
} // namespace ostrevia
