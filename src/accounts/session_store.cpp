/*
 * Keeps the open sign-ins as rows of a digest and a start time in SQLite. The constructor creates
 * the table that the other calls rely on, and each call then opens the file afresh, so the object
 * holds nothing but the path. Adding, looking up and removing hash the id in the same way, which
 * is what lets them find the same row.
 */
#include "accounts/session_store.hpp"

#include <filesystem>

#include "db/db_backend.hpp"
#include "util/digest.hpp"

namespace ostrevia {

namespace {

template <typename F> auto on_store(const std::string &path, F &&work) {
    return db_backend::with_driver(db_backend::open_sqlite(path), std::forward<F>(work));
}

} // namespace

SqliteSessionStore::SqliteSessionStore(std::string path) : path_(std::move(path)) {
    // Made once, before any request: many threads switching a new file to WAL at once would
    // find it locked.
    on_store(path_, [](db_backend::CompatConnection &c) {
        c.execute("CREATE TABLE IF NOT EXISTS sesiones (clave TEXT PRIMARY KEY, inicio INTEGER NOT "
                  "NULL)");
    });
}

std::string SqliteSessionStore::path_in(const std::string &data_dir) {
    return (std::filesystem::path(data_dir) / ".sessions.db").string();
}

// Adding an id again replaces its row, so its start time becomes the newer one.
void SqliteSessionStore::add(const std::string &id, long long signed_in) {
    on_store(path_, [&](db_backend::CompatConnection &c) {
        c.execute("INSERT OR REPLACE INTO sesiones (clave, inicio) VALUES (?, ?)",
                  {util::sha256_hex(id), signed_in});
    });
}

// Only presence is tested, not age: an old sign-in counts as open until purge deletes it.
bool SqliteSessionStore::contains(const std::string &id) const {
    return on_store(path_, [&](db_backend::CompatConnection &c) {
        return c.execute("SELECT 1 FROM sesiones WHERE clave = ?", {util::sha256_hex(id)})
            .fetchone()
            .has_value();
    });
}

void SqliteSessionStore::remove(const std::string &id) {
    on_store(path_, [&](db_backend::CompatConnection &c) {
        c.execute("DELETE FROM sesiones WHERE clave = ?", {util::sha256_hex(id)});
    });
}

// The bound itself is kept: with oldest = 1000, a sign-in from 999 goes and one from 1000 stays.
void SqliteSessionStore::purge(long long oldest) {
    on_store(path_, [&](db_backend::CompatConnection &c) {
        c.execute("DELETE FROM sesiones WHERE inicio < ?", {oldest});
    });
}

} // namespace ostrevia
