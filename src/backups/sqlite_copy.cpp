#include "backups/sqlite_copy.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace ostrevia::backups {

namespace {

struct DbClose {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbClose>;

struct BackupFinish {
    void operator()(sqlite3_backup *b) const { sqlite3_backup_finish(b); }
};
using BackupHandle = std::unique_ptr<sqlite3_backup, BackupFinish>;

std::once_flag g_library_once;

DbHandle open(const std::string &path, int flags) {
    // The same library set-up as the application's connections, whichever opens first.
    std::call_once(g_library_once, [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sqlite3_initialize();
    });
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    DbHandle db(raw);
    if (rc != SQLITE_OK) {
        throw std::runtime_error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    }
    sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

void exec(sqlite3 *db, const char *sql) {
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw std::runtime_error(text);
    }
}

// Copies `from` into `to` in a single step. A copy made in several steps starts over whenever
// another connection writes to the source, and with a steady writer never ends; one step holds
// a read transaction on the source (writers go on in WAL mode) and the write lock of the target.
void copy_all(sqlite3 *from, sqlite3 *to) {
    BackupHandle backup(sqlite3_backup_init(to, "main", from, "main"));
    if (!backup)
        throw std::runtime_error(sqlite3_errmsg(to));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        const int rc = sqlite3_backup_step(backup.get(), -1);
        if (rc == SQLITE_DONE)
            break;
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) &&
            std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        throw std::runtime_error(sqlite3_errstr(rc));
    }
    const int rc = sqlite3_backup_finish(backup.release());
    if (rc != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(to));
}

struct timespec later(const struct timespec &a, const struct timespec &b) {
    if (a.tv_sec != b.tv_sec)
        return a.tv_sec > b.tv_sec ? a : b;
    return a.tv_nsec >= b.tv_nsec ? a : b;
}

} // namespace

void sync_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(path + ": " + std::strerror(errno));
    const int rc = ::fsync(fd);
    const int e = errno;
    ::close(fd);
    if (rc != 0)
        throw std::runtime_error(path + ": " + std::strerror(e));
}

void sync_folder(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(path + ": " + std::strerror(errno));
    ::fsync(fd); // some file systems refuse fsync on folders; the rename is done either way
    ::close(fd);
}

void copy_database(const std::string &source, const std::string &target) {
    struct stat db_stat {};
    if (::stat(source.c_str(), &db_stat) != 0) {
        throw std::runtime_error(source + ": " + std::strerror(errno));
    }
    // Taken before the copy: a write during the copy is not in it, so it must not count.
    struct timespec mtime = db_stat.st_mtim;
    struct stat wal_stat {};
    if (::stat((source + "-wal").c_str(), &wal_stat) == 0)
        mtime = later(mtime, wal_stat.st_mtim);

    std::error_code ec;
    if (fs::exists(target, ec))
        throw std::runtime_error(target + " ya existe");
    try {
        {
            DbHandle from = open(source, SQLITE_OPEN_READWRITE);
            DbHandle to = open(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            // The target is a new temporary file that is flushed and renamed only when complete:
            // it needs no journal and no syncs of its own while the pages are written.
            exec(to.get(), "PRAGMA journal_mode=OFF");
            exec(to.get(), "PRAGMA synchronous=OFF");
            copy_all(from.get(), to.get());
            // The copied header says WAL when the source was: one self-contained file instead.
            exec(to.get(), "PRAGMA journal_mode=DELETE");
        }
        sync_file(target);
        if (::chmod(target.c_str(), db_stat.st_mode & 07777) != 0) {
            throw std::runtime_error(target + ": " + std::strerror(errno));
        }
        const struct timespec times[2] = {mtime, mtime};
        if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) {
            throw std::runtime_error(target + ": " + std::strerror(errno));
        }
    } catch (...) {
        fs::remove(target, ec);
        fs::remove(target + "-journal", ec);
        fs::remove(target + "-wal", ec);
        fs::remove(target + "-shm", ec);
        throw;
    }
}

bool is_sound_database(const std::string &path) {
    try {
        DbHandle db = open(path, SQLITE_OPEN_READONLY);
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(db.get(), "PRAGMA quick_check", -1, &raw, nullptr) != SQLITE_OK)
            return false;
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
        if (sqlite3_step(stmt.get()) != SQLITE_ROW)
            return false;
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0));
        return text && std::strcmp(text, "ok") == 0 && sqlite3_step(stmt.get()) == SQLITE_DONE;
    } catch (const std::exception &) {
        return false;
    }
}

void restore_database(const std::string &source, const std::string &target) {
    DbHandle from = open(source, SQLITE_OPEN_READONLY);
    DbHandle to = open(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    copy_all(from.get(), to.get());
}

} // namespace ostrevia::backups
