#pragma once
// Deadlines for reading requests. A client gets `limit` to send a request's line and headers
// (and a body of the same small size); a longer body may take more as long as it keeps arriving
// at `min_body_rate` bytes a second, and an answer gets the same time to reach the client. A
// connection over its deadline is shut for reading: the worker that waited on it is freed and
// the connection ends. So a few slow or silent clients cannot hold every worker.
//
// The server's worker threads run each connection inside a ConnectionWatch; the request
// handlers, on the same thread, tell the watch where the request stands.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrevia::web {

class RequestDeadlines {
  public:
    using Clock = std::chrono::steady_clock;

    RequestDeadlines(std::chrono::milliseconds limit, std::size_t min_body_rate,
                     std::chrono::seconds keep_alive);
    ~RequestDeadlines();
    RequestDeadlines(const RequestDeadlines &) = delete;
    RequestDeadlines &operator=(const RequestDeadlines &) = delete;

    // Wraps a connection's task: `socket` is watched while the task runs.
    std::function<void()> watch(int socket, std::function<void()> task);

    // For the request handlers, on the connection's thread (no effect elsewhere):
    // the headers are in and `received` bytes of the body so far;
    static void body_progress(std::size_t received);
    // the request is read: no deadline while it is answered;
    static void request_read();
    // an answer of `bytes` is made: it may take as long as its size at the minimum rate to
    // reach the client, then the next request must come within the keep-alive wait and be read
    // within the limit.
    static void answer_made(std::size_t bytes);
    // the request's body is left unread: the connection ends once the answer is out;
    static void close_after_answer();
    // the answer is out (the HTTP library's logger, right after it wrote it). A connection marked
    // above ends here: the client sees its end at once, what it still sends is dropped for a
    // short while (a lingering close), and the server never reads it as another request.
    static void answer_sent();

    // The socket that `accept` gave to this thread last, or -1; taken once.
    static int take_accepted_socket();
    // The socket of the connection this thread serves as the deadlines watch it (their own
    // duplicate), or -1 when no deadline watches it.
    static int watched_socket();
    // Test aid: while off, `accept` notes no socket, as when the HTTP library accepts its
    // connections through a call this program does not replace.
    static void note_accepted_sockets(bool on);

  private:
    struct Entry;
    static thread_local Entry *current_; // the connection this thread serves
    void run();
    void add(const std::shared_ptr<Entry> &entry);
    void remove(const std::shared_ptr<Entry> &entry);

    std::chrono::milliseconds limit_;
    std::size_t min_body_rate_;
    std::chrono::seconds keep_alive_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<Entry *, std::shared_ptr<Entry>> entries_;
    std::thread thread_;
};

} // namespace ostrevia::web
