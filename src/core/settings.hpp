#pragma once
// Installation settings kept in settings.json in the data directory. Every call reads the file
// afresh; `set` rewrites it whole. Safe across threads: one process-wide lock covers every load
// and store, and the file is replaced in one step.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace ostrevia::settings {

// The key's value from the file, else its default; nothing for an unknown key the file lacks.
std::optional<nlohmann::ordered_json> get(const std::string &key);
// Stores one key and rewrites the file. Throws std::runtime_error when the file cannot be written.
void set(const std::string &key, const nlohmann::ordered_json &value);
// Reads the whole settings object and hands it to `change` under the lock, so that a read and the
// write that depends on it are one step; the file is rewritten when `change` returns true.
// Throws std::runtime_error when the file cannot be written.
void update(const std::function<bool(nlohmann::ordered_json &all)> &change);

// The same on the settings of the data directory `data_dir` (work that keeps the configuration
// it was started with, as the backup thread); the calls above use the installed configuration's.
std::optional<nlohmann::ordered_json> get(const std::string &data_dir, const std::string &key);
void set(const std::string &data_dir, const std::string &key, const nlohmann::ordered_json &value);
void update(const std::string &data_dir,
            const std::function<bool(nlohmann::ordered_json &all)> &change);

} // namespace ostrevia::settings
