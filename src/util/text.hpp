#pragma once
// Small text helpers.

#include <cstddef>
#include <string>

namespace ostrevia::util {

std::string rtrim(std::string s);
// Without leading and trailing whitespace (spaces, tabs, line ends, form feeds, vertical tabs).
std::string trim(const std::string& s);
// Number of Unicode characters of a UTF-8 text (continuation bytes are not counted).
std::size_t utf8_length(const std::string& s);

}  // namespace ostrevia::util
