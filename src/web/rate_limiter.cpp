/*
 * Turns limit texts into a count and a window, and counts requests against them per scope and
 * client. hit takes the mutex, lets sweep drop finished windows about every 30 seconds, then
 * starts or continues the pair's counter. A window begins with the first request after the
 * previous one ended.
 */
#include "web/rate_limiter.hpp"

#include <sstream>
#include <stdexcept>

#include "core/config.hpp"

namespace ostrevia::web {

RateLimit RateLimit::parse(const std::string &text) {
    std::string t = to_lower(trim(text));
    for (auto &c : t) {
        if (c == '/')
            c = ' ';
    }
    std::istringstream in(t);
    int n = 0;
    std::string word;
    std::string unit;
    if (!(in >> n) || n <= 0)
        throw std::invalid_argument("límite inválido: " + text);
    in >> word;
    // "10/minute" has become "10 minute" by now, so this word is either "per" or the unit itself.
    if (word == "per") {
        in >> unit;
    } else {
        unit = word;
    }
    RateLimit r;
    r.count = n;
    if (unit == "second")
        r.window = std::chrono::seconds(1);
    else if (unit == "minute")
        r.window = std::chrono::seconds(60);
    else if (unit == "hour")
        r.window = std::chrono::seconds(3600);
    else if (unit == "day")
        r.window = std::chrono::seconds(86400);
    else
        throw std::invalid_argument("límite inválido: " + text);
    return r;
}

bool RateLimiter::hit(const std::string &scope, const std::string &client, const RateLimit &limit,
                      std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (now >= next_sweep_)
        sweep(now);
    const std::string key = scope + '\n' + client;
    auto &counter = counters_[key];
    if (counter.count == 0 || now >= counter.window_end) {
        counter.window_end = now + limit.window;
        counter.count = 0;
    }
    ++counter.count;
    // With a limit of 10 the tenth request passes and the eleventh is refused; refused requests
    // count too but do not extend the window.
    return counter.count <= limit.count;
}

// Runs with mutex_ already held by hit; locking it again here would deadlock.
void RateLimiter::sweep(std::chrono::steady_clock::time_point now) {
    for (auto it = counters_.begin(); it != counters_.end();) {
        if (now >= it->second.window_end) {
            it = counters_.erase(it);
        } else {
            ++it;
        }
    }
    next_sweep_ = now + std::chrono::seconds(30);
}

std::size_t RateLimiter::tracked() const {
    std::lock_guard lock(mutex_);
    return counters_.size();
}

} // namespace ostrevia::web
