#pragma once
// In-memory request limits per client address ("10 per minute"), safe across threads. Counters
// use fixed windows and are dropped once their window is over, so memory stays bounded by the
// clients seen within one window.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ostrevia::web {

struct RateLimit {
    int count = 0;
    std::chrono::seconds window{0};
    // "N per second|minute|hour|day" (also "N/minute"); throws std::invalid_argument otherwise.
    static RateLimit parse(const std::string &text);
};

class RateLimiter {
  public:
    // Counts one request of `client` against `scope` (a route); false when over the limit.
    bool hit(const std::string &scope, const std::string &client, const RateLimit &limit,
             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    std::size_t tracked() const;

  private:
    struct Counter {
        std::chrono::steady_clock::time_point window_end;
        int count = 0;
    };
    void sweep(std::chrono::steady_clock::time_point now);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Counter> counters_;
    std::chrono::steady_clock::time_point next_sweep_{};
};

} // namespace ostrevia::web
