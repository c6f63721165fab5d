#pragma once
// Consistent copies of live SQLite databases. A byte copy of a database in write-ahead-log mode
// misses the committed transactions still in its -wal file, and a file copied over a live
// database is spoiled by the old -wal and -shm files: the copy puts the committed frames of the
// -wal file over the main file's pages, under a read transaction (wal_copy.hpp), or copies what a
// reader sees through SQLite's online backup API; a restore writes through the target's own
// journal.

#include <functional>
#include <string>

#include "core/result.hpp"

namespace ostrevia::backups {

// Told the pages (or bytes) copied so far and the total; false stops the copy, which then throws
// Cancelado after removing what it wrote.
using Avance = std::function<bool(long long hechos, long long total)>;

// Copies the database at `source` into the new file `target`: the copy holds every transaction
// committed before the copy began (and possibly some committed while it began), while other
// connections keep writing. It runs inside one read transaction of the source, so a writer never
// makes it start over. A database in WAL mode is copied as files (see wal_copy.hpp); otherwise,
// or when that cannot be done, the pages go over through SQLite's online backup. Either way in
// steps reported to `avance`, which may stop the copy. The copy is left in rollback-journal
// mode (one self-contained file), flushed to disk, with the source's permission bits and, as
// modification time, the later of the source's and its -wal file's. `target` must not exist.
// Throws std::runtime_error, or Cancelado; either way `target` is removed.
void copy_database(const std::string &source, const std::string &target, const Avance &avance = {});

// True when `path` is an SQLite database that passes PRAGMA quick_check. Never throws.
bool is_sound_database(const std::string &path);

// Replaces the contents of the database at `target` (created when missing) with those of the
// database `source`, in one write transaction of the target: connections open on the target see
// either the old or the new contents. Throws std::runtime_error.
void restore_database(const std::string &source, const std::string &target,
                      const Avance &avance = {});

// Copies the plain file `from` to `to` (which it replaces) a block at a time, reporting bytes to
// `avance`; the copy has the source's modification time and permission bits and is flushed to
// disk. Throws std::runtime_error or Cancelado; on either, `to` is left as it was.
void copy_file(const std::string &from, const std::string &to, const Avance &avance = {});

// Makes the file's contents and its folder's entry durable. Throws std::runtime_error.
void sync_file(const std::string &path);
void sync_folder(const std::string &path);

} // namespace ostrevia::backups
