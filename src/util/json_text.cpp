/*
 * Looks up text in JSON records, answering a missing key or an unsuitable type with an empty
 * result instead of an exception. Each lookup checks for an object first, then the key, then the
 * type.
 */
#include "util/json_text.hpp"

#include <nlohmann/json.hpp>

namespace ostrevia::util {

std::string text_of(const nlohmann::ordered_json &record, const char *key) {
    if (!record.is_object())
        return "";
    const auto it = record.find(key);
    // The type is checked first because get<std::string>() throws on other types.
    return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<std::string> nonempty_text_of(const nlohmann::ordered_json &record, const char *key) {
    std::string text = text_of(record, key);
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> scalar_text(const nlohmann::ordered_json &record, const char *key) {
    if (!record.is_object())
        return std::nullopt;
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return std::nullopt;
    // Returned without dump(), which would add quotes. An empty string counts as a value here,
    // unlike in nonempty_text_of.
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number() || it->is_boolean())
        return it->dump();
    return std::nullopt;
}

} // namespace ostrevia::util
