#pragma once
// Slows repeated failed sign-ins. The first failures cost nothing (typing mistakes); after them
// each new failure doubles the wait before the next try, up to a ceiling. Failures count twice:
// per account and address, and per account whatever the address (guesses spread over many
// addresses are slowed too). An address that signed into the account successfully lately is
// exempt from the account-wide wait, so nobody can lock the owner out. A refused attempt is
// answered at once: no answer is held back, so none comes near the desktop's 5-second time-out.
// Safe across threads; memory is bounded (entries expire, and the oldest go first when full).
//
// An attempt is reserved before its password is checked (begin): while one attempt of an account
// is being checked, another of the same account is refused at once, so that many simultaneous
// guesses cannot all pass the wait before the first failure is counted. A known address only
// waits for its own attempt in flight, as it is exempt from the account-wide wait.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ostrevia::util {

class LoginThrottle {
  public:
    struct Limits {
        int free_failures = 3;           // failures before any wait
        std::int64_t first_wait = 1;     // seconds after the first failure past the free ones
        std::int64_t max_wait = 30;      // ceiling of the wait, seconds
        std::int64_t forget_after = 900; // an entry idle this long is dropped
        std::size_t max_entries = 100000;
        int account_free_failures = 10; // failures of one account, any address, before a wait
        std::int64_t trusted_for = 30 * 24 * 3600; // a successful address stays exempt this long
    };

    LoginThrottle() : LoginThrottle(Limits{}) {}
    explicit LoginThrottle(Limits limits) : limits_(limits) {}

    // Seconds `email`+`address` must still wait at time `now` (seconds); 0 when it may try.
    std::int64_t wait_for(const std::string &email, const std::string &address, std::int64_t now);
    void failed(const std::string &email, const std::string &address, std::int64_t now);
    void succeeded(const std::string &email, const std::string &address, std::int64_t now);

    // One reserved attempt. When `reserved()`, the caller checks the password and reports the
    // outcome with failed() or succeeded(); an attempt dropped without an outcome (an error on
    // the way) frees its reservation without counting. Otherwise `wait()` is the time still to
    // wait, or 0 when another attempt of the account is being checked (`busy()`).
    class Attempt {
      public:
        Attempt(Attempt &&other) noexcept;
        Attempt &operator=(Attempt &&) = delete;
        ~Attempt();
        bool reserved() const { return throttle_ != nullptr; }
        bool busy() const { return busy_; }
        std::int64_t wait() const { return wait_; }
        void failed(std::int64_t now);
        void succeeded(std::int64_t now);

      private:
        friend class LoginThrottle;
        Attempt() = default;
        LoginThrottle *throttle_ = nullptr;
        std::string email_, address_;
        std::vector<std::string> keys_; // in flight while reserved
        std::int64_t wait_ = 0;
        bool busy_ = false;
    };
    // Checks the wait and reserves the attempt in one step under the lock.
    Attempt begin(const std::string &email, const std::string &address, std::int64_t now);

  private:
    struct Entry {
        int failures = 0;
        std::int64_t last = 0;
    };
    static std::string key(const std::string &email, const std::string &address);
    static std::string account_key(const std::string &email);
    std::int64_t wait_after(int failures, int free_failures) const;
    std::int64_t wait_of(const std::string &k, int free_failures, std::int64_t now);
    void count_failure(const std::string &k, std::int64_t now);
    void make_room(std::int64_t now);
    bool trusted(const std::string &pair_key, std::int64_t now) const;
    void release(const std::vector<std::string> &keys);

    Limits limits_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<std::string, std::int64_t> known_; // pair key -> last successful sign-in
    std::unordered_set<std::string> in_flight_;           // keys of the attempts being checked
};

} // namespace ostrevia::util
