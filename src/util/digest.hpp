#pragma once
// Message digests.

#include <string>

namespace ostrevia::util {

// SHA-256 of `data` as 64 lower-case hexadecimal digits. Throws std::runtime_error if OpenSSL
// fails.
std::string sha256_hex(const std::string& data);

}  // namespace ostrevia::util
