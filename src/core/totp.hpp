#pragma once
// One-time codes of the second sign-in step (TOTP: 30-second steps from the Unix epoch,
// HMAC-SHA1, as authenticator applications use them), checked by liboath, and the recovery codes
// that stand in for a lost phone. Pure functions; safe across threads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrevia::totp {

constexpr int kDigits = 6;
constexpr unsigned kStepSeconds = 30;
constexpr int kRecoveryCodes = 10;

// A new random secret: 20 bytes (160 bits) as base32 without padding (32 characters), the form
// the phone's application is given.
std::string nuevo_secreto();

// The code of `secret` (base32) at `when` (seconds since the epoch) with `digits` digits; nothing
// when the secret is not base32.
std::optional<std::string> codigo(const std::string &secret, std::int64_t when,
                                  int digits = kDigits);

// The time step whose code `code` is, within one step before or after the step of `when`, and
// only when that step is later than `last_step` (a step already used is never accepted again).
// Nothing for a wrong, malformed or replayed code.
std::optional<std::int64_t> verificar(const std::string &secret, const std::string &code,
                                      std::int64_t when, std::optional<std::int64_t> last_step,
                                      int digits = kDigits);

// The address that authenticator applications read from the QR code:
// otpauth://totp/Ostrevia:{email}?secret=...&issuer=Ostrevia (the e-mail percent-encoded).
std::string otpauth_uri(const std::string &email, const std::string &secret);

// `kRecoveryCodes` new recovery codes, each 80 random bits written as 16 base32 characters in
// groups of four ("ABCD-EFGH-IJKL-MNOP").
std::vector<std::string> nuevos_codigos_recuperacion();
// The form a recovery code is compared in: upper case, without dashes and blanks. Its SHA-256
// digest is what the store keeps.
std::string normalizar_codigo(const std::string &code);
// Whether typed text is a phone code (six digits once blanks are removed) rather than a recovery
// code.
bool es_codigo_numerico(const std::string &code);

} // namespace ostrevia::totp
