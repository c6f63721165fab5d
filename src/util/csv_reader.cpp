/*
 * Turns the bytes of an uploaded spreadsheet export into rows of UTF-8 cells. The steps are
 * separate functions for the caller to run in order: test that the bytes are text, convert them,
 * guess the delimiter from the converted text, and parse with it. `parse_csv` leaves the
 * apostrophe guard of our own exports in place; `csv_cell_value` removes it, one cell at a time.
 */
#include "util/csv_reader.hpp"

#include <array>
#include <cerrno>
#include <csv.h>
#include <iconv.h>
#include <memory>
#include <stdexcept>

#include "util/text.hpp"

namespace ostrevia::util {

namespace {

// These must stay the same characters that `csv_field` guards when writing, or exported values
// would not read back unchanged.
bool formula_start(char c) {
    return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

// Lets a `unique_ptr` close the converter on each way out of `convert`.
struct IconvCloser {
    void operator()(iconv_t cd) const { iconv_close(cd); }
};

// The bytes converted from `from` to UTF-8; false when a byte has no character in `from`.
bool convert(std::string_view bytes, const char *from, std::string &out) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("No se puede convertir desde ") + from);
    const std::unique_ptr<void, IconvCloser> owner(cd);
    // Room for the worst case, as one byte of these encodings takes at most three in UTF-8 (the
    // euro sign does); the output therefore never runs out.
    out.assign(bytes.size() * 3 + 16, '\0');
    char *in = const_cast<char *>(bytes.data());
    std::size_t in_left = bytes.size();
    char *dst = out.data();
    std::size_t out_left = out.size();
    // On failure `out` holds leftovers, which the next call overwrites.
    if (iconv(cd, &in, &in_left, &dst, &out_left) == static_cast<std::size_t>(-1))
        return false;
    out.resize(out.size() - out_left);
    return true;
}

// Fields of the first lines of `text` by each candidate delimiter, counted outside quotes.
std::vector<std::size_t> counts_per_line(std::string_view text, char delimiter,
                                         std::size_t max_lines) {
    std::vector<std::size_t> counts;
    std::size_t fields = 1;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size() && counts.size() < max_lines; ++i) {
        const char c = text[i];
        if (c == '"') {
            // A doubled quote inside a quoted field flips this twice and so leaves the state as it
            // was.
            quoted = !quoted;
        } else if (!quoted && c == delimiter) {
            ++fields;
        } else if (!quoted && (c == '\n' || c == '\r')) {
            // CRLF is one line end, not two.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            counts.push_back(fields);
            fields = 1;
        }
    }
    // Counts a last line that has no line end.
    if (counts.size() < max_lines && !text.empty() && text.back() != '\n' && text.back() != '\r')
        counts.push_back(fields);
    // Blank lines say nothing about the delimiter.
    std::vector<std::size_t> out;
    // Lines of one field are dropped after the first entry, so {3, 1, 3} becomes {3, 3}. A first
    // line of one field is kept, which lets `sniff_delimiter` rule the delimiter out.
    for (const std::size_t n : counts)
        if (n > 1 || out.empty())
            out.push_back(n);
    return out;
}

// The state libcsv hands back to the two callbacks: finished rows, and the row being filled.
struct Collector {
    CsvRows rows;
    std::vector<std::string> current;
};

void on_field(void *data, std::size_t len, void *self) {
    auto *c = static_cast<Collector *>(self);
    // A null pointer from the parser becomes an empty cell.
    c->current.emplace_back(data ? static_cast<const char *>(data) : "", data ? len : 0);
}

void on_row(int, void *self) {
    auto *c = static_cast<Collector *>(self);
    c->rows.push_back(std::move(c->current));
    // A moved-from vector has no guaranteed content, so it is emptied before the next row.
    c->current.clear();
}

// Only the blank is trimmed around unquoted fields: a tab may be the delimiter.
int only_blank(unsigned char c) {
    return c == CSV_SPACE ? 1 : 0;
}

} // namespace

bool looks_like_text(std::string_view bytes) {
    std::size_t control = 0;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // One zero byte is enough to refuse the file, which also refuses UTF-16 text with plain
        // letters in it.
        if (c == 0)
            return false;
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f')
            ++control;
    }
    // Up to one control character in a hundred is tolerated: 200 bytes may hold two. Empty input
    // passes.
    return control * 100 <= bytes.size();
}

TextoUtf8 to_utf8(std::string_view bytes) {
    // Left in place, the byte order mark would become part of the first header's name.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    // Tested first because Windows-1252 accepts nearly any bytes and would turn a UTF-8 "é" into
    // "Ã©".
    if (is_valid_utf8(bytes))
        return {std::string(bytes), "UTF-8"};
    TextoUtf8 out{"", "WINDOWS-1252"};
    // Windows-1252 leaves five bytes without a character; a file holding them is Latin-1.
    if (convert(bytes, "WINDOWS-1252", out.texto))
        return out;
    if (convert(bytes, "ISO-8859-1", out.texto)) {
        out.codificacion = "ISO-8859-1";
        return out;
    }
    throw std::runtime_error("El archivo no está en una codificación de texto conocida.");
}

char sniff_delimiter(std::string_view text) {
    constexpr std::size_t kLines = 20;
    char best = ',';
    std::size_t best_fields = 1;
    bool best_consistent = false;
    // On a tie the earlier candidate stays. With the header "a;b;c" and the row "1,5;2;3", the
    // semicolon gives three fields on both lines, while the comma does not split the header and is
    // skipped.
    for (const char d : {';', ',', '\t'}) {
        const auto counts = counts_per_line(text, d, kLines);
        if (counts.empty() || counts.front() < 2)
            continue;
        bool consistent = true;
        for (const std::size_t n : counts)
            consistent = consistent && n == counts.front();
        // A delimiter that splits every line alike beats one that does not; then more fields.
        if ((consistent && !best_consistent) ||
            (consistent == best_consistent && counts.front() > best_fields)) {
            best = d;
            best_fields = counts.front();
            best_consistent = consistent;
        }
    }
    return best;
}

CsvRows parse_csv(std::string_view text, char delimiter) {
    csv_parser parser;
    if (csv_init(&parser, 0) != 0)
        throw std::runtime_error("No se pudo preparar la lectura del CSV.");
    // Frees the parser when an exception leaves the function too; declared only after `csv_init`
    // has succeeded.
    struct Freer {
        csv_parser *p;
        ~Freer() { csv_free(p); }
    } freer{&parser};
    csv_set_delim(&parser, static_cast<unsigned char>(delimiter));
    csv_set_space_func(&parser, only_blank);
    Collector collector;
    // libcsv reports an error by consuming fewer bytes than it was given.
    if (csv_parse(&parser, text.data(), text.size(), on_field, on_row, &collector) != text.size())
        throw std::runtime_error(std::string("Error al leer el CSV: ") +
                                 csv_strerror(csv_error(&parser)));
    // Delivers the last row when the text does not end with a line end; without this call it would
    // be lost.
    csv_fini(&parser, on_field, on_row, &collector);
    return std::move(collector.rows);
}

std::string csv_cell_value(std::string value) {
    // The writer guards "'+x" as "''+x" too, so that this gives it back unchanged.
    const bool guarded = value.size() >= 2 && value[0] == '\'' &&
                         (formula_start(value[1]) ||
                          (value[1] == '\'' && value.size() >= 3 && formula_start(value[2])));
    // Only a guard is removed: "'=1" becomes "=1", while "'hola" keeps its apostrophe.
    if (guarded)
        value.erase(0, 1);
    return value;
}

} // namespace ostrevia::util
