#pragma once
// The backup files' own SQLite connections, apart from the application's driver (no journal
// mode or other settings applied on opening): for copies, restores and schema checks.

#include <sqlite3.h>

#include <memory>
#include <string>

namespace ostrevia::backups {

struct DbClose {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbClose>;

// Opens `path` with `flags` (SQLITE_OPEN_*), the library set up as the application's connections
// are, with a busy time-out of 5 s. Throws std::runtime_error.
DbHandle open_database(const std::string &path, int flags, const char *vfs = nullptr);
// Runs `sql` (any number of statements, no results). Throws std::runtime_error.
void exec(sqlite3 *db, const char *sql);

} // namespace ostrevia::backups
