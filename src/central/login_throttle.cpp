/*
 * Slows down repeated sign-in failures by telling the caller how long an attempt must still wait.
 * Failures are counted under two keys in one map, the e-mail with its address and the e-mail
 * alone, and the longer wait applies unless that pair signed in recently. The caller asks for the
 * wait first, then reports the outcome as failed or succeeded. The public calls take the mutex;
 * the helpers that touch the maps rely on it being held.
 */
#include "central/login_throttle.hpp"

#include <algorithm>

namespace ostrevia::central {

std::string LoginThrottle::key(const std::string& email, const std::string& address) {
    // The NUL byte cannot occur in either part as they reach us (JSON text, socket address).
    return email + std::string(1, '\0') + address;
}

std::string LoginThrottle::account_key(const std::string& email) {
    // An address never holds a NUL byte: this key cannot meet a pair's.
    return email + std::string(2, '\0');
}

std::int64_t LoginThrottle::wait_after(int failures, int free_failures) const {
    const int over = failures - free_failures;
    if (over <= 0) return 0;
    // With first_wait 5 and max_wait 60, the failures past the free ones give 5, 10, 20, 40, then
    // 60. Doubling stops once the cap is reached, so a huge count cannot overflow.
    std::int64_t wait = limits_.first_wait;
    for (int i = 1; i < over && wait < limits_.max_wait; ++i) wait *= 2;
    return std::min(wait, limits_.max_wait);
}

std::int64_t LoginThrottle::wait_of(const std::string& k, int free_failures, std::int64_t now) {
    const auto it = entries_.find(k);
    if (it == entries_.end()) return 0;
    if (now - it->second.last >= limits_.forget_after) {
        entries_.erase(it);
        return 0;
    }
    const std::int64_t ready = it->second.last + wait_after(it->second.failures, free_failures);
    return std::max<std::int64_t>(0, ready - now);
}

std::int64_t LoginThrottle::wait_for(const std::string& email, const std::string& address, std::int64_t now) {
    std::lock_guard lock(mutex_);
    std::int64_t wait = wait_of(key(email, address), limits_.free_failures, now);
    const auto known = known_.find(key(email, address));
    const bool trusted = known != known_.end() && now - known->second < limits_.trusted_for;
    // A recently successful pair skips the account-wide wait, so failures from other addresses do
    // not hold it up; its own count still applies.
    if (!trusted) wait = std::max(wait, wait_of(account_key(email), limits_.account_free_failures, now));
    return wait;
}

void LoginThrottle::count_failure(const std::string& k, std::int64_t now) {
    auto it = entries_.find(k);
    if (it == entries_.end()) {
        // Makes room before inserting, so the new entry cannot be the one evicted.
        make_room(now);
        it = entries_.emplace(k, Entry{}).first;
    } else if (now - it->second.last >= limits_.forget_after) {
        it->second = Entry{};
    }
    ++it->second.failures;
    it->second.last = now;
}

void LoginThrottle::failed(const std::string& email, const std::string& address, std::int64_t now) {
    std::lock_guard lock(mutex_);
    count_failure(key(email, address), now);
    count_failure(account_key(email), now);
}

void LoginThrottle::succeeded(const std::string& email, const std::string& address, std::int64_t now) {
    std::lock_guard lock(mutex_);
    const std::string k = key(email, address);
    // Only the pair's count is cleared; the account-wide one stays until it is forgotten or
    // evicted.
    entries_.erase(k);
    if (known_.size() >= limits_.max_entries) {
        std::erase_if(known_, [&](const auto& e) { return now - e.second >= limits_.trusted_for; });
        // If no record has expired, all are dropped to bound memory; those pairs face the
        // account-wide wait again until their next success.
        if (known_.size() >= limits_.max_entries) known_.clear();
    }
    known_[k] = now;
}

void LoginThrottle::make_room(std::int64_t now) {
    if (entries_.size() < limits_.max_entries) return;
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.last >= limits_.forget_after; });
    // Still full of recent entries: the one with the oldest last failure goes, found by a full
    // scan.
    while (entries_.size() >= limits_.max_entries) {
        const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.last < b.second.last;
        });
        entries_.erase(oldest);
    }
}

}  // namespace ostrevia::central
