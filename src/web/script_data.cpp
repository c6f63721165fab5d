#include "web/script_data.hpp"

#include <nlohmann/json.hpp>

namespace ostrevia::web {

std::string script_json(const nlohmann::ordered_json& value) {
    const std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // These characters only occur inside JSON strings, where \u escapes are valid.
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string html_unescape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '&') {
            const auto end = text.find(';', i);
            if (end != std::string::npos && end - i <= 8) {
                const std::string name = text.substr(i + 1, end - i - 1);
                const char* rep = name == "amp" ? "&" : name == "lt" ? "<" : name == "gt" ? ">"
                                : name == "quot" ? "\"" : (name == "apos" || name == "#39" || name == "#x27") ? "'"
                                : nullptr;
                if (rep) {
                    out += rep;
                    i = end + 1;
                    continue;
                }
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

}  // namespace ostrevia::web
