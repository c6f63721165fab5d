#include "backups/sqlite_copy.hpp"

#include "backups/batched_vfs.hpp"
#include "backups/sqlite_handle.hpp"
#include "backups/wal_copy.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

struct BackupFinish {
    void operator()(sqlite3_backup *b) const { sqlite3_backup_finish(b); }
};
using BackupHandle = std::unique_ptr<sqlite3_backup, BackupFinish>;

std::once_flag g_library_once;

} // namespace

DbHandle open_database(const std::string &path, int flags, const char *vfs) {
    // The same library set-up as the application's connections, whichever opens first.
    std::call_once(g_library_once, [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sqlite3_initialize();
    });
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, vfs);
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

namespace {

constexpr int kStepPages = 4096;

// A read transaction of `db`, begun at once (its first read waits like any reader's) and
// ended with the object: its snapshot holds for as long.
class ReadTransaction {
  public:
    explicit ReadTransaction(sqlite3 *db) : db_(db) {
        exec(db, "BEGIN");
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (true) {
            const int rc =
                sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK)
                break;
            if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) ||
                std::chrono::steady_clock::now() >= give_up) {
                const std::string message = sqlite3_errmsg(db);
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                throw std::runtime_error(message);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~ReadTransaction() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }
    ReadTransaction(const ReadTransaction &) = delete;
    ReadTransaction &operator=(const ReadTransaction &) = delete;

  private:
    sqlite3 *db_;
};

// The first column of the first row of `sql`, as text.
std::string first_text(sqlite3 *db, const char *sql) {
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW)
        throw std::runtime_error(sqlite3_errmsg(db));
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0));
    return text ? text : "";
}

// Copies `from` into `to` through SQLite in steps of kStepPages pages, inside a read transaction
// of `from` that the caller holds. A copy made in several steps starts over whenever another
// connection writes to the source between two steps, and with a steady writer never ends; the
// one read transaction keeps the one snapshot (writers go on in WAL mode), so the copy never
// starts over. It also holds the write lock of the target from the first step to the end.
void copy_pages(sqlite3 *from, sqlite3 *to, const Avance &avance) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    BackupHandle backup(sqlite3_backup_init(to, "main", from, "main"));
    if (!backup)
        throw std::runtime_error(sqlite3_errmsg(to));
    while (true) {
        const int rc = sqlite3_backup_step(backup.get(), kStepPages);
        if (rc == SQLITE_DONE)
            break;
        if (rc == SQLITE_OK) {
            if (avance) {
                const long long total = sqlite3_backup_pagecount(backup.get());
                if (!avance(total - sqlite3_backup_remaining(backup.get()), total))
                    throw Cancelado();
            }
            continue;
        }
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) &&
            std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        throw std::runtime_error(sqlite3_errstr(rc));
    }
    const long long total = sqlite3_backup_pagecount(backup.get());
    const int rc = sqlite3_backup_finish(backup.release());
    if (rc != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(to));
    if (avance && !avance(total, total))
        throw Cancelado();
}

void copy_all(sqlite3 *from, sqlite3 *to, const Avance &avance) {
    if (avance && !avance(0, -1))
        throw Cancelado();
    const ReadTransaction read(from);
    copy_pages(from, to, avance);
}

// The calling thread's disk priority set to the idle class while the object lives (the block
// layer serves it when no other request waits); the earlier priority afterwards. Where the
// system refuses, nothing changes.
class IdleDiskPriority {
  public:
    IdleDiskPriority() : before_(static_cast<int>(::syscall(SYS_ioprio_get, kWhoProcess, 0))) {
        if (before_ >= 0)
            ::syscall(SYS_ioprio_set, kWhoProcess, 0, kIdleClass << kClassShift);
    }
    ~IdleDiskPriority() {
        if (before_ >= 0)
            ::syscall(SYS_ioprio_set, kWhoProcess, 0, before_);
    }
    IdleDiskPriority(const IdleDiskPriority &) = delete;
    IdleDiskPriority &operator=(const IdleDiskPriority &) = delete;

  private:
    // From the kernel's interface (linux/ioprio.h): "who" 1 is a thread id (0: the caller); the
    // class sits above bit 13; class 3 is idle.
    static constexpr int kWhoProcess = 1;
    static constexpr int kClassShift = 13;
    static constexpr int kIdleClass = 3;
    int before_;
};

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

void copy_database(const std::string &source, const std::string &target, const Avance &avance) {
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
        // The copy's writes are the disk's idle work: the application's own commits (a sync
        // each) go first.
        const IdleDiskPriority idle;
        {
            DbHandle from = open_database(source, SQLITE_OPEN_READWRITE);
            if (avance && !avance(0, -1))
                throw Cancelado();
            const ReadTransaction read(from.get());
            // In WAL mode, as files (the main file in the kernel, the committed frames over it)
            // under the read transaction; through SQLite when that cannot be done.
            const bool copied = first_text(from.get(), "PRAGMA journal_mode") == "wal" &&
                                copy_with_wal(from.get(), source, target, avance);
            if (!copied) {
                // The target is a new temporary file that is flushed and renamed only when
                // complete: it needs no journal and no syncs of its own while the pages are
                // written, and its pages, written in order, go to disk in large writes.
                DbHandle to = open_database(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                            batched_vfs());
                exec(to.get(), "PRAGMA journal_mode=OFF");
                exec(to.get(), "PRAGMA synchronous=OFF");
                copy_pages(from.get(), to.get(), avance);
                // The copied header says WAL when the source was: one self-contained file.
                exec(to.get(), "PRAGMA journal_mode=DELETE");
            }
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
        DbHandle db = open_database(path, SQLITE_OPEN_READONLY);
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

void restore_database(const std::string &source, const std::string &target, const Avance &avance) {
    DbHandle from = open_database(source, SQLITE_OPEN_READONLY);
    DbHandle to = open_database(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    copy_all(from.get(), to.get(), avance);
}

void copy_file(const std::string &from, const std::string &to, const Avance &avance) {
    const fs::path target(to);
    const std::string temp = (target.parent_path() / ("." + target.filename().string() + "." +
                                                      std::to_string(::getpid()) + ".part"))
                                 .string();
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw std::runtime_error(from + ": " + std::strerror(errno));
    struct CloseFd {
        int fd;
        ~CloseFd() {
            if (fd >= 0)
                ::close(fd);
        }
    } close_in{in};
    struct stat st {};
    if (::fstat(in, &st) != 0)
        throw std::runtime_error(from + ": " + std::strerror(errno));
    CloseFd close_out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (close_out.fd < 0)
        throw std::runtime_error(temp + ": " + std::strerror(errno));
    try {
        std::string buffer(1 << 20, '\0');
        long long done = 0;
        while (true) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw std::runtime_error(from + ": " + std::strerror(errno));
            if (n == 0)
                break;
            for (ssize_t written = 0; written < n;) {
                const ssize_t w = ::write(close_out.fd, buffer.data() + written,
                                          static_cast<std::size_t>(n - written));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    throw std::runtime_error(to + ": " + std::strerror(errno));
                written += w;
            }
            done += n;
            if (avance && !avance(done, st.st_size))
                throw Cancelado();
        }
        if (::fchmod(close_out.fd, st.st_mode & 07777) != 0 || ::fsync(close_out.fd) != 0)
            throw std::runtime_error(to + ": " + std::strerror(errno));
        const struct timespec times[2] = {st.st_mtim, st.st_mtim};
        if (::futimens(close_out.fd, times) != 0)
            throw std::runtime_error(to + ": " + std::strerror(errno));
        ::close(close_out.fd);
        close_out.fd = -1;
        if (::rename(temp.c_str(), to.c_str()) != 0)
            throw std::runtime_error(to + ": " + std::strerror(errno));
    } catch (...) {
        std::error_code ec;
        fs::remove(temp, ec);
        throw;
    }
    sync_folder(target.parent_path().string());
}

} // namespace ostrevia::backups
