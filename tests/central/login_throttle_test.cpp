// Slowing of failed sign-ins: per account and address, bounded, and seen through the API.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "central/login_throttle.hpp"
#include "central_support.hpp"

namespace ostrevia::testing {
namespace {

using central::LoginThrottle;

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

} // namespace
} // namespace ostrevia::testing
