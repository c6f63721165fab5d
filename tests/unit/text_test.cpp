#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text.hpp"

namespace ostrevia {
namespace {

// A logged value never starts a line of its own nor forges an escape; letters stay readable.
TEST(EscapeControl, ControlCharactersAreEscapedAndLettersStay) {
    struct Case {
        const char *what;
        std::string in, out;
    };
    // The explicit length 3 keeps the NUL inside the string. The C1 literal is split after \x85
    // and \xA8 because a following b or c would be read as one more hex digit.
    const std::vector<Case> cases = {
        {"plain text", "ana@clinica.test desde 127.0.0.1", "ana@clinica.test desde 127.0.0.1"},
        {"accents and other scripts", "Núñez, José — 東京 😀", "Núñez, José — 東京 😀"},
        {"a forged line", "a@b.test\n[central] Inicio de sesión: x",
         "a@b.test\\n[central] Inicio de sesión: x"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"other C0 controls and DEL", std::string("a\0b", 3) + "\x1b[31m\x7f",
         "a\\x00b\\x1B[31m\\x7F"},
        {"a backslash cannot fake an escape", "a\\nb", "a\\\\nb"},
        {"C1 controls and Unicode line separators",
         "a\xC2\x85"
         "b\xE2\x80\xA8"
         "c\xE2\x80\xA9",
         "a\\u0085b\\u2028c\\u2029"},
        {"bytes that are not UTF-8", "a\xff\xc3(b", "a\\xFF\\xC3(b"},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(util::escape_control(c.in), c.out) << c.what;
        EXPECT_TRUE(util::is_valid_utf8(util::escape_control(c.in))) << c.what;
    }
}

// A prefix counts characters, not bytes, and never splits one.
TEST(Utf8Prefix, CutsAtACharacterBoundary) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"Núñez", 2, "Nú"}, {"Núñez", 3, "Núñ"}, {"Núñez", 5, "Núñez"}, {"Núñez", 9, "Núñez"},
        {"😀a", 1, "😀"},     {"abc", 0, ""},      {"", 3, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(util::utf8_prefix(c.in, c.max), c.out) << c.in << " " << c.max;
}

} // namespace
} // namespace ostrevia
