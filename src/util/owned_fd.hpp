#pragma once
// One owner for a file descriptor (a socket, an open file): closed when the owner goes.

#include <unistd.h>

namespace ostrevia::util {

class OwnedFd {
  public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    // The descriptor; negative when the call that made it failed.
    int fd() const { return fd_; }
    // Closes it now.
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

} // namespace ostrevia::util
