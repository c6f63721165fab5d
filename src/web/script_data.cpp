/*
 * Serialises JSON for embedding in a page, and shortens or compacts row lists while they are still
 * JSON values. Escaping for HTML comes last, on the finished JSON text, so the serialiser never
 * sees the added backslashes and cannot double them. html_unescape stands apart and works on text
 * that was already rendered.
 */
#include "web/script_data.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace ostrevia::web {

namespace {

void append_escaped(std::string &out, const std::string &text) {
    for (const char c : text) {
        // These characters only occur inside JSON strings, where \u escapes are valid.
        switch (c) {
        case '<':
            out += "\\u003c";
            break;
        case '>':
            out += "\\u003e";
            break;
        case '&':
            out += "\\u0026";
            break;
        default:
            out.push_back(c);
        }
    }
}

} // namespace

std::string script_json(const nlohmann::ordered_json &value) {
    std::string out;
    append_script_json(out, value);
    return out;
}

void append_script_json(std::string &out, const nlohmann::ordered_json &value) {
    if (value.is_string()) {
        // Plain ASCII text without quotes, backslashes or control characters is written as it
        // is (most of a list); anything else goes through the library, which also replaces
        // invalid UTF-8.
        const auto &text = value.get_ref<const std::string &>();
        const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
            // Plain char may be signed, so the range test is done on the unsigned value.
            const auto u = static_cast<unsigned char>(c);
            return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
        });
        if (plain) {
            out.push_back('"');
            append_escaped(out, text);
            out.push_back('"');
            return;
        }
    }
    // The arguments ask for one line without indentation, non-ASCII text left as UTF-8, and a
    // replacement character where the default handler would throw on invalid bytes.
    append_escaped(out,
                   value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

bool keep_first_rows(nlohmann::ordered_json &rows, std::size_t n) {
    // Exactly n rows counts as nothing dropped: with n = 100, a list of 100 gives false and one of
    // 101 loses its last row.
    if (!rows.is_array() || rows.size() <= n)
        return false;
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(n), rows.end());
    return true;
}

nlohmann::ordered_json compact_rows(const nlohmann::ordered_json &rows,
                                    const std::vector<std::string> &campos) {
    nlohmann::ordered_json filas = nlohmann::ordered_json::array();
    filas.get_ref<nlohmann::ordered_json::array_t &>().reserve(rows.size());
    for (const auto &row : rows) {
        nlohmann::ordered_json fila = nlohmann::ordered_json::array();
        fila.get_ref<nlohmann::ordered_json::array_t &>().reserve(campos.size());
        for (const auto &c : campos) {
            // For campos "id" and "total", a row holding only total 5 becomes [null, 5]. A row
            // that is not an object finds nothing and gives all nulls.
            const auto it = row.find(c);
            fila.push_back(it != row.end() ? *it : nlohmann::ordered_json());
        }
        filas.push_back(std::move(fila));
    }
    // The library builds an object here because each inner list is a pair starting with a string;
    // an entry of another shape would turn the whole result into an array.
    return {{"campos", campos}, {"filas", std::move(filas)}};
}

std::string html_unescape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '&') {
            const auto end = text.find(';', i);
            // Limits the name to seven characters, so a stray "&" with a semicolon far behind it
            // is copied as ordinary text.
            if (end != std::string::npos && end - i <= 8) {
                const std::string name = text.substr(i + 1, end - i - 1);
                const char *rep = name == "amp"                                         ? "&"
                                  : name == "lt"                                        ? "<"
                                  : name == "gt"                                        ? ">"
                                  : name == "quot"                                      ? "\""
                                  : (name == "apos" || name == "#39" || name == "#x27") ? "'"
                                                                                        : nullptr;
                if (rep) {
                    out += rep;
                    // Continues after the semicolon and never rescans its own output, so
                    // "&amp;lt;" becomes "&lt;" and not "<".
                    i = end + 1;
                    continue;
                }
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

} // namespace ostrevia::web
