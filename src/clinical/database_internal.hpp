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

// The columns of `historia_clinica` besides `id`, in the order the table is created with.
const std::vector<const char *> &columnas_historia();

// Copies the `historia_clinica` rows (alias `h`) that `condicion` selects (a fixed fragment with
// `?` for `params`) into `historia_clinica_versiones` as they are now, each as its row's next
// version, with `accion`, the author (`autor`, or the row's owning doctor when empty), the local
// time and one new change id shared by all of them. Runs in the caller's unit of work, before
// the change itself, so that the change and its versions commit or roll back together: on
// PostgreSQL it locks the rows first, on SQLite the caller holds the write lock
// (Lock::immediate). Gives the number of rows copied.
long long guardar_versiones(db_backend::CompatConnection &c, const std::string &condicion,
                            const db_backend::Params &params, const char *accion,
                            const std::string &autor);

// The create-if-absent statements of the letterhead, logos, professional data and issued
// documents tables, in the given dialect.
std::vector<std::string> tablas_documentos(bool pg);

} // namespace ostrevia::database_detail
