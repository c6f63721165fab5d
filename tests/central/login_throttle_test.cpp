// Slowing of failed sign-ins: per account and address, bounded, and seen through the API.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "central_support.hpp"
#include "util/login_throttle.hpp"

namespace ostrevia::testing {
namespace {

using util::LoginThrottle;

TEST(LoginThrottleTest, WaitsGrowWithinTheCeiling) {
    // The account-wide count is the next test's: here it stays out of the way.
    LoginThrottle t({.free_failures = 2,
                     .first_wait = 1,
                     .max_wait = 8,
                     .forget_after = 900,
                     .max_entries = 100,
                     .account_free_failures = 100});
    // failures so far -> wait right after the last one
    const std::vector<std::pair<int, std::int64_t>> expected = {{1, 0}, {2, 0}, {3, 1}, {4, 2},
                                                                {5, 4}, {6, 8}, {7, 8}, {12, 8}};
    int failures = 0;
    for (const auto &[n, wait] : expected) {
        while (failures < n) {
            t.failed("a@x.test", "10.0.0.1", 1000);
            ++failures;
        }
        EXPECT_EQ(t.wait_for("a@x.test", "10.0.0.1", 1000), wait) << n << " fallos";
    }
    // Others are untouched: the same account elsewhere, another account here.
    EXPECT_EQ(t.wait_for("a@x.test", "10.0.0.2", 1000), 0);
    EXPECT_EQ(t.wait_for("b@x.test", "10.0.0.1", 1000), 0);
    EXPECT_EQ(t.wait_for("a@x.test", "10.0.0.1", 1005), 3);
    EXPECT_EQ(t.wait_for("a@x.test", "10.0.0.1", 1008), 0);
    t.succeeded("a@x.test", "10.0.0.1", 1009);
    t.failed("a@x.test", "10.0.0.1", 1010);
    EXPECT_EQ(t.wait_for("a@x.test", "10.0.0.1", 1010), 0);
}

TEST(LoginThrottleTest, OldEntriesAreForgottenAndMemoryIsBounded) {
    LoginThrottle t(
        {.free_failures = 0, .first_wait = 5, .max_wait = 5, .forget_after = 60, .max_entries = 3});
    t.failed("a", "1", 100);
    EXPECT_EQ(t.wait_for("a", "1", 159), 0); // the wait is over long before it is forgotten
    t.failed("a", "1", 159);
    EXPECT_EQ(t.wait_for("a", "1", 160), 4);
    t.failed("a", "1", 300); // more than a minute idle: counting starts again
    EXPECT_EQ(t.wait_for("a", "1", 300), 5);
    for (int i = 0; i < 3; ++i)
        t.failed("k" + std::to_string(i), "1", 301 + i);
    // Full: the oldest entry ("a") made room for the newest.
    EXPECT_EQ(t.wait_for("a", "1", 304), 0);
    EXPECT_EQ(t.wait_for("k2", "1", 304), 4);
}

// Guesses spread over many addresses are slowed per account; an address that signed in
// successfully lately keeps working, so nobody can lock the owner out.
TEST(LoginThrottleTest, AccountWideFailuresSlowEveryAddressButAKnownOne) {
    LoginThrottle t({.free_failures = 3,
                     .first_wait = 1,
                     .max_wait = 30,
                     .forget_after = 900,
                     .max_entries = 1000,
                     .account_free_failures = 5,
                     .trusted_for = 3600});
    t.succeeded("a@x.test", "10.0.0.1", 100);
    for (int i = 0; i < 5; ++i)
        t.failed("a@x.test", "203.0.113." + std::to_string(i), 200);
    EXPECT_EQ(t.wait_for("a@x.test", "198.51.100.1", 200), 0); // five failures are free
    const std::vector<std::pair<int, std::int64_t>> expected = {
        {6, 1}, {7, 2}, {8, 4}, {12, 30}, {20, 30}};
    int failures = 5;
    for (const auto &[n, wait] : expected) {
        while (failures < n)
            t.failed("a@x.test", "203.0.113." + std::to_string(failures++), 200);
        EXPECT_EQ(t.wait_for("a@x.test", "198.51.100.1", 200), wait) << n << " fallos";
        EXPECT_EQ(t.wait_for("a@x.test", "10.0.0.1", 200), 0)
            << "la dirección conocida sigue entrando";
        EXPECT_EQ(t.wait_for("b@x.test", "198.51.100.1", 200), 0) << "otra cuenta no se frena";
    }
    // The exemption lasts as long as it was given for (an hour here).
    for (int i = 0; i < 6; ++i)
        t.failed("a@x.test", "192.0.2." + std::to_string(i), 3800);
    EXPECT_EQ(t.wait_for("a@x.test", "10.0.0.1", 3800), 1);
}

// An attempt is reserved before its password is checked: while it is in flight, another attempt
// of the account (from an unknown address) or of the same account and address is refused, and
// the failure it reports is counted before the next one may begin.
TEST(LoginThrottleTest, OneAttemptOfAnAccountInFlight) {
    LoginThrottle t({.free_failures = 0,
                     .first_wait = 30,
                     .max_wait = 30,
                     .forget_after = 900,
                     .max_entries = 100,
                     .account_free_failures = 100,
                     .trusted_for = 3600});
    t.succeeded("a@x.test", "10.0.0.1", 10); // the owner's known address
    {
        auto first = t.begin("a@x.test", "203.0.113.1", 100);
        ASSERT_TRUE(first.reserved());
        for (const char *other : {"203.0.113.1", "203.0.113.2"}) {
            const auto refused = t.begin("a@x.test", other, 100);
            EXPECT_FALSE(refused.reserved()) << other;
            EXPECT_TRUE(refused.busy()) << other;
            EXPECT_EQ(refused.wait(), 0) << other;
        }
        // Another account, and the owner's known address, are not held up.
        EXPECT_TRUE(t.begin("b@x.test", "203.0.113.1", 100).reserved());
        EXPECT_TRUE(t.begin("a@x.test", "10.0.0.1", 100).reserved());
        first.failed(100);
        const auto after = t.begin("a@x.test", "203.0.113.1", 100);
        EXPECT_FALSE(after.reserved());
        EXPECT_FALSE(after.busy());
        EXPECT_EQ(after.wait(), 30);
    }
    // An attempt dropped without an outcome (an error on the way) frees its place uncounted.
    {
        auto dropped = t.begin("c@x.test", "203.0.113.1", 100);
        ASSERT_TRUE(dropped.reserved());
    }
    EXPECT_TRUE(t.begin("c@x.test", "203.0.113.1", 100).reserved());
    EXPECT_EQ(t.wait_for("c@x.test", "203.0.113.1", 100), 0);
}

// Many wrong passwords at once for one account, at a 30-second wait after each failure: only one
// of them is checked; the others are refused with 429 before any password work.
TEST(LoginThrottleApiTest, SimultaneousGuessesAreCheckedOneAtATime) {
    // Forty connections at once from one address: allowed to hold them all.
    CentralFixture f({{"CENTRAL_MAX_CONNECTIONS_PER_ADDRESS", "100"}}, {.free_failures = 0,
                                                                        .first_wait = 30,
                                                                        .max_wait = 30,
                                                                        .forget_after = 900,
                                                                        .max_entries = 1000});
    f.clinic("c", "C");
    f.account("m@c.test", "clave-segura-1", "medico", "c");
    std::atomic<int> checked{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 40; ++i) {
        threads.emplace_back([&] {
            const auto r = f.call(
                "POST", "/api/auth/login",
                json{{"email", "m@c.test"}, {"password", "adivinanza-1"}, {"hardware_id", "h"}});
            (r.status == 401 ? checked : r.status == 429 ? refused : other)++;
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(checked.load(), 1);
    EXPECT_EQ(refused.load(), 39);
    EXPECT_EQ(other.load(), 0);
}

// Through the API: the slowing answers at once with 429 and a Spanish message, counts the
// address the connection came from unless the operator trusts a proxy, and lifts with time.
TEST(LoginThrottleApiTest, SlowsOneAccountFromOneAddress) {
    for (const bool trust_proxy : {false, true}) {
        CentralFixture f({{"CENTRAL_TRUST_PROXY", trust_proxy ? "1" : "0"}}, {.free_failures = 2,
                                                                              .first_wait = 2,
                                                                              .max_wait = 10,
                                                                              .forget_after = 900,
                                                                              .max_entries = 1000});
        f.clinic("c", "C");
        f.account("m@c.test", "clave-segura-1", "medico", "c");
        auto attempt = [&](const std::string &password, const std::string &forwarded) {
            std::vector<std::pair<std::string, std::string>> headers;
            if (!forwarded.empty())
                headers.emplace_back("X-Forwarded-For", forwarded);
            return f.call("POST", "/api/auth/login",
                          json{{"email", "m@c.test"}, {"password", password}, {"hardware_id", "h"}},
                          "", headers);
        };
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(attempt("mala-clave-1", "203.0.113.7").status, 401);
        auto r = attempt("clave-segura-1", "203.0.113.7");
        EXPECT_EQ(r.status, 429) << "even the right password waits";
        EXPECT_EQ(r.body["message"],
                  "Demasiados intentos fallidos. Esperá 2 segundos antes de volver a intentar.");
        // Another address: a different key only when the proxy's header is trusted.
        EXPECT_EQ(attempt("clave-segura-1", "198.51.100.9").status, trust_proxy ? 200 : 429)
            << trust_proxy;
        f.advance(2);
        EXPECT_EQ(attempt("clave-segura-1", "203.0.113.7").status, 200);
    }
}

TEST(LoginThrottleApiTest, GuessesFromManyAddressesSlowTheAccountButNotItsOwner) {
    CentralFixture f({{"CENTRAL_TRUST_PROXY", "1"}}, {.free_failures = 3,
                                                      .first_wait = 2,
                                                      .max_wait = 30,
                                                      .forget_after = 900,
                                                      .max_entries = 1000,
                                                      .account_free_failures = 4});
    f.clinic("c", "C");
    f.account("m@c.test", "clave-segura-1", "medico", "c");
    auto attempt = [&](const std::string &password, const std::string &from) {
        return f.call("POST", "/api/auth/login",
                      json{{"email", "m@c.test"}, {"password", password}, {"hardware_id", "h"}}, "",
                      {{"X-Forwarded-For", from}});
    };
    ASSERT_EQ(attempt("clave-segura-1", "192.0.2.10").status, 200); // the owner's own address
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(attempt("adivinanza", "203.0.113." + std::to_string(i)).status, 401);
    const auto slowed = attempt("clave-segura-1", "198.51.100.9");
    EXPECT_EQ(slowed.status, 429);
    EXPECT_EQ(slowed.body["message"],
              "Demasiados intentos fallidos. Esperá 2 segundos antes de volver a intentar.");
    EXPECT_EQ(attempt("clave-segura-1", "192.0.2.10").status, 200);
}

// A registered clinic server relays every sign-in of its clinic, naming each client's address.
// Clinic "c" with a doctor, a secretary and an administrator, and the registered server "srv".
class RelayedSignInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        f_.clinic("c", "C");
        for (const auto &[email, role] :
             {std::pair{"m@c.test", "medico"}, {"s@c.test", "secretaria"}, {"a@c.test", "admin"}})
            f_.account(email, kRight, role, "c");
        const auto alta = f_.service().alta_servidor("c", "srv", "Servidor del consultorio");
        ASSERT_TRUE(alta.ok) << alta.message;
        secret_ = *alta.value;
    }
    // A sign-in that names `client` as the client's address, from `installation` proving itself
    // with `secret` (none: a caller that is no server); by default the server "srv".
    ApiAnswer relayed(const std::string &email, const std::string &password,
                      const std::string &client, const std::string &installation,
                      const std::optional<std::string> &secret) {
        json body = {{"email", email},
                     {"password", password},
                     {"hardware_id", "ostrevia-desktop"},
                     {"installation_id", installation}};
        if (secret)
            body["servidor_secreto"] = *secret;
        return f_.call("POST", "/api/auth/login", body, "", {{"X-Ostrevia-Cliente", client}});
    }
    ApiAnswer relayed(const std::string &email, const std::string &password,
                      const std::string &client) {
        return relayed(email, password, client, "srv", secret_);
    }
    static constexpr const char *kRight = "clave-segura-1";
    CentralFixture f_;
    std::string secret_;
};

// A stranger retrying wrong passwords each time the wait ends, from another client of the same
// clinic server, never keeps the doctor out: the doctor's own address signed in before.
TEST_F(RelayedSignInTest, StrangerRetryingDoesNotLockTheDoctorOut) {
    ASSERT_EQ(relayed("m@c.test", kRight, "192.168.0.20").status, 200);
    int accepted = 0;
    for (int round = 0; round < 6; ++round) {
        ApiAnswer r;
        do {
            r = relayed("m@c.test", "adivinanza-1", "192.168.0.66");
        } while (r.status == 401);
        ASSERT_EQ(r.status, 429) << r.body.dump();
        // The stranger's own address waits, whatever the password.
        EXPECT_EQ(relayed("m@c.test", kRight, "192.168.0.66").status, 429);
        accepted += relayed("m@c.test", kRight, "192.168.0.20").status == 200;
        // The stranger comes back as soon as the wait is over.
        std::smatch m;
        const std::string message = r.body.value("message", "");
        ASSERT_TRUE(std::regex_search(message, m, std::regex("Esperá (\\d+) segundos"))) << message;
        f_.advance(std::stoi(m.str(1)));
    }
    EXPECT_EQ(accepted, 6);
}

// Seventy wrong sign-ins relayed for seven clients use up no ceiling of the others: the secretary
// and the administrator sign in from their own addresses.
TEST_F(RelayedSignInTest, ManyClientsOfOneServerDoNotExhaustTheCeiling) {
    for (int client = 0; client < 7; ++client) {
        for (int i = 0; i < 10; ++i) {
            const std::string email = "nadie" + std::to_string(client * 10 + i) + "@c.test";
            EXPECT_EQ(relayed(email, "adivinanza-1", "10.1.1." + std::to_string(client)).status,
                      401);
        }
    }
    EXPECT_EQ(relayed("s@c.test", kRight, "10.1.2.1").status, 200);
    EXPECT_EQ(relayed("a@c.test", kRight, "10.1.2.2").status, 200);
}

// The named address counts only for a registered, live server that proves itself: anyone else's
// header is ignored and the connection's address is counted. Four wrong passwords under one
// address make the fifth attempt wait; under four client addresses they do not.
TEST_F(RelayedSignInTest, OnlyARegisteredServerNamesTheClient) {
    const auto otro = f_.service().alta_servidor("c", "otro", "Servidor anterior");
    ASSERT_TRUE(otro.ok);
    ASSERT_TRUE(f_.service().baja_servidor("c", "otro").ok);
    struct Case {
        const char *what;
        std::string installation;
        std::optional<std::string> secret;
        const char *client; // the four wrong attempts name client + 1..4, the right one + 5
        bool named;
    };
    const std::vector<Case> cases = {
        {"sin secreto", "srv", std::nullopt, "10.9.0.", false},
        {"secreto equivocado", "srv", std::string(64, 'a'), "10.9.1.", false},
        {"secreto de otra instalación", "otro", secret_, "10.9.2.", false},
        {"servidor revocado", "otro", *otro.value, "10.9.3.", false},
        {"lo nombrado no es una dirección", "srv", secret_, "cliente-", false},
        {"servidor registrado", "srv", secret_, "10.9.4.", true},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string email = "m" + std::to_string(++n) + "@c.test";
        f_.account(email, kRight, "medico", "c");
        for (int i = 1; i <= 4; ++i) {
            EXPECT_EQ(relayed(email, "adivinanza-1", c.client + std::to_string(i), c.installation,
                              c.secret)
                          .status,
                      401)
                << c.what;
        }
        EXPECT_EQ(
            relayed(email, kRight, c.client + std::string("5"), c.installation, c.secret).status,
            c.named ? 200 : 429)
            << c.what;
    }
}

} // namespace
} // namespace ostrevia::testing
