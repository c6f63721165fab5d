#include "backups/wal_copy.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "util/owned_fd.hpp"

namespace ostrevia::backups {

namespace {

constexpr std::size_t kWalHeader = 32;
constexpr std::size_t kFrameHeader = 24;
constexpr std::uint32_t kWalVersion = 3007000;
constexpr off_t kStep = 8 << 20; // bytes of the main file copied between two reports

std::uint32_t big_endian(const unsigned char *p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint32_t little_endian(const unsigned char *p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
           std::uint32_t{p[0]};
}

// The running checksum of the -wal file over `n` bytes (a multiple of 8), in the byte order
// its magic number names.
void checksum(bool big, const unsigned char *p, std::size_t n, std::uint32_t &s0,
              std::uint32_t &s1) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        s0 += (big ? big_endian(p + i) : little_endian(p + i)) + s1;
        s1 += (big ? big_endian(p + i + 4) : little_endian(p + i + 4)) + s0;
    }
}

bool read_at(int fd, unsigned char *buffer, std::size_t n, off_t offset) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, buffer + done, n - done, offset + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

void write_at(int fd, const unsigned char *buffer, std::size_t n, off_t offset,
              const std::string &path) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd, buffer + done, n - done, offset + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            throw std::runtime_error(path + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(w);
    }
}

// What the -wal file holds: its header, and for each page the offset of its latest frame among
// the committed transactions, with the database's size in pages after the last of them.
struct Frames {
    std::optional<std::array<unsigned char, kWalHeader>> header; // none: no valid -wal file
    std::map<std::uint32_t, off_t> pages;
    std::uint32_t database_pages = 0; // 0: no committed transaction
};

Frames read_wal(int fd, int page_size) {
    Frames out;
    std::array<unsigned char, kWalHeader> header{};
    if (fd < 0 || !read_at(fd, header.data(), header.size(), 0))
        return out;
    const std::uint32_t magic = big_endian(header.data());
    if ((magic & 0xfffffffe) != 0x377f0682 || big_endian(header.data() + 4) != kWalVersion)
        return out;
    std::uint32_t size = big_endian(header.data() + 8);
    if (size == 1)
        size = 65536;
    const bool big = (magic & 1) != 0;
    std::uint32_t s0 = 0, s1 = 0;
    checksum(big, header.data(), 24, s0, s1);
    if (s0 != big_endian(header.data() + 24) || s1 != big_endian(header.data() + 28))
        return out;
    out.header = header;
    if (size != static_cast<std::uint32_t>(page_size))
        return out; // frames of another page size belong to no transaction of this database
    std::vector<unsigned char> frame(kFrameHeader + size);
    std::map<std::uint32_t, off_t> pending;
    for (off_t at = kWalHeader;; at += static_cast<off_t>(frame.size())) {
        if (!read_at(fd, frame.data(), frame.size(), at))
            break;
        if (std::memcmp(frame.data() + 8, header.data() + 16, 8) != 0)
            break; // a frame of an earlier generation of the file
        checksum(big, frame.data(), 8, s0, s1);
        checksum(big, frame.data() + kFrameHeader, size, s0, s1);
        if (s0 != big_endian(frame.data() + 16) || s1 != big_endian(frame.data() + 20))
            break;
        const std::uint32_t page = big_endian(frame.data());
        if (page == 0)
            break;
        pending[page] = at;
        if (const std::uint32_t commit = big_endian(frame.data() + 4); commit != 0) {
            for (const auto &[p, offset] : pending)
                out.pages[p] = offset;
            pending.clear();
            out.database_pages = commit;
        }
    }
    return out;
}

// SQLite's own descriptor of the main file of `from`, or -1. A descriptor of our own would not
// do: closing it would drop every lock this process holds on the file (the connections' among
// them). The unix file system layer keeps the descriptor in its file object right after the
// methods, the layer and the lock record; the layer's name and the descriptor's device and
// inode, against the file's, confirm it (anything else only means the copy goes through SQLite).
int sqlite_descriptor(sqlite3 *from, const std::string &source) {
    sqlite3_vfs *vfs = nullptr;
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(from, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || !vfs ||
        !vfs->zName || std::strcmp(vfs->zName, "unix") != 0 ||
        sqlite3_file_control(from, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        !file) {
        return -1;
    }
    struct UnixFile {
        const sqlite3_io_methods *methods;
        sqlite3_vfs *vfs;
        void *inode;
        int descriptor;
    };
    const int fd = reinterpret_cast<const UnixFile *>(file)->descriptor;
    struct stat by_path {
    }, by_fd{};
    if (fd < 0 || ::stat(source.c_str(), &by_path) != 0 || ::fstat(fd, &by_fd) != 0 ||
        by_path.st_dev != by_fd.st_dev || by_path.st_ino != by_fd.st_ino) {
        return -1;
    }
    return fd;
}

// Copies `length` bytes of `in` to `out` from the start, in the kernel when the file systems
// allow it, reporting as it goes. False when `in` ended before (a checkpoint cut it short).
bool copy_main_file(int in, int out, off_t length, const std::string &target,
                    const std::function<bool(off_t)> &report) {
    bool in_kernel = true;
    std::vector<unsigned char> buffer;
    for (off_t done = 0; done < length;) {
        const off_t step = std::min(kStep, length - done);
        for (off_t moved = 0; moved < step;) {
            if (in_kernel) {
                loff_t from = done + moved;
                loff_t to = from;
                const ssize_t n = ::copy_file_range(in, &from, out, &to,
                                                    static_cast<std::size_t>(step - moved), 0);
                if (n > 0) {
                    moved += n;
                    continue;
                }
                if (n == 0)
                    return false;
                if (errno == EINTR)
                    continue;
                if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                    throw std::runtime_error(target + ": " + std::strerror(errno));
                in_kernel = false; // through this process from here on
            }
            buffer.resize(1 << 20);
            const std::size_t n = static_cast<std::size_t>(
                std::min<off_t>(static_cast<off_t>(buffer.size()), step - moved));
            if (!read_at(in, buffer.data(), n, done + moved))
                return false;
            write_at(out, buffer.data(), n, done + moved, target);
            moved += static_cast<off_t>(n);
        }
        // The step starts for the disk at once, and the one before must be there: the copy never
        // leaves more than two steps for a final flush, which would hold up every other sync
        // of the file system (the application's commits) for as long as it takes.
        ::sync_file_range(out, done, step, SYNC_FILE_RANGE_WRITE);
        if (done >= kStep) {
            ::sync_file_range(out, done - kStep, kStep,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER);
        }
        done += step;
        if (!report(done))
            throw Cancelado();
    }
    return true;
}

} // namespace

bool copy_with_wal(sqlite3 *from, const std::string &source, const std::string &target,
                   const Avance &avance) {
    const int main_file = sqlite_descriptor(from, source);
    if (main_file < 0)
        return false;
    int page_size = 0;
    {
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(from, "PRAGMA page_size", -1, &raw, nullptr) != SQLITE_OK)
            return false;
        if (sqlite3_step(raw) == SQLITE_ROW)
            page_size = sqlite3_column_int(raw, 0);
        sqlite3_finalize(raw);
    }
    struct stat st {};
    if (page_size <= 0 || ::fstat(main_file, &st) != 0)
        return false;
    // The -wal file holds no lock of SQLite's: a descriptor of our own is safe there.
    util::OwnedFd wal(::open((source + "-wal").c_str(), O_RDONLY | O_CLOEXEC));
    const off_t main_length = st.st_size - st.st_size % page_size;
    const Frames frames = read_wal(wal.fd(), page_size);

    util::OwnedFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd() < 0)
        throw std::runtime_error(target + ": " + std::strerror(errno));
    auto give_up = [&] {
        out.reset();
        std::error_code ec;
        std::filesystem::remove(target, ec);
        return false;
    };
    try {
        const long long total =
            main_length / page_size + static_cast<long long>(frames.pages.size());
        if (avance && !avance(0, total))
            throw Cancelado();
        if (!copy_main_file(main_file, out.fd(), main_length, target, [&](off_t done) {
                return !avance || avance(done / page_size, total);
            })) {
            return give_up();
        }
        std::vector<unsigned char> page(static_cast<std::size_t>(page_size));
        for (const auto &[number, offset] : frames.pages) {
            if (frames.database_pages != 0 && number > frames.database_pages)
                continue; // cut off by a later transaction
            if (!read_at(wal.fd(), page.data(), page.size(),
                         offset + static_cast<off_t>(kFrameHeader))) {
                return give_up();
            }
            write_at(out.fd(), page.data(), page.size(), static_cast<off_t>(number - 1) * page_size,
                     target);
        }
        // The database's size: as the last transaction left it, or the main file's. Every page
        // beyond the main file must have come from a frame.
        const off_t pages =
            frames.database_pages != 0 ? frames.database_pages : main_length / page_size;
        for (off_t p = main_length / page_size + 1; p <= pages; ++p) {
            if (frames.pages.count(static_cast<std::uint32_t>(p)) == 0)
                return give_up();
        }
        if (::ftruncate(out.fd(), pages * page_size) != 0)
            throw std::runtime_error(target + ": " + std::strerror(errno));
        // The -wal file must still be the generation whose frames were read.
        if (frames.header) {
            std::array<unsigned char, kWalHeader> now{};
            if (!read_at(wal.fd(), now.data(), now.size(), 0) || now != *frames.header)
                return give_up();
        }
        // A database in rollback-journal mode: the two format version bytes say 1, not 2 (WAL).
        std::array<unsigned char, 100> head{};
        util::OwnedFd check(::open(target.c_str(), O_RDWR | O_CLOEXEC));
        if (check.fd() < 0 || !read_at(check.fd(), head.data(), head.size(), 0) ||
            std::memcmp(head.data(), "SQLite format 3", 16) != 0) {
            return give_up();
        }
        const unsigned char rollback[2] = {1, 1};
        write_at(check.fd(), rollback, 2, 18, target);
        if (avance && !avance(total, total))
            throw Cancelado();
        return true;
    } catch (...) {
        give_up();
        throw;
    }
}

} // namespace ostrevia::backups
