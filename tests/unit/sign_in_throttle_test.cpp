// The sign-in page's own slowing: which answers of the central server count, and the Spanish
// refusal while an account or an address waits.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/sign_in_throttle.hpp"

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;

// One failure makes the address wait half a minute; one success makes it known to the account.
util::LoginThrottle strict() {
    return util::LoginThrottle({.free_failures = 0,
                                .first_wait = 30,
                                .max_wait = 30,
                                .forget_after = 900,
                                .max_entries = 100,
                                .account_free_failures = 0,
                                .trusted_for = 3600});
}

TEST(SignInThrottle, CountsRefusedPasswordsAndCodesOnly) {
    enum class Outcome { success, failure, none };
    struct Case {
        const char *what;
        int status;
        json reply;
        bool code_step;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {"sesión iniciada", 200, {{"success", true}}, false, Outcome::success},
        {"sesión iniciada con el código", 200, {{"success", true}}, true, Outcome::success},
        {"contraseña incorrecta", 401, {{"success", false}}, false, Outcome::failure},
        {"contraseña correcta, falta el código",
         401,
         {{"success", false}, {"requiere_codigo", true}, {"desafio", "d"}},
         false,
         Outcome::none},
        {"código incorrecto",
         401,
         {{"success", false}, {"requiere_codigo", true}},
         true,
         Outcome::failure},
        {"verificación vencida", 401, {{"success", false}}, true, Outcome::none},
        {"el servidor central hace esperar", 429, {{"success", false}}, false, Outcome::none},
        {"error del servidor central", 500, json(), false, Outcome::none},
        {"200 sin éxito", 200, {{"success", "true"}}, false, Outcome::none},
    };
    for (const auto &c : cases) {
        auto throttle = strict();
        {
            auto attempt = sign_in_throttle::begin(throttle, "Ana@X.test ", "10.0.0.1");
            ASSERT_TRUE(std::holds_alternative<util::LoginThrottle::Attempt>(attempt)) << c.what;
            sign_in_throttle::count(std::get<util::LoginThrottle::Attempt>(attempt), c.status,
                                    c.reply, c.code_step);
        }
        const auto now = sign_in_throttle::now();
        // A failure slows the address; a success makes it known, so that another address's
        // failure does not slow it.
        const bool slowed = throttle.wait_for("ana@x.test", "10.0.0.1", now) > 0;
        throttle.failed("ana@x.test", "10.0.0.2", now);
        const bool known = throttle.wait_for("ana@x.test", "10.0.0.1", now) == 0;
        EXPECT_EQ(slowed, c.expected == Outcome::failure) << c.what;
        EXPECT_EQ(known, c.expected == Outcome::success) << c.what;
    }
}

TEST(SignInThrottle, RefusesInSpanishWhileTheAccountWaits) {
    auto throttle = strict();
    throttle.failed("ana@x.test", "10.0.0.1", sign_in_throttle::now());
    const auto refused = sign_in_throttle::begin(throttle, "ANA@x.test", "10.0.0.1");
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_EQ(std::get<std::string>(refused),
              "Demasiados intentos fallidos. Espere 30 segundos antes de volver a intentar.");
    // Another address waits too: the account itself is slowed.
    EXPECT_TRUE(std::holds_alternative<std::string>(
        sign_in_throttle::begin(throttle, "ana@x.test", "10.0.0.9")));
    // While one attempt of an account is checked, another address's attempt is refused at once.
    auto other = strict();
    auto first = sign_in_throttle::begin(other, "luis@x.test", "10.0.0.1");
    ASSERT_TRUE(std::holds_alternative<util::LoginThrottle::Attempt>(first));
    const auto busy = sign_in_throttle::begin(other, "luis@x.test", "10.0.0.2");
    ASSERT_TRUE(std::holds_alternative<std::string>(busy));
    EXPECT_EQ(std::get<std::string>(busy),
              "Hay otro intento de inicio de sesión en curso para esta cuenta. Espere unos "
              "segundos y vuelva a intentar.");
}

} // namespace
} // namespace ostrevia
