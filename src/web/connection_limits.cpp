/*
 * Counts the open connections of each client address and disposes of the refused ones. An admitted
 * connection carries an Admission that points back to its ConnectionLimits, so the slot is given
 * back with that object's lifetime, and the limits must outlive their admissions. A refused socket
 * gets its answer on the caller's thread and is queued in incoming_; one background thread moves
 * it to a private list and closes it when the client ends or its time is up. The two classes share
 * no state, and each has its own mutex.
 */
#include "web/connection_limits.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ostrevia::web {

ConnectionLimits::ConnectionLimits(std::size_t per_address, std::vector<std::string> unbounded)
    : per_address_(std::max<std::size_t>(per_address, 1)), unbounded_(std::move(unbounded)) {}

ConnectionLimits::Admission::Admission(Admission &&other) noexcept
    : limits_(other.limits_), address_(std::move(other.address_)), counted_(other.counted_) {
    // Without this both objects would lower the count for one connection.
    other.limits_ = nullptr;
}

ConnectionLimits::Admission &ConnectionLimits::Admission::operator=(Admission &&other) noexcept {
    if (this != &other) {
        // The slot held so far goes back first, while address_ still names it.
        release();
        limits_ = other.limits_;
        address_ = std::move(other.address_);
        counted_ = other.counted_;
        other.limits_ = nullptr;
    }
    return *this;
}

void ConnectionLimits::Admission::release() {
    if (ConnectionLimits *limits = limits_) {
        // Cleared before the count goes down, so a second call, such as the destructor's, does
        // nothing.
        limits_ = nullptr;
        if (counted_)
            limits->release(address_);
    }
}

ConnectionLimits::Admission ConnectionLimits::admit(const std::string &address) {
    if (std::find(unbounded_.begin(), unbounded_.end(), address) != unbounded_.end())
        return Admission(this, address, false);
    std::lock_guard lock(mutex_);
    // A missing address starts at 0 here. Since per_address_ is at least 1, that new entry is
    // raised to 1 below and no zero entry stays behind.
    std::size_t &count = open_[address];
    if (count >= per_address_)
        return {};
    ++count;
    return Admission(this, address, true);
}

std::size_t ConnectionLimits::open(const std::string &address) const {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(address);
    return it == open_.end() ? 0 : it->second;
}

void ConnectionLimits::release(const std::string &address) {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(address);
    if (it == open_.end())
        return;
    // Addresses with nothing open are forgotten, so that the map holds only the open ones.
    if (--it->second == 0)
        open_.erase(it);
}

std::string peer_address(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return "";
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<sockaddr *>(&address), length, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return "";
    return host;
}

Refusals::Refusals(std::size_t capacity, std::chrono::milliseconds linger)
    : capacity_(std::max<std::size_t>(capacity, 1)), linger_(linger) {
    thread_ = std::thread([this] { run(); });
}

Refusals::~Refusals() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Sockets queued after the thread last emptied incoming_ are still open here.
    for (const Lingering &l : incoming_)
        ::close(l.socket);
}

void Refusals::refuse(int socket, const std::string &answer) {
    // A fresh connection's send buffer holds a short answer whole; a client that does not read
    // gets no more than the buffer takes.
    if (!answer.empty())
        ::send(socket, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(socket, SHUT_WR);
    {
        std::lock_guard lock(mutex_);
        // When the queue is full or the object is stopping, the new socket is closed at once,
        // without lingering.
        if (!stopping_ && incoming_.size() < capacity_) {
            incoming_.push_back({socket, std::chrono::steady_clock::now() + linger_});
            wake_.notify_one();
            return;
        }
    }
    ::close(socket);
}

void Refusals::run() {
    constexpr int kPollMs = 50;
    std::vector<Lingering> lingering;
    std::vector<pollfd> polled;
    char dropped[16 * 1024];
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (lingering.empty())
            wake_.wait(lock, [&] { return stopping_ || !incoming_.empty(); });
        for (const Lingering &l : incoming_)
            lingering.push_back(l);
        incoming_.clear();
        if (stopping_)
            break;
        // Polling runs unlocked, so refuse never waits out the 50 ms. The local lists belong to
        // this thread alone.
        lock.unlock();
        while (lingering.size() > capacity_) {
            ::close(lingering.front().socket);
            lingering.erase(lingering.begin());
        }
        polled.clear();
        for (const Lingering &l : lingering)
            polled.push_back({l.socket, POLLIN, 0});
        ::poll(polled.data(), polled.size(), kPollMs);
        const auto now = std::chrono::steady_clock::now();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < lingering.size(); ++i) {
            bool done = now >= lingering[i].until;
            // Reading only after poll reports the socket ready keeps one silent client from
            // blocking the others.
            if (!done && (polled[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = ::recv(lingering[i].socket, dropped, sizeof dropped, 0);
                done = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
            }
            if (done) {
                ::close(lingering[i].socket);
            } else {
                // Compacting in place keeps the order of arrival, so the front stays the oldest,
                // which the trimming above relies on.
                lingering[kept++] = lingering[i];
            }
        }
        lingering.resize(kept);
        lock.lock();
    }
    for (const Lingering &l : lingering)
        ::close(l.socket);
}

} // namespace ostrevia::web
