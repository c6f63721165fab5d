#include "central/login_throttle.hpp"

#include <algorithm>

namespace ostrevia::central {

std::string LoginThrottle::key(const std::string& email, const std::string& address) {
    // The NUL byte cannot occur in either part as they reach us (JSON text, socket address).
    return email + std::string(1, '\0') + address;
}

std::int64_t LoginThrottle::wait_after(int failures) const {
    const int over = failures - limits_.free_failures;
    if (over <= 0) return 0;
    std::int64_t wait = limits_.first_wait;
    for (int i = 1; i < over && wait < limits_.max_wait; ++i) wait *= 2;
    return std::min(wait, limits_.max_wait);
}

std::int64_t LoginThrottle::wait_for(const std::string& email, const std::string& address, std::int64_t now) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key(email, address));
    if (it == entries_.end()) return 0;
    if (now - it->second.last >= limits_.forget_after) {
        entries_.erase(it);
        return 0;
    }
    const std::int64_t ready = it->second.last + wait_after(it->second.failures);
    return std::max<std::int64_t>(0, ready - now);
}

void LoginThrottle::failed(const std::string& email, const std::string& address, std::int64_t now) {
    std::lock_guard lock(mutex_);
    const std::string k = key(email, address);
    auto it = entries_.find(k);
    if (it == entries_.end()) {
        make_room(now);
        it = entries_.emplace(k, Entry{}).first;
    } else if (now - it->second.last >= limits_.forget_after) {
        it->second = Entry{};
    }
    ++it->second.failures;
    it->second.last = now;
}

void LoginThrottle::succeeded(const std::string& email, const std::string& address) {
    std::lock_guard lock(mutex_);
    entries_.erase(key(email, address));
}

void LoginThrottle::make_room(std::int64_t now) {
    if (entries_.size() < limits_.max_entries) return;
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.last >= limits_.forget_after; });
    while (entries_.size() >= limits_.max_entries) {
        const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.last < b.second.last;
        });
        entries_.erase(oldest);
    }
}

}  // namespace ostrevia::central
