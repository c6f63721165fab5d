#pragma once
// A raw HTTP peer on 127.0.0.1 that takes a request body at the pace the test sets, for uploads
// over a slow line: it reads `chunk` bytes every `tick` (a peer that keeps moving), or reads
// `stall_after` bytes and then nothing more (a peer that stalls). Its receive buffer is small,
// so the sender feels the pace at once. A peer that read the whole body answers 200 with
// {"success": true}; every connection's received byte count is recorded.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrevia::testing {

class SlowPeer {
  public:
    struct Pace {
        std::size_t chunk = 64 * 1024;
        std::chrono::milliseconds tick{20};
        // When not 0: after this many body bytes the peer reads nothing more.
        std::size_t stall_after = 0;
    };
    explicit SlowPeer(Pace pace);
    ~SlowPeer();
    SlowPeer(const SlowPeer &) = delete;
    SlowPeer &operator=(const SlowPeer &) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Body bytes received by each connection so far, in the order they came.
    std::vector<std::size_t> received() const;
    // Whether a connection read a whole body and answered.
    bool answered() const { return answered_; }

  private:
    void serve();
    void handle(int fd);

    Pace pace_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answered_{false};
    mutable std::mutex mutex_;
    std::vector<std::size_t> received_;
    std::thread thread_;
};

} // namespace ostrevia::testing
