/*
 * Keeps failure counts, recent successes and reservations in memory to decide whether a sign-in
 * attempt may go ahead. begin() looks up the waits and, when none is left, reserves the keys and
 * hands out an Attempt that points back here, so the throttle must outlive it. The outcome
 * reported there updates the counts and then frees the keys. The public calls lock mutex_
 * themselves; the private helpers that touch the maps, except release(), expect it to be held
 * already.
 */
#include "util/login_throttle.hpp"

#include <algorithm>

namespace ostrevia::util {

std::string LoginThrottle::key(const std::string &email, const std::string &address) {
    // The NUL byte cannot occur in either part as they reach us (JSON text, socket address).
    return email + std::string(1, '\0') + address;
}

std::string LoginThrottle::account_key(const std::string &email) {
    // An address never holds a NUL byte: this key cannot meet a pair's.
    return email + std::string(2, '\0');
}

// Doubles first_wait for each failure past the first one that costs. With the default pair limits
// the 4th failure gives 1 second, the 5th 2, the 8th 16, and the 9th 32, cut to 30. The loop stops
// at the ceiling, so a large count does not go on doubling.
std::int64_t LoginThrottle::wait_after(int failures, int free_failures) const {
    const int over = failures - free_failures;
    if (over <= 0)
        return 0;
    std::int64_t wait = limits_.first_wait;
    for (int i = 1; i < over && wait < limits_.max_wait; ++i)
        wait *= 2;
    return std::min(wait, limits_.max_wait);
}

std::int64_t LoginThrottle::wait_of(const std::string &k, int free_failures, std::int64_t now) {
    const auto it = entries_.find(k);
    if (it == entries_.end())
        return 0;
    if (now - it->second.last >= limits_.forget_after) {
        entries_.erase(it);
        return 0;
    }
    // Waits run from the last failure: with 2 seconds due since time 100, a call at 101 gives 1
    // and one at 102 gives 0.
    const std::int64_t ready = it->second.last + wait_after(it->second.failures, free_failures);
    return std::max<std::int64_t>(0, ready - now);
}

bool LoginThrottle::trusted(const std::string &pair_key, std::int64_t now) const {
    const auto known = known_.find(pair_key);
    return known != known_.end() && now - known->second < limits_.trusted_for;
}

std::int64_t LoginThrottle::wait_for(const std::string &email, const std::string &address,
                                     std::int64_t now) {
    std::lock_guard lock(mutex_);
    std::int64_t wait = wait_of(key(email, address), limits_.free_failures, now);
    if (!trusted(key(email, address), now)) {
        wait = std::max(wait, wait_of(account_key(email), limits_.account_free_failures, now));
    }
    return wait;
}

LoginThrottle::Attempt LoginThrottle::begin(const std::string &email, const std::string &address,
                                            std::int64_t now) {
    std::lock_guard lock(mutex_);
    Attempt attempt;
    const std::string pair = key(email, address);
    const bool known = trusted(pair, now);
    attempt.wait_ = wait_of(pair, limits_.free_failures, now);
    if (!known)
        attempt.wait_ = std::max(attempt.wait_,
                                 wait_of(account_key(email), limits_.account_free_failures, now));
    // A refused attempt keeps a null throttle_, so its outcome calls and destructor do nothing and
    // no failure is counted.
    if (attempt.wait_ > 0)
        return attempt;
    std::vector<std::string> keys = {pair};
    if (!known)
        keys.push_back(account_key(email));
    // Every key is checked before the first is inserted, so a busy refusal leaves no reservation
    // behind.
    for (const auto &k : keys) {
        if (in_flight_.contains(k)) {
            attempt.busy_ = true;
            return attempt;
        }
    }
    in_flight_.insert(keys.begin(), keys.end());
    attempt.throttle_ = this;
    attempt.email_ = email;
    attempt.address_ = address;
    attempt.keys_ = std::move(keys);
    return attempt;
}

void LoginThrottle::release(const std::vector<std::string> &keys) {
    std::lock_guard lock(mutex_);
    for (const auto &k : keys)
        in_flight_.erase(k);
}

LoginThrottle::Attempt::Attempt(Attempt &&other) noexcept
    : throttle_(other.throttle_), email_(std::move(other.email_)),
      address_(std::move(other.address_)), keys_(std::move(other.keys_)), wait_(other.wait_),
      busy_(other.busy_) {
    // One object holds the reservation: the moved-from attempt is no longer reserved and its
    // destructor releases nothing.
    other.throttle_ = nullptr;
}

LoginThrottle::Attempt::~Attempt() {
    if (throttle_)
        throttle_->release(keys_);
}

void LoginThrottle::Attempt::failed(std::int64_t now) {
    if (!throttle_)
        return;
    // Counted before the reservation ends: the next attempt sees this failure's wait.
    throttle_->failed(email_, address_, now);
    // The mutex is free again here, as release() takes it itself. Clearing the pointer then keeps
    // a second outcome or the destructor from acting.
    throttle_->release(keys_);
    throttle_ = nullptr;
}

void LoginThrottle::Attempt::succeeded(std::int64_t now) {
    if (!throttle_)
        return;
    throttle_->succeeded(email_, address_, now);
    throttle_->release(keys_);
    throttle_ = nullptr;
}

void LoginThrottle::count_failure(const std::string &k, std::int64_t now) {
    auto it = entries_.find(k);
    if (it == entries_.end()) {
        // Room is made before the insertion, so the new entry cannot be the one evicted.
        make_room(now);
        it = entries_.emplace(k, Entry{}).first;
    } else if (now - it->second.last >= limits_.forget_after) {
        it->second = Entry{};
    }
    ++it->second.failures;
    it->second.last = now;
}

void LoginThrottle::failed(const std::string &email, const std::string &address, std::int64_t now) {
    std::lock_guard lock(mutex_);
    count_failure(key(email, address), now);
    count_failure(account_key(email), now);
}

void LoginThrottle::succeeded(const std::string &email, const std::string &address,
                              std::int64_t now) {
    std::lock_guard lock(mutex_);
    const std::string k = key(email, address);
    // Only the pair's failures are cleared; the account's count stays, and this address is exempt
    // from it through known_.
    entries_.erase(k);
    if (known_.size() >= limits_.max_entries) {
        std::erase_if(known_, [&](const auto &e) { return now - e.second >= limits_.trusted_for; });
        // If dropping expired successes is not enough, all go, and those addresses lose their
        // exemption until they next succeed.
        if (known_.size() >= limits_.max_entries)
            known_.clear();
    }
    known_[k] = now;
}

void LoginThrottle::make_room(std::int64_t now) {
    if (entries_.size() < limits_.max_entries)
        return;
    std::erase_if(entries_,
                  [&](const auto &e) { return now - e.second.last >= limits_.forget_after; });
    // Reached with work to do only when too few entries had expired; each pass scans the whole map
    // for the oldest failure.
    while (entries_.size() >= limits_.max_entries) {
        const auto oldest =
            std::min_element(entries_.begin(), entries_.end(), [](const auto &a, const auto &b) {
                return a.second.last < b.second.last;
            });
        entries_.erase(oldest);
    }
}

} // namespace ostrevia::util
