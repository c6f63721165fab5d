/*
 * Makes and checks the codes of the second sign-in step. Secrets and recovery codes begin as
 * random bytes that are written as base32 text; to compute or check a code, the secret's text is
 * turned back into raw bytes and given to liboath. No state is kept here between calls except the
 * library's one-time start-up, so the caller has to keep the step that a successful check returns
 * and pass it to the next check.
 */
#include "core/totp.hpp"

#include <liboath/oath.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>

#include "util/random.hpp"

namespace ostrevia::totp {

namespace {

void init_once() {
    // liboath wants oath_init before its other functions; call_once runs it a single time even
    // when several threads arrive together.
    static std::once_flag once;
    std::call_once(once, [] { oath_init(); });
}

// liboath allocates its output with malloc, so it must go back through free and not delete.
struct OathFree {
    void operator()(char *p) const { std::free(p); }
};

// The raw secret of its base32 text (blanks and lower case as the user may type them), or
// nothing when it is not base32.
std::optional<std::string> decode(const std::string &secret) {
    init_once();
    std::string clean;
    for (const char ch : secret) {
        if (ch == ' ' || ch == '-')
            continue;
        // The cast matters: toupper is undefined for a negative char, which a typed accented
        // letter can be.
        clean.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    }
    char *out = nullptr;
    std::size_t out_len = 0;
    if (clean.empty() ||
        oath_base32_decode(clean.data(), clean.size(), &out, &out_len) != OATH_OK) {
        return std::nullopt;
    }
    std::unique_ptr<char, OathFree> owned(out);
    std::string raw(out, out_len);
    // Wipes liboath's buffer before `owned` frees it. The copy into `raw` has to come first, since
    // this overwrites its source.
    OPENSSL_cleanse(out, out_len);
    return raw;
}

std::string encode(const std::string &raw) {
    init_once();
    char *out = nullptr;
    std::size_t out_len = 0;
    if (oath_base32_encode(raw.data(), raw.size(), &out, &out_len) != OATH_OK)
        throw std::runtime_error("No se pudo codificar el secreto en base32");
    std::unique_ptr<char, OathFree> owned(out);
    std::string text(out, out_len);
    // Padding appears only when the length is not a multiple of five bytes; the 20 and 10 bytes
    // used below give exactly 32 and 16 characters.
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

std::string without_blanks(const std::string &code) {
    std::string out;
    for (const char ch : code) {
        if (ch != ' ' && ch != '-' && ch != '\t')
            out.push_back(ch);
    }
    return out;
}

bool all_digits(const std::string &s, std::size_t n) {
    if (s.size() != n)
        return false;
    for (const char ch : s) {
        if (ch < '0' || ch > '9')
            return false;
    }
    return true;
}

std::string percent_encode(const std::string &s) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char ch : s) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '@') {
            out.push_back(static_cast<char>(ch));
        } else {
            // Works byte by byte, so a UTF-8 "ñ" (C3 B1) becomes %C3%B1 and "+" becomes %2B. The
            // unsigned type keeps ch >> 4 within the 16 digits.
            out.push_back('%');
            out.push_back(hex[ch >> 4]);
            out.push_back(hex[ch & 15]);
        }
    }
    return out;
}

} // namespace

std::string nuevo_secreto() {
    return encode(util::random_bytes(20));
}

std::optional<std::string> codigo(const std::string &secret, std::int64_t when, int digits) {
    const auto raw = decode(secret);
    if (!raw || digits < 6 || digits > 8)
        return std::nullopt;
    // Room for eight digits, the most let through above, and the closing NUL.
    char out[16] = {};
    const int rc =
        oath_totp_generate(raw->data(), raw->size(), static_cast<time_t>(when), kStepSeconds,
                           OATH_TOTP_DEFAULT_START_TIME, static_cast<unsigned>(digits), out);
    if (rc != OATH_OK)
        return std::nullopt;
    return std::string(out);
}

std::optional<std::int64_t> verificar(const std::string &secret, const std::string &code,
                                      std::int64_t when, std::optional<std::int64_t> last_step,
                                      int digits) {
    const std::string typed = without_blanks(code);
    // Text of the wrong length or with other characters ends here, before the secret is decoded.
    if (!all_digits(typed, static_cast<std::size_t>(digits)))
        return std::nullopt;
    const auto raw = decode(secret);
    if (!raw)
        return std::nullopt;
    int position = 0;
    std::uint64_t step = 0;
    // Window 1: the previous, the current and the next step, for a phone whose clock is a little
    // off and a code typed as its step ends.
    const int rc =
        oath_totp_validate3(raw->data(), raw->size(), static_cast<time_t>(when), kStepSeconds,
                            OATH_TOTP_DEFAULT_START_TIME, 1, &position, &step, typed.c_str());
    // liboath gives a negative code when no step of the window matches, else the distance from the
    // current step, so 0 and 1 both mean success.
    if (rc < 0)
        return std::nullopt;
    const auto accepted = static_cast<std::int64_t>(step);
    // At `when` 1000 the current step is 33 and the window covers 32 to 34. With 33 as the last
    // step used, codes of 32 and 33 are refused and only 34 passes.
    if (last_step && accepted <= *last_step)
        return std::nullopt;
    return accepted;
}

std::string otpauth_uri(const std::string &email, const std::string &secret) {
    // The secret goes in unescaped, which suits the letters and digits that nuevo_secreto gives.
    return "otpauth://totp/Ostrevia:" + percent_encode(email) + "?secret=" + secret +
           "&issuer=Ostrevia";
}

std::vector<std::string> nuevos_codigos_recuperacion() {
    std::vector<std::string> codes;
    for (int i = 0; i < kRecoveryCodes; ++i) {
        const std::string text = encode(util::random_bytes(10)); // 80 bits, 16 characters
        codes.push_back(text.substr(0, 4) + "-" + text.substr(4, 4) + "-" + text.substr(8, 4) +
                        "-" + text.substr(12, 4));
    }
    return codes;
}

std::string normalizar_codigo(const std::string &code) {
    std::string out;
    for (const char ch : without_blanks(code))
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    return out;
}

bool es_codigo_numerico(const std::string &code) {
    // "123 456" counts as a phone code; a recovery code still has 16 characters once its dashes
    // are gone, so the length alone keeps the two apart.
    return all_digits(without_blanks(code), kDigits);
}

} // namespace ostrevia::totp
