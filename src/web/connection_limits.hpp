#pragma once
// How many connections one client address may hold open at once. Every open connection holds one
// of the server's workers until it ends or its read deadline cuts it off, so without a bound a
// single address that opens connections and never finishes their headers keeps everybody else
// waiting. A connection over its address's bound is refused at once: it gets a short answer
// (HTTP 503 with Retry-After) and is closed, and no worker ever serves it.
//
// The address is the socket's peer address, as the HTTP library gives it to requests. Addresses
// listed as unbounded (our own reverse proxy, whose own limits protect it and through which every
// client arrives) are never refused. All members are safe across threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ostrevia::web {

class ConnectionLimits {
  public:
    // `per_address` connections at most for each address outside `unbounded` (at least 1).
    ConnectionLimits(std::size_t per_address, std::vector<std::string> unbounded);
    ConnectionLimits(const ConnectionLimits &) = delete;
    ConnectionLimits &operator=(const ConnectionLimits &) = delete;

    // One admitted connection: its address's count goes down exactly once, when the admission
    // is released or destroyed, whichever comes first.
    class Admission {
      public:
        Admission() = default;
        Admission(Admission &&other) noexcept;
        Admission &operator=(Admission &&other) noexcept;
        ~Admission() { release(); }
        void release();
        explicit operator bool() const { return limits_ != nullptr; }

      private:
        friend class ConnectionLimits;
        Admission(ConnectionLimits *limits, std::string address, bool counted)
            : limits_(limits), address_(std::move(address)), counted_(counted) {}
        ConnectionLimits *limits_ = nullptr;
        std::string address_;
        bool counted_ = false; // false for an unbounded address
    };

    // An admission for one more connection from `address`; an empty one when the address holds
    // its bound already. An unbounded address is always admitted and not counted.
    Admission admit(const std::string &address);
    // The connections counted for `address` now.
    std::size_t open(const std::string &address) const;
    std::size_t per_address() const { return per_address_; }

  private:
    void release(const std::string &address);

    const std::size_t per_address_;
    const std::vector<std::string> unbounded_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> open_;
};

// The peer address of a connected socket in the numeric form the HTTP library gives requests as
// their remote address ("127.0.0.1", "::1"); empty when it cannot be read.
std::string peer_address(int socket);

// Ends refused connections without holding a worker: `refuse` sends the answer (never waiting
// for the client), ends the sending side, and leaves the socket to one thread that reads and
// drops what the client still sends for a short while before it closes it (a lingering close: a
// socket closed with unread data would reset the connection, and the client could lose the
// answer). At most `capacity` sockets linger; beyond that the oldest is closed at once.
class Refusals {
  public:
    explicit Refusals(std::size_t capacity = 1024,
                      std::chrono::milliseconds linger = std::chrono::milliseconds(2000));
    ~Refusals();
    Refusals(const Refusals &) = delete;
    Refusals &operator=(const Refusals &) = delete;

    // Takes `socket` (it is closed by this object): sends `answer` when it is not empty.
    void refuse(int socket, const std::string &answer);

  private:
    struct Lingering {
        int socket;
        std::chrono::steady_clock::time_point until;
    };
    void run();

    const std::size_t capacity_;
    const std::chrono::milliseconds linger_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::deque<Lingering> incoming_;
    std::thread thread_;
};

} // namespace ostrevia::web
