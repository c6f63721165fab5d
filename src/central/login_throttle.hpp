#pragma once
// Slows repeated failed sign-ins. The first failures cost nothing (typing mistakes); after them
// each new failure doubles the wait before the next try, up to a ceiling. Failures count twice:
// per account and address, and per account whatever the address (guesses spread over many
// addresses are slowed too). An address that signed into the account successfully lately is
// exempt from the account-wide wait, so nobody can lock the owner out. A refused attempt is
// answered at once: no answer is held back, so none comes near the desktop's 5-second time-out.
// Safe across threads; memory is bounded (entries expire, and the oldest go first when full).

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ostrevia::central {

class LoginThrottle {
public:
    struct Limits {
        int free_failures = 3;          // failures before any wait
        std::int64_t first_wait = 1;    // seconds after the first failure past the free ones
        std::int64_t max_wait = 30;     // ceiling of the wait, seconds
        std::int64_t forget_after = 900;  // an entry idle this long is dropped
        std::size_t max_entries = 100000;
        int account_free_failures = 10;  // failures of one account, any address, before a wait
        std::int64_t trusted_for = 30 * 24 * 3600;  // a successful address stays exempt this long
    };

    LoginThrottle() : LoginThrottle(Limits{}) {}
    explicit LoginThrottle(Limits limits) : limits_(limits) {}

    // Seconds `email`+`address` must still wait at time `now` (seconds); 0 when it may try.
    std::int64_t wait_for(const std::string& email, const std::string& address, std::int64_t now);
    void failed(const std::string& email, const std::string& address, std::int64_t now);
    void succeeded(const std::string& email, const std::string& address, std::int64_t now);

private:
    struct Entry {
        int failures = 0;
        std::int64_t last = 0;
    };
    static std::string key(const std::string& email, const std::string& address);
    static std::string account_key(const std::string& email);
    std::int64_t wait_after(int failures, int free_failures) const;
    std::int64_t wait_of(const std::string& k, int free_failures, std::int64_t now);
    void count_failure(const std::string& k, std::int64_t now);
    void make_room(std::int64_t now);

    Limits limits_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<std::string, std::int64_t> known_;  // pair key -> last successful sign-in
};

}  // namespace ostrevia::central
