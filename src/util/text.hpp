#pragma once
// Small text helpers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrevia::util {

std::string rtrim(std::string s);
// Without leading and trailing whitespace (spaces, tabs, line ends, form feeds, vertical tabs).
std::string trim(const std::string &s);
// Without leading and trailing spaces and tabs only: the blanks allowed around the parts of an
// HTTP header value.
std::string_view trim_header_space(std::string_view s);
// ASCII letters in lower case; every other byte as it is.
std::string to_lower(std::string s);
// Whether an optional text is present and not empty.
bool has_text(const std::optional<std::string> &v);
// The text, or nothing when it is empty (or absent).
std::optional<std::string> text_or_none(const std::string &v);
std::optional<std::string> text_or_none(const std::optional<std::string> &v);
// Decodes the UTF-8 code point that starts at byte `i` into `cp` and gives its length in bytes,
// or 0 for an invalid sequence (a stray or missing continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t &cp);
// Whether the whole text is valid UTF-8.
bool is_valid_utf8(std::string_view s);
// Number of Unicode characters of a UTF-8 text (continuation bytes are not counted).
std::size_t utf8_length(const std::string &s);
// The first `max_chars` characters of a UTF-8 text (all of it when it is shorter), never cut
// inside a character.
std::string utf8_prefix(const std::string &s, std::size_t max_chars);
// The text as one safe line of a log: control characters and DEL as "\n", "\r", "\t" or
// "\xNN", the C1 controls and the Unicode line and paragraph separators as "\uNNNN", bytes that
// are not UTF-8 as "\xNN", and the backslash itself as "\\" (so that no escape can be forged);
// every other letter, accented or not, as it is.
std::string escape_control(std::string_view s);
// The text as HTML text or attribute value: "&", "<", ">" and the double quote as entities.
std::string escape_html(std::string_view s);

} // namespace ostrevia::util
