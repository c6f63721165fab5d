#pragma once
// An SQLite file system layer for the new files that the backups write: it hands the operating
// system the pages that SQLite writes one by one (4 KiB each) as writes of up to 120 KiB, gathered
// while they follow each other in the file. Every other call (a read, the size, a sync, a
// truncation, closing) first writes out what is gathered, so SQLite always sees the file as it
// wrote it. Meant for files that one connection alone uses, such as a copy being made.

namespace ostrevia::backups {

// The layer's name for sqlite3_open_v2, registered on first use (not as the default).
const char *batched_vfs();

} // namespace ostrevia::backups
