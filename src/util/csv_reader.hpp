#pragma once
// Reading CSV as spreadsheets save it: the encoding told apart (UTF-8 with or without its byte
// order mark, else Windows-1252 / ISO-8859-1 converted to UTF-8), the delimiter guessed among
// ";", "," and tab, and the text split into rows of fields by libcsv (RFC 4180: quoted fields
// with delimiters, doubled quotes and line ends inside). The cells that our CSV writer guarded
// against formulas ("'+54 11 ...") read back as what they were ("+54 11 ...").

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevia::util {

// Whether `bytes` can be a text file: no NUL byte and few other control characters. A
// spreadsheet's own format, an image or a PDF is not.
bool looks_like_text(std::string_view bytes);

// The text as UTF-8 and the name of the encoding it came in ("UTF-8" or "WINDOWS-1252"), the
// byte order mark removed. Throws std::runtime_error when it cannot be converted.
struct TextoUtf8 {
    std::string texto;
    std::string codificacion;
};
TextoUtf8 to_utf8(std::string_view bytes);

// The delimiter of a CSV text: of ";", "," and tab, the one that splits the first lines (outside
// quotes) into the same number of fields, more than one, the most of them; "," when none does.
char sniff_delimiter(std::string_view text);

// The rows of a CSV text, each a list of fields; empty lines are skipped. Throws
// std::runtime_error when libcsv fails (out of memory).
using CsvRows = std::vector<std::vector<std::string>>;
CsvRows parse_csv(std::string_view text, char delimiter);

// A cell as our CSV writer meant it: without the apostrophe that it puts before a cell that a
// spreadsheet would take for a formula.
std::string csv_cell_value(std::string value);

} // namespace ostrevia::util
