#pragma once
// Reading text out of JSON records (rows of the stores, replies of other servers).

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace ostrevia::util {

// The record's text at `key`: "" when the record is not an object, lacks the key, or holds
// anything but a string there.
std::string text_of(const nlohmann::ordered_json &record, const char *key);
// The same, or nothing when that text is empty.
std::optional<std::string> nonempty_text_of(const nlohmann::ordered_json &record, const char *key);

// The record's scalar at `key` as text: a string as it is, a number or boolean in its JSON form;
// nothing when the key is missing, null, an array or an object.
std::optional<std::string> scalar_text(const nlohmann::ordered_json &record, const char *key);

} // namespace ostrevia::util
