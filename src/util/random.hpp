#pragma once
// Cryptographically secure random bytes and their text forms.

#include <string>

namespace ostrevia::util {

// `n` bytes from the operating system's secure random source; throws std::runtime_error if the
// source fails.
std::string random_bytes(std::size_t n);
std::string to_hex(const std::string &bytes);
// A new random (version 4) UUID as its 32 lower-case hexadecimal digits, without dashes.
std::string uuid4_hex();

} // namespace ostrevia::util
