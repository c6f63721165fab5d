#pragma once
// Installation settings kept in settings.json in the data directory. Every call reads the file
// afresh; `set` rewrites it whole. Safe across threads: one process-wide lock covers every load
// and store, and the file is replaced in one step.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace ostrevia::settings {

// The key's value from the file, else its default; nothing for an unknown key the file lacks.
std::optional<nlohmann::ordered_json> get(const std::string& key);
// Stores one key and rewrites the file. Throws std::runtime_error when the file cannot be written.
void set(const std::string& key, const nlohmann::ordered_json& value);

}  // namespace ostrevia::settings
