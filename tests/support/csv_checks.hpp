#pragma once
// What a spreadsheet makes of a CSV text that it splits on a separator other than the one the
// text was written with.

#include <string>
#include <vector>

namespace ostrevia::testing {

// The cells of `text` that would begin a formula (after blanks: "=", "+", "-", "@", tab or CR)
// when a spreadsheet splits it on ",", ";" or tab, whether it honours quotes (read by libcsv) or
// ignores them (a cell begins after every separator and line end, with at most one opening
// quote before it). Each is named with the separator and the reading, for a test's message;
// empty when no cell would run.
std::vector<std::string> formula_cells(const std::string &text);

} // namespace ostrevia::testing
