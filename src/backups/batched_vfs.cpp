/*
 * Registers a SQLite file system layer that sits on the default one and joins consecutive small
 * writes into one larger write. Each open file gathers bytes in its own buffer, and flush() hands
 * them to the real file when a write does not continue the run or no longer fits. Reads, size
 * queries, truncation, syncs, unlocks and closing flush first, so they act on a file that holds
 * the gathered bytes. batched_vfs() must run before a connection is opened through the layer,
 * since it fills the shared tables and returns the name to open with.
 */
#include "backups/batched_vfs.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace ostrevia::backups {

namespace {

// The operating system layer underneath takes at most 128 KiB less one byte per write.
constexpr int kBatch = 120 * 1024;

// SQLite allocates szOsFile bytes per open file: this header, then the real file's own bytes.
struct BatchedFile {
    sqlite3_file base; // must come first: SQLite sees a sqlite3_file
    sqlite3_file *real;
    // kBatch bytes, allocated in x_open and freed in x_close or when the open fails.
    char *buffer;
    sqlite3_int64 start; // file offset of buffer[0]
    int length;          // bytes gathered
};

// SQLite keeps pointers to g_vfs and g_methods after registration, so they need static lifetime.
sqlite3_vfs g_vfs;
sqlite3_vfs *g_real = nullptr;
sqlite3_io_methods g_methods;

BatchedFile *self(sqlite3_file *f) {
    return reinterpret_cast<BatchedFile *>(f);
}
sqlite3_file *real(sqlite3_file *f) {
    return self(f)->real;
}
const sqlite3_io_methods &io(sqlite3_file *f) {
    return *real(f)->pMethods;
}

// Empties the buffer even when the write fails, so the bytes are not tried again. The error goes
// to the call that caused the flush, which can come later than the x_write that accepted them.
int flush(BatchedFile *b) {
    if (b->length == 0)
        return SQLITE_OK;
    const int rc = b->real->pMethods->xWrite(b->real, b->buffer, b->length, b->start);
    b->length = 0;
    return rc;
}

// The real file is closed and the buffer freed even if the last flush fails; that write error then
// takes precedence over the result of closing.
int x_close(sqlite3_file *f) {
    BatchedFile *b = self(f);
    const int written = flush(b);
    const int closed = io(f).xClose(b->real);
    std::free(b->buffer);
    b->buffer = nullptr;
    return written != SQLITE_OK ? written : closed;
}

int x_read(sqlite3_file *f, void *out, int amount, sqlite3_int64 offset) {
    if (const int rc = flush(self(f)); rc != SQLITE_OK)
        return rc;
    return io(f).xRead(real(f), out, amount, offset);
}

int x_write(sqlite3_file *f, const void *data, int amount, sqlite3_int64 offset) {
    BatchedFile *b = self(f);
    // With 4096-byte pages from offset 0, the second page (offset 4096 == 0 + 4096) is appended.
    // Thirty pages fill the 122880 bytes; the next one causes a flush and starts a new run at
    // offset 122880.
    const bool follows = b->length > 0 && offset == b->start + b->length;
    if (follows && b->length + amount <= kBatch) {
        std::memcpy(b->buffer + b->length, data, static_cast<std::size_t>(amount));
        b->length += amount;
        return SQLITE_OK;
    }
    // Flushing before the new data is taken keeps the writes in order, so a later write to the
    // same offset still wins.
    if (const int rc = flush(b); rc != SQLITE_OK)
        return rc;
    // Data as large as the buffer gains nothing from being gathered and goes straight through; the
    // buffer is already empty here.
    if (amount >= kBatch)
        return io(f).xWrite(b->real, data, amount, offset);
    std::memcpy(b->buffer, data, static_cast<std::size_t>(amount));
    b->start = offset;
    b->length = amount;
    return SQLITE_OK;
}

// Bytes gathered beyond the new size would otherwise be written after the cut and make the file
// grow again.
int x_truncate(sqlite3_file *f, sqlite3_int64 size) {
    if (const int rc = flush(self(f)); rc != SQLITE_OK)
        return rc;
    return io(f).xTruncate(real(f), size);
}

int x_sync(sqlite3_file *f, int flags) {
    if (const int rc = flush(self(f)); rc != SQLITE_OK)
        return rc;
    return io(f).xSync(real(f), flags);
}

int x_file_size(sqlite3_file *f, sqlite3_int64 *size) {
    if (const int rc = flush(self(f)); rc != SQLITE_OK)
        return rc;
    return io(f).xFileSize(real(f), size);
}

int x_lock(sqlite3_file *f, int level) {
    return io(f).xLock(real(f), level);
}

// The bytes must reach the file while the lock is still held, or another connection could read it
// without them.
int x_unlock(sqlite3_file *f, int level) {
    if (const int rc = flush(self(f)); rc != SQLITE_OK)
        return rc;
    return io(f).xUnlock(real(f), level);
}

int x_check_reserved(sqlite3_file *f, int *out) {
    return io(f).xCheckReservedLock(real(f), out);
}

int x_file_control(sqlite3_file *f, int op, void *arg) {
    if (const int rc = flush(self(f)); rc != SQLITE_OK)
        return rc;
    return io(f).xFileControl(real(f), op, arg);
}

int x_sector_size(sqlite3_file *f) {
    return io(f).xSectorSize(real(f));
}

int x_device_characteristics(sqlite3_file *f) {
    return io(f).xDeviceCharacteristics(real(f));
}

// Shared memory (WAL mode) and memory mapping are passed through; a mapping first sees what is
// gathered written out.
int x_shm_map(sqlite3_file *f, int region, int size, int extend, void volatile **out) {
    return io(f).xShmMap(real(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file *f, int offset, int n, int flags) {
    return io(f).xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file *f) {
    io(f).xShmBarrier(real(f));
}
int x_shm_unmap(sqlite3_file *f, int delete_flag) {
    return io(f).xShmUnmap(real(f), delete_flag);
}
int x_fetch(sqlite3_file *f, sqlite3_int64 offset, int amount, void **out) {
    if (const int rc = flush(self(f)); rc != SQLITE_OK)
        return rc;
    return io(f).xFetch(real(f), offset, amount, out);
}
int x_unfetch(sqlite3_file *f, sqlite3_int64 offset, void *p) {
    return io(f).xUnfetch(real(f), offset, p);
}

int x_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out_flags) {
    BatchedFile *b = self(f);
    b->base.pMethods = nullptr; // SQLite calls no method of a file whose open failed
    // The real file's object lies right after the header, in the extra room that szOsFile asks
    // for.
    b->real = reinterpret_cast<sqlite3_file *>(b + 1);
    b->length = 0;
    b->start = 0;
    b->buffer = static_cast<char *>(std::malloc(kBatch));
    if (!b->buffer)
        return SQLITE_NOMEM;
    const int rc = g_real->xOpen(g_real, name, b->real, flags, out_flags);
    if (rc != SQLITE_OK || !b->real->pMethods) {
        // A failed open can still leave methods set, and then the real file has to be closed.
        if (b->real->pMethods)
            b->real->pMethods->xClose(b->real);
        std::free(b->buffer);
        b->buffer = nullptr;
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    // Set only once everything has succeeded, so SQLite never calls these methods on a half-opened
    // file.
    b->base.pMethods = &g_methods;
    return SQLITE_OK;
}

} // namespace

const char *batched_vfs() {
    static std::once_flag once;
    // If the setup throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] {
        sqlite3_initialize();
        g_real = sqlite3_vfs_find(nullptr);
        if (!g_real)
            throw std::runtime_error("SQLite no tiene un sistema de archivos predeterminado");
        // Copying the default layer keeps its other functions, such as deleting files and
        // resolving paths; only opening is replaced.
        g_vfs = *g_real;
        g_vfs.zName = "ostrevia-lotes";
        g_vfs.pNext = nullptr;
        g_vfs.szOsFile = static_cast<int>(sizeof(BatchedFile)) + g_real->szOsFile;
        g_vfs.xOpen = x_open;

        g_methods = sqlite3_io_methods{};
        g_methods.iVersion = 3;
        g_methods.xClose = x_close;
        g_methods.xRead = x_read;
        g_methods.xWrite = x_write;
        g_methods.xTruncate = x_truncate;
        g_methods.xSync = x_sync;
        g_methods.xFileSize = x_file_size;
        g_methods.xLock = x_lock;
        g_methods.xUnlock = x_unlock;
        g_methods.xCheckReservedLock = x_check_reserved;
        g_methods.xFileControl = x_file_control;
        g_methods.xSectorSize = x_sector_size;
        g_methods.xDeviceCharacteristics = x_device_characteristics;
        g_methods.xShmMap = x_shm_map;
        g_methods.xShmLock = x_shm_lock;
        g_methods.xShmBarrier = x_shm_barrier;
        g_methods.xShmUnmap = x_shm_unmap;
        g_methods.xFetch = x_fetch;
        g_methods.xUnfetch = x_unfetch;
        // The 0 keeps the default file system as it is, so only connections that name this layer
        // use it.
        if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK)
            throw std::runtime_error("No se pudo registrar el sistema de archivos de las copias");
    });
    return g_vfs.zName;
}

} // namespace ostrevia::backups
