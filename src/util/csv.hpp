#pragma once
// The one CSV writer of every export: RFC 4180 text (fields separated by ",", lines ended by CRLF,
// a field holding a double quote, a line end or any separator a spreadsheet may split on (",",
// ";", tab) enclosed in double quotes with its quotes doubled).
//
// No field can begin a formula whichever of ",", ";" or tab the spreadsheet splits on. A
// spreadsheet that splits on ";" honours our quotes only where one of its cells begins with
// them, so every place where a cell may begin inside a field counts: the field's start and the
// text after each ",", ";", tab, CR or LF in it. Where such a text begins with "=", "+", "-",
// "@", a tab or a CR, after any blanks, double quotes (which that spreadsheet may take for the
// opening of a quoted cell) and apostrophes, it is written with one more apostrophe before it,
// so that it shows as the text it is and never runs, and csv_cell_value gives every value back
// unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace ostrevia::util {

// One field as it goes into a CSV line.
std::string csv_field(std::string_view value);
// One line: the fields in order, then CRLF.
std::string csv_line(const std::vector<std::string> &fields);

// A cell as the writer meant it: without the apostrophes that csv_field puts where a
// spreadsheet would take the text for a formula (a cell of any other file keeps its text, unless
// it holds such an apostrophe itself).
std::string csv_cell_value(std::string_view value);

} // namespace ostrevia::util
