#pragma once
// Helpers shared by the clinical store's source files (not for use elsewhere).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/db_backend.hpp"
#include "util/text.hpp"

namespace ostrevia::database_detail {

using db_backend::Value;
using Json = nlohmann::ordered_json;

// A JSON value of a record as a bound SQL value (null stays null).
Value json_value(const Json &v);
// The record's value for `key`, or `missing` when the record lacks the key.
Value field(const Json &datos, const char *key, Value missing = Value(""));
// Throws MissingFieldError when the record lacks the key.
void require(const Json &datos, const char *key);
using util::has_text;
// The local clock as YYYY-MM-DD HH:MM:SS.
std::string now_local();

Json rows_json(const std::vector<db_backend::ResultRow> &rows);
Json row_or_null(const std::optional<db_backend::ResultRow> &row);

// A 64-bit key for a PostgreSQL advisory lock, stable across processes and builds.
long long advisory_key(const std::string &text);

} // namespace ostrevia::database_detail
