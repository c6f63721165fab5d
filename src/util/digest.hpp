#pragma once
// Message digests.

#include <string>

namespace ostrevia::util {

// SHA-256 of `data` as 64 lower-case hexadecimal digits. Throws std::runtime_error if OpenSSL
// fails.
std::string sha256_hex(const std::string &data);

// SHA-256 of a file's content (of its first `limit` bytes when given), read in pieces; throws
// std::runtime_error when it cannot be read.
std::string sha256_file_hex(const std::string &path, long long limit = -1);

} // namespace ostrevia::util
