#pragma once
// Consistent copies of live SQLite databases through SQLite's online backup API. A byte copy of
// a database in write-ahead-log mode misses the committed transactions still in its -wal file,
// and a file copied over a live database is spoiled by the old -wal and -shm files; the backup
// API copies what a reader sees and writes through the target's own journal.

#include <string>

namespace ostrevia::backups {

// Copies the database at `source` into the new file `target` in one step: the copy holds every
// transaction committed before the copy began, while other connections keep writing. The copy
// is left in rollback-journal mode (one self-contained file), flushed to disk, with the
// source's permission bits and, as modification time, the later of the source's and its -wal
// file's. `target` must not exist. Throws std::runtime_error; a failure removes `target`.
void copy_database(const std::string &source, const std::string &target);

// True when `path` is an SQLite database that passes PRAGMA quick_check. Never throws.
bool is_sound_database(const std::string &path);

// Replaces the contents of the database at `target` (created when missing) with those of the
// database `source`, in one write transaction of the target: connections open on the target see
// either the old or the new contents. Throws std::runtime_error.
void restore_database(const std::string &source, const std::string &target);

// Makes the file's contents and its folder's entry durable. Throws std::runtime_error.
void sync_file(const std::string &path);
void sync_folder(const std::string &path);

} // namespace ostrevia::backups
