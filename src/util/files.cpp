/*
 * Reads and writes whole files through POSIX descriptors and reports failures by return value.
 * Both writers share write_all: one overwrites the file in place, the other fills a temporary file
 * and renames it, so a reader opening the path finds either the old content or the new.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/random.hpp"

namespace ostrevia::util {

bool read_file(const std::string &path, std::string &out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Assigned only after the whole file was read, so a failure leaves the caller's string as it
    // was.
    out = std::move(data);
    return true;
}

bool write_all(int fd, const std::string &content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may take fewer bytes than offered; the next round goes on from here.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_private_file(const std::string &path, const std::string &content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, content);
    // The mode given to open counts only for a file it creates, so an existing one is narrowed
    // here. The call stands left of && to run even after a failed write, as does close below.
    ok = (::fchmod(fd, 0600) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    return ok;
}

std::string replace_file_atomically(const std::string &path, const std::string &content) {
    // The temporary file is in the same folder because rename cannot cross file systems.
    const std::string tmp = path + ".tmp-" + to_hex(random_bytes(6));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::strerror(errno);
    // Flushed before the rename, so that after a crash the name does not lead to content that
    // never reached the disk.
    const bool ok = write_all(fd, content) && ::fsync(fd) == 0;
    // Kept now, since close and unlink may change errno.
    const int saved = errno;
    if (::close(fd) != 0 || !ok) {
        ::unlink(tmp.c_str());
        return std::strerror(ok ? errno : saved);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::strerror(err);
    }
    return "";
}

} // namespace ostrevia::util
