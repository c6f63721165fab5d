#include "util/csv.hpp"

namespace ostrevia::util {

std::string csv_field(std::string_view value) {
    std::string text;
    if (!value.empty()) {
        const char first = value.front();
        auto formula = [](char c) {
            return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
        };
        // A text that already begins with the apostrophe of a guarded cell gets one more, so
        // that reading it back (csv_cell_value) gives it unchanged.
        if (formula(first) || (first == '\'' && value.size() > 1 && formula(value[1])))
            text = "'";
    }
    text.append(value);
    if (text.find_first_of(",\"\r\n") == std::string::npos)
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

} // namespace ostrevia::util
