#pragma once
// The one CSV writer of every export: RFC 4180 text (fields separated by ",", lines ended by CRLF,
// a field holding a comma, a double quote or a line end enclosed in double quotes with its quotes
// doubled). A field that a spreadsheet would read as a formula (it begins with "=", "+", "-",
// "@", a tab or a carriage return) is written with a leading apostrophe, so that it shows as the
// text it is and never runs (and a text that itself begins with such an apostrophe gets one
// more, so that the reader in csv_reader.hpp gives every value back unchanged).

#include <string>
#include <string_view>
#include <vector>

namespace ostrevia::util {

// One field as it goes into a CSV line.
std::string csv_field(std::string_view value);
// One line: the fields in order, then CRLF.
std::string csv_line(const std::vector<std::string> &fields);

} // namespace ostrevia::util
