#pragma once
// Fernet tokens (the published format: AES-128-CBC with HMAC-SHA256, URL-safe base64) and the
// encryption of secrets stored in the local databases under the installation key.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace ostrevia {

class Fernet {
  public:
    // `key`: 32 bytes as URL-safe base64 with padding (44 characters). Throws
    // std::invalid_argument for anything else.
    explicit Fernet(const std::string &key);

    static std::string generate_key();

    std::string encrypt(const std::string &data) const;
    // Token with an explicit time and IV, for checking against published vectors.
    std::string encrypt_at(const std::string &data, std::uint64_t timestamp,
                           const std::string &iv) const;
    // The clear bytes, or nothing when the token is malformed or fails authentication.
    // No age limit.
    std::optional<std::string> decrypt(const std::string &token) const;

  private:
    std::string signing_key_;
    std::string encryption_key_;
};

namespace crypto_utils {

// Encrypts a secret under the installation key. Empty or absent gives absent. Throws when the
// key is invalid or its file cannot be read.
std::optional<std::string> encrypt_secret(const std::optional<std::string> &value);
// Clear text of a stored secret; a value that is not a token for the key comes back unchanged.
// Throws only when the key file exists but cannot be read.
std::optional<std::string> decrypt_secret(const std::optional<std::string> &value);

// False for a stored value that has the form of a token but does not open with this
// installation's key (a database brought from another installation); true otherwise. Throws
// only when the key file exists but cannot be read.
bool secret_readable(const std::string &stored);

// This installation's seal of `text`, as 64 hexadecimal digits: HMAC-SHA256 under a key derived
// from the installation key, for files that this installation wrote and must later tell from
// anyone else's (a backup's dump). Throws when the key is invalid or its file cannot be read.
std::string sello_instalacion(const std::string &text);

// Forgets the process-wide cipher, so that the next call obtains the key again (tests).
void reset_cipher_for_tests();

} // namespace crypto_utils

using crypto_utils::decrypt_secret;
using crypto_utils::encrypt_secret;

} // namespace ostrevia
