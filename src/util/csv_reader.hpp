#pragma once
// Reading CSV as spreadsheets save it: the encoding told apart (UTF-8 with or without its byte
// order mark, else Windows-1252 / ISO-8859-1 converted to UTF-8), the delimiter guessed among
// ";", "," and tab, and the text split into rows of fields by libcsv (RFC 4180: quoted fields
// with delimiters, doubled quotes and line ends inside), with bounds on a row's fields and
// bytes. The cells that our CSV writer guarded against formulas ("'+54 11 ...") read back as
// what they were ("+54 11 ...") through csv_cell_value.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/csv.hpp" // csv_cell_value, the writer's guards undone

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

// The bounds of one reading: the fields of a row, and the bytes of a row (the line ends inside
// its quoted fields counted, its own line end not).
struct CsvLimits {
    std::size_t max_fields = std::numeric_limits<std::size_t>::max();
    std::size_t max_row_bytes = std::numeric_limits<std::size_t>::max();
};
// The first row over a bound: which bound, and the line of the text where that row begins
// (counted from 1, as a text editor counts).
struct CsvOverLimit {
    enum class Bound { fields, row_bytes };
    Bound bound;
    std::size_t line;
};
using CsvRows = std::vector<std::vector<std::string>>;
struct CsvRead {
    CsvRows rows; // every row; after a bound was passed, those before that row
    std::optional<CsvOverLimit> over;
};

// The rows of a CSV text, each a list of fields; empty lines are skipped. The text is read one
// line at a time and the reading stops at the first row over a bound: a line over the bytes'
// bound is never parsed, and no field past the fields' bound is kept, so the memory a reading
// takes is bounded by the rows before it. Throws std::runtime_error when libcsv fails (out of
// memory).
CsvRead read_csv(std::string_view text, char delimiter, const CsvLimits &limits);
// The same without bounds, for texts of known origin.
CsvRows parse_csv(std::string_view text, char delimiter);

} // namespace ostrevia::util
