#include "web/request_deadline.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace ostrevia::web {

namespace {

thread_local int accepted_socket = -1;
std::atomic<bool> noting_accepted_sockets{true};

} // namespace

// The HTTP library accepts connections itself and gives its worker threads no way to learn the
// socket of the connection they serve. Our own `accept`, which the dynamic linker resolves in
// place of the C library's for the whole program, notes the socket for the accepting thread,
// which hands it to the connection's task when it queues it (RequestDeadlines::watch). Every
// accepted socket is close-on-exec: a program the server starts never holds a client's
// connection. Should this definition ever not apply (a static link, a library that calls accept4
// itself), the deadlines would be off without a sign: web/deadline_check finds that out at start.
extern "C" int accept(int fd, struct sockaddr *address, socklen_t *length) {
    const int socket = ::accept4(fd, address, length, SOCK_CLOEXEC);
    if (noting_accepted_sockets.load(std::memory_order_relaxed))
        accepted_socket = socket;
    return socket;
}

int RequestDeadlines::take_accepted_socket() {
    const int socket = accepted_socket;
    accepted_socket = -1;
    return socket;
}

void RequestDeadlines::note_accepted_sockets(bool on) {
    noting_accepted_sockets.store(on);
}

thread_local RequestDeadlines::Entry *RequestDeadlines::current_ = nullptr;

struct RequestDeadlines::Entry {
    RequestDeadlines *owner = nullptr;
    int accepted = -1; // the HTTP library's own descriptor of the connection
    int socket = -1;   // our own duplicate, so that the number cannot be reused before we let go
    std::atomic<Clock::rep> deadline{0};
    Clock::time_point request_deadline; // the deadline as the body started
    std::atomic<bool> shut{false};
    bool close_after_answer = false; // its body was left unread

    void set(Clock::time_point when) { deadline.store(when.time_since_epoch().count()); }
};

namespace {

constexpr auto kNever = RequestDeadlines::Clock::time_point::max();
// A client that sends nothing for this long after a closing answer is let go.
constexpr std::chrono::milliseconds kLingerIdle{2000};

} // namespace

RequestDeadlines::RequestDeadlines(std::chrono::milliseconds limit, std::size_t min_body_rate,
                                   std::chrono::seconds keep_alive)
    : limit_(limit), min_body_rate_(min_body_rate == 0 ? 1 : min_body_rate),
      keep_alive_(keep_alive) {
    thread_ = std::thread([this] { run(); });
}

RequestDeadlines::~RequestDeadlines() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::function<void()> RequestDeadlines::watch(int socket, std::function<void()> task) {
    if (socket < 0)
        return task;
    return [this, socket, task = std::move(task)] {
        auto entry = std::make_shared<Entry>();
        entry->owner = this;
        entry->accepted = socket;
        entry->socket = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
        if (entry->socket < 0) {
            task();
            return;
        }
        entry->set(Clock::now() + limit_);
        add(entry);
        current_ = entry.get();
        task();
        current_ = nullptr;
        remove(entry);
    };
}

int RequestDeadlines::watched_socket() {
    return current_ ? current_->socket : -1;
}

void RequestDeadlines::body_progress(std::size_t received) {
    Entry *e = current_;
    if (!e)
        return;
    if (received == 0) {
        e->request_deadline = Clock::time_point(Clock::duration(e->deadline.load()));
        return;
    }
    const auto allowance =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(received) / static_cast<double>(e->owner->min_body_rate_)));
    const auto when = e->request_deadline + allowance;
    if (when.time_since_epoch().count() > e->deadline.load())
        e->set(when);
}

void RequestDeadlines::request_read() {
    if (Entry *e = current_)
        e->set(kNever);
}

void RequestDeadlines::answer_made(std::size_t bytes) {
    Entry *e = current_;
    if (!e)
        return;
    const auto sending = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(bytes) / static_cast<double>(e->owner->min_body_rate_)));
    e->set(Clock::now() + sending + e->owner->keep_alive_ + e->owner->limit_);
}

void RequestDeadlines::close_after_answer() {
    if (Entry *e = current_)
        e->close_after_answer = true;
}

void RequestDeadlines::answer_sent() {
    Entry *e = current_;
    if (!e || !e->close_after_answer)
        return;
    e->close_after_answer = false;
    // The client sees the end of the answer at once. What it still sends (the body it was not
    // asked for) is read and dropped for a short while, as a lingering close does: closing with
    // unread data would reset the connection, and a client still sending could lose the answer.
    ::shutdown(e->socket, SHUT_WR);
    const auto until = Clock::now() + e->owner->limit_;
    char dropped[64 * 1024];
    while (Clock::now() < until) {
        pollfd p{e->socket, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kLingerIdle.count())) <= 0)
            break;
        const ssize_t n = ::recv(e->socket, dropped, sizeof dropped, 0);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            break;
    }
    // Shutting our side down for reading would not be enough: Linux still delivers what arrives
    // after it. The library's descriptor number is pointed at a socket whose peer is gone, so its
    // next read sees the end and it closes that number; the connection itself closes with our
    // duplicate when the task ends.
    int ended[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ended) != 0) {
        ::shutdown(e->socket, SHUT_RD);
        return;
    }
    ::close(ended[1]);
    ::dup3(ended[0], e->accepted, O_CLOEXEC);
    ::close(ended[0]);
}

void RequestDeadlines::add(const std::shared_ptr<Entry> &entry) {
    std::lock_guard lock(mutex_);
    entries_.emplace(entry.get(), entry);
}

void RequestDeadlines::remove(const std::shared_ptr<Entry> &entry) {
    std::lock_guard lock(mutex_);
    entries_.erase(entry.get());
    ::close(entry->socket);
}

void RequestDeadlines::run() {
    const auto tick = std::max<std::chrono::milliseconds>(
        std::min<std::chrono::milliseconds>(limit_ / 10, std::chrono::milliseconds(250)),
        std::chrono::milliseconds(10));
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, tick);
        const auto now = Clock::now().time_since_epoch().count();
        for (auto &[key, entry] : entries_) {
            if (!entry->shut.load() && entry->deadline.load() <= now) {
                // Reading ends (a waiting read sees the end of the stream); writing still works.
                entry->shut.store(true);
                ::shutdown(entry->socket, SHUT_RD);
            }
        }
    }
}

} // namespace ostrevia::web
