#pragma once
// Encryption of the backups sent to the central server. The key is a Fernet key derived with
// PBKDF2-HMAC-SHA256 from the account's password and the clinic's public salt, so any
// installation where the same account signs in derives the same key; a standard Fernet
// implementation opens the files. Nothing is caught here: every error reaches the caller.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace ostrevia::cloud_backup_crypto {

inline constexpr int PBKDF2_ITERATIONS = 480000;

// 16 random bytes as URL-safe base64 with padding (24 characters).
std::string generar_salt();

// The 44-character Fernet key (URL-safe base64 with padding) for the password's UTF-8 bytes and
// the salt. Throws std::invalid_argument when the salt is not URL-safe base64 with its padding.
// Slow by design (about a quarter of a second).
std::string derivar_clave(const std::string &password, const std::string &salt_b64);

// Told the bytes of the input read so far and its size; false stops the encryption.
using Avance = std::function<bool(long long hechos, long long total)>;

// Encrypts the whole file at `path_in` as one Fernet token under `clave_b64` and writes it to
// `path_in` + ".enc", replacing any file of that name in one step. Gives (that path, SHA-256 of
// the written bytes in lower-case hexadecimal). The token is made in a stream, reading and
// writing a block at a time: memory stays small whatever the size of the file, and the bytes are
// those of the same token made in memory. Throws std::invalid_argument for a key that is not a
// Fernet key, std::runtime_error when the input cannot be read or the output written, and
// Cancelado (core/result.hpp) when `avance` asked to stop; no partial ".enc" file is left behind.
std::pair<std::string, std::string>
cifrar_archivo(const std::string &path_in, const std::string &clave_b64, const Avance &avance = {});

// The token of the file at `path_in` with the given time stamp and 16-byte IV, written to
// `path_out` (replaced in one step); gives the SHA-256 of the written bytes. For the tests,
// which compare it with the token made in memory.
std::string cifrar_archivo_en(const std::string &path_in, const std::string &path_out,
                              const std::string &clave_b64, std::uint64_t timestamp,
                              const std::string &iv, const Avance &avance = {});

} // namespace ostrevia::cloud_backup_crypto
