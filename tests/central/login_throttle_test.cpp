// Slowing of failed sign-ins: per account and address, bounded, and seen through the API.

#include <gtest/gtest.h>

#include "central/login_throttle.hpp"
#include "central_support.hpp"

namespace ostrevia::testing {
namespace {

using central::LoginThrottle;

TEST(LoginThrottleTest, WaitsGrowWithinTheCeiling) {
    LoginThrottle t({.free_failures = 2, .first_wait = 1, .max_wait = 8, .forget_after = 900, .max_entries = 100});
    // failures so far -> wait right after the last one
    const std::vector<std::pair<int, std::int64_t>> expected = {{1, 0}, {2, 0}, {3, 1}, {4, 2}, {5, 4}, {6, 8}, {7, 8}, {12, 8}};
    int failures = 0;
    for (const auto& [n, wait] : expected) {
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
    t.succeeded("a@x.test", "10.0.0.1");
    t.failed("a@x.test", "10.0.0.1", 1010);
    EXPECT_EQ(t.wait_for("a@x.test", "10.0.0.1", 1010), 0);
}

TEST(LoginThrottleTest, OldEntriesAreForgottenAndMemoryIsBounded) {
    LoginThrottle t({.free_failures = 0, .first_wait = 5, .max_wait = 5, .forget_after = 60, .max_entries = 3});
    t.failed("a", "1", 100);
    EXPECT_EQ(t.wait_for("a", "1", 159), 0);  // the wait is over long before it is forgotten
    t.failed("a", "1", 159);
    EXPECT_EQ(t.wait_for("a", "1", 160), 4);
    t.failed("a", "1", 300);  // more than a minute idle: counting starts again
    EXPECT_EQ(t.wait_for("a", "1", 300), 5);
    for (int i = 0; i < 3; ++i) t.failed("k" + std::to_string(i), "1", 301 + i);
    // Full: the oldest entry ("a") made room for the newest.
    EXPECT_EQ(t.wait_for("a", "1", 304), 0);
    EXPECT_EQ(t.wait_for("k2", "1", 304), 4);
}

// Through the API: the slowing answers at once with 429 and a Spanish message, counts the
// address the connection came from unless the operator trusts a proxy, and lifts with time.
TEST(LoginThrottleApiTest, SlowsOneAccountFromOneAddress) {
    for (const bool trust_proxy : {false, true}) {
        CentralFixture f({{"CENTRAL_TRUST_PROXY", trust_proxy ? "1" : "0"}},
                         {.free_failures = 2, .first_wait = 2, .max_wait = 10, .forget_after = 900, .max_entries = 1000});
        f.clinic("c", "C");
        f.account("m@c.test", "clave-segura-1", "medico", "c");
        auto attempt = [&](const std::string& password, const std::string& forwarded) {
            std::vector<std::pair<std::string, std::string>> headers;
            if (!forwarded.empty()) headers.emplace_back("X-Forwarded-For", forwarded);
            return f.call("POST", "/api/auth/login",
                          json{{"email", "m@c.test"}, {"password", password}, {"hardware_id", "h"}}, "", headers);
        };
        for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt("mala-clave-1", "203.0.113.7").status, 401);
        auto r = attempt("clave-segura-1", "203.0.113.7");
        EXPECT_EQ(r.status, 429) << "even the right password waits";
        EXPECT_EQ(r.body["message"], "Demasiados intentos fallidos. Esperá 2 segundos antes de volver a intentar.");
        // Another address: a different key only when the proxy's header is trusted.
        EXPECT_EQ(attempt("clave-segura-1", "198.51.100.9").status, trust_proxy ? 200 : 429) << trust_proxy;
        f.advance(2);
        EXPECT_EQ(attempt("clave-segura-1", "203.0.113.7").status, 200);
    }
}

}  // namespace
}  // namespace ostrevia::testing
