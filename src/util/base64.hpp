#pragma once
// Base64 in its standard and URL-safe alphabets, always with "=" padding.

#include <optional>
#include <string>

namespace ostrevia::util {

std::string base64_encode(const std::string &bytes);
std::string base64url_encode(const std::string &bytes);
// Strict decoding: only the alphabet's characters, length a multiple of 4, correct padding.
// Gives nothing for anything else.
std::optional<std::string> base64_decode(const std::string &text);
std::optional<std::string> base64url_decode(const std::string &text);

} // namespace ostrevia::util
