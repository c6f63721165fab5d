#pragma once
// The copy of a live SQLite database in write-ahead-log mode as files: the main file copied by
// the kernel, then, over it, the latest page of every committed frame of the -wal file (read and
// checked as the file format defines it: salts and running checksums), so that the copy holds
// every transaction committed up to the last complete one found there.
//
// It relies on one guarantee of SQLite's isolation: while a read transaction is open on the
// source, no checkpoint writes into the main file a page newer than that transaction's snapshot,
// and the -wal file is not started over while its frames are in use. So the caller opens a read
// transaction first and keeps it until the copy returns: every page of the main file is then
// either as it was or as a frame already in the -wal file has it, and that frame goes over it.
// If the -wal file was started over all the same (a reader that needed none of its frames does
// not keep it), the copy gives up and the caller copies another way.

#include <sqlite3.h>

#include <string>

#include "backups/sqlite_copy.hpp"

namespace ostrevia::backups {

// Copies the database `source` (in WAL mode, open as `from`, which holds a read transaction for
// the whole call) into the new file `target`, reporting pages to `avance`. The copy is left as a
// database in rollback-journal mode, not yet flushed to disk. Returns false, with `target`
// removed, when the -wal file changed generation during the copy or the files are not what it
// expects (the caller then copies through SQLite). Throws Cancelado or std::runtime_error after
// removing `target`.
bool copy_with_wal(sqlite3 *from, const std::string &source, const std::string &target,
                   const Avance &avance);

} // namespace ostrevia::backups
