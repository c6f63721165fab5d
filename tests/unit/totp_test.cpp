// One-time codes of the second sign-in step, checked through liboath against the published
// RFC 6238 vectors, and the recovery codes.

#include <gtest/gtest.h>

#include <set>

#include "core/totp.hpp"

namespace ostrevia {
namespace {

// RFC 6238, appendix B: the ASCII secret "12345678901234567890" (here in base32), HMAC-SHA1,
// eight digits.
constexpr const char *kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// step is when divided by 30 and rounded down: 1111111109 gives 37037036 and 1111111111, two
// seconds later, gives 37037037. The code is text because a leading zero counts, as in 07081804.
struct Vector {
    std::int64_t when;
    const char *code;
    std::int64_t step;
};
// The last instant, 20000000000, does not fit in 32 bits, so a time cut to that width would give
// another step.
const Vector kVectors[] = {
    {59, "94287082", 1},
    {1111111109, "07081804", 37037036},
    {1111111111, "14050471", 37037037},
    {1234567890, "89005924", 41152263},
    {2000000000, "69279037", 66666666},
    {20000000000, "65353130", 666666666},
};

TEST(Totp, PublishedVectors) {
    for (const auto &v : kVectors) {
        EXPECT_EQ(totp::codigo(kRfcSecret, v.when, 8), v.code) << v.when;
        // verificar returns the step whose code matched, not a yes or no, so a caller can remember
        // it. std::nullopt as the fourth argument means that no step has been used yet.
        EXPECT_EQ(totp::verificar(kRfcSecret, v.code, v.when, std::nullopt, 8), v.step) << v.when;
        // The six-digit code is the same number's last six digits.
        EXPECT_EQ(totp::codigo(kRfcSecret, v.when), std::string(v.code).substr(2)) << v.when;
        EXPECT_EQ(totp::verificar(kRfcSecret, std::string(v.code).substr(2), v.when, std::nullopt),
                  v.step)
            << v.when;
    }
}

TEST(Totp, OneStepEitherSideIsAccepted) {
    const std::int64_t now = 1'700'000'010; // step 56666667, 10 s into it
    const std::int64_t step = now / 30;
    struct Case {
        std::int64_t code_time;
        std::optional<std::int64_t> accepted_step;
    };
    // The offsets are whole steps, so a code made 30 s away gives back its own neighbouring step,
    // not the current one. Two steps away, or 20 for the 600 s case, is refused.
    const Case cases[] = {
        {now, step},
        {now - 30, step - 1},
        {now + 30, step + 1},
        {now - 60, std::nullopt},
        {now + 60, std::nullopt},
        {now - 600, std::nullopt},
    };
    const std::string secret = totp::nuevo_secreto();
    for (const auto &c : cases) {
        const auto code = totp::codigo(secret, c.code_time);
        ASSERT_TRUE(code);
        EXPECT_EQ(totp::verificar(secret, *code, now, std::nullopt), c.accepted_step)
            << c.code_time - now;
    }
}

TEST(Totp, AUsedStepOrAnEarlierOneIsRefused) {
    const std::int64_t now = 1'700'000'010;
    const std::int64_t step = now / 30;
    const std::string secret = totp::nuevo_secreto();
    const auto current = totp::codigo(secret, now);
    const auto previous = totp::codigo(secret, now - 30);
    const auto next = totp::codigo(secret, now + 30);
    ASSERT_TRUE(current && previous && next);
    // The fourth argument is the last step already used, and a code must belong to a later one.
    // Once step is used, the next code still passes because it is both later and within one step
    // of now.
    EXPECT_EQ(totp::verificar(secret, *current, now, step - 1), step);
    EXPECT_EQ(totp::verificar(secret, *current, now, step), std::nullopt) << "replayed";
    EXPECT_EQ(totp::verificar(secret, *previous, now, step), std::nullopt) << "earlier";
    EXPECT_EQ(totp::verificar(secret, *next, now, step), step + 1);
}

TEST(Totp, MalformedCodesAndSecrets) {
    const std::string secret = totp::nuevo_secreto();
    const std::int64_t now = 1'700'000'010;
    const std::string good = *totp::codigo(secret, now);
    // Blanks the user may type are fine.
    EXPECT_TRUE(
        totp::verificar(secret, good.substr(0, 3) + " " + good.substr(3), now, std::nullopt));
    for (const std::string &bad : {std::string(""), good.substr(1), good + "0",
                                   std::string("12a456"), std::string("１２３４５６")}) {
        EXPECT_EQ(totp::verificar(secret, bad, now, std::nullopt), std::nullopt) << bad;
    }
    EXPECT_EQ(totp::codigo("no es base32!", now), std::nullopt);
    EXPECT_EQ(totp::verificar("no es base32!", good, now, std::nullopt), std::nullopt);
}

TEST(Totp, SecretsAddressAndRecoveryCodes) {
    const std::string secret = totp::nuevo_secreto();
    EXPECT_EQ(secret.size(), 32u); // 160 bits in base32
    EXPECT_NE(secret, totp::nuevo_secreto());
    EXPECT_EQ(totp::otpauth_uri("ana.perez@clinica.test", "ABC"),
              "otpauth://totp/Ostrevia:ana.perez@clinica.test?secret=ABC&issuer=Ostrevia");
    // A plus sign left as it is could be read as a space, so both are percent-encoded while the @
    // stays.
    EXPECT_EQ(totp::otpauth_uri("a+b c@x.test", "ABC"),
              "otpauth://totp/Ostrevia:a%2Bb%20c@x.test?secret=ABC&issuer=Ostrevia");

    const auto codes = totp::nuevos_codigos_recuperacion();
    ASSERT_EQ(codes.size(), 10u);
    std::set<std::string> distinct(codes.begin(), codes.end());
    EXPECT_EQ(distinct.size(), 10u);
    for (const auto &code : codes) {
        // Sixteen characters in groups of four need three separators, which makes 19;
        // normalizar_codigo removes them again.
        ASSERT_EQ(code.size(), 19u) << code;
        EXPECT_EQ(totp::normalizar_codigo(code).size(), 16u) << code; // 80 bits
        EXPECT_FALSE(totp::es_codigo_numerico(code)) << code;
    }
    EXPECT_EQ(totp::normalizar_codigo("abcd-efgh ijkl-mnop"), "ABCDEFGHIJKLMNOP");
    EXPECT_TRUE(totp::es_codigo_numerico("123 456"));
    EXPECT_FALSE(totp::es_codigo_numerico("1234567"));
}

} // namespace
} // namespace ostrevia
