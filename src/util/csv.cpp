#include "util/csv.hpp"

namespace ostrevia::util {

namespace {

bool formula_start(char c) {
    return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

// After one of these a spreadsheet that splits on it (or that reads a quoted field's line end
// as the end of a row) may begin a new cell.
bool cell_boundary(char c) {
    return c == ',' || c == ';' || c == '\t' || c == '\r' || c == '\n';
}

// Whether a cell that begins with `rest` needs the apostrophe: a formula's first character after
// any blanks (which a spreadsheet may trim), apostrophes and double quotes (which a spreadsheet
// splitting inside this field may take for the opening of a quoted cell).
bool needs_guard(std::string_view rest) {
    const std::size_t k = rest.find_first_not_of("' \"");
    return k != std::string_view::npos && formula_start(rest[k]);
}

// Calls `at_start(position)` at each place of `value` where a cell may begin, and
// `each(position)` for every character, in order.
template <typename AtStart, typename Each>
void walk_cell_starts(std::string_view value, AtStart at_start, Each each) {
    bool start = true;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (start)
            at_start(i);
        start = cell_boundary(value[i]);
        each(i);
    }
}

} // namespace

std::string csv_field(std::string_view value) {
    std::string text;
    text.reserve(value.size() + 2);
    walk_cell_starts(
        value,
        [&](std::size_t i) {
            if (needs_guard(value.substr(i)))
                text += '\'';
        },
        [&](std::size_t i) { text += value[i]; });
    if (text.find_first_of(",;\t\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string csv_line(const std::vector<std::string> &fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            out += ',';
        out += csv_field(fields[i]);
    }
    return out + "\r\n";
}

std::string csv_cell_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    bool skip = false;
    walk_cell_starts(
        value, [&](std::size_t i) { skip = value[i] == '\'' && needs_guard(value.substr(i + 1)); },
        [&](std::size_t i) {
            if (!skip)
                out += value[i];
            skip = false;
        });
    return out;
}

} // namespace ostrevia::util
