#pragma once
// The few places where SQLite and PostgreSQL statements differ, written once for every store.
// Table and column names given here are fixed texts of the calling store, never input.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db_backend.hpp"

namespace ostrevia::db_backend::dialect {

// The type of a table's `id` column.
enum class IdType {
    integer, // the stores of the application: INTEGER (an identity column on PostgreSQL)
    bigint,  // the central account server's tables: BIGSERIAL on PostgreSQL
};

// "id <definition>": the row id column, an automatic primary key.
std::string id_column(Backend backend, IdType type = IdType::integer);

// Runs an INSERT written without a RETURNING clause and gives the new row's id (RETURNING id
// works on both engines). Nothing when the statement inserted no row.
std::optional<long long> insert_returning_id(CompatCursor &cursor, const std::string &insert,
                                             const Params &params);

// What follows "column LIKE ?" so that a pattern means the same on both engines: PostgreSQL
// would otherwise take a backslash as an escape character (and fail on a pattern ending in one).
const char *like_suffix(Backend backend);

// Adds to `table` each (name, definition) column it lacks, in order.
void add_missing_columns(CompatCursor &cursor, const std::string &table,
                         const std::vector<std::pair<std::string, std::string>> &columns);

} // namespace ostrevia::db_backend::dialect
