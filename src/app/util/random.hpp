#pragma once
// Cryptographically secure random bytes and their text forms.

#include <string>

namespace ostrevia::util {

// `n` bytes from the operating system's secure random source; throws std::runtime_error if the
// source fails.
std::string random_bytes(std::size_t n);
std::string to_hex(const std::string& bytes);

}  // namespace ostrevia::util
