#pragma once
// Waiting for a TCP server to accept connections (the launcher waits for its own web server
// before opening the window). Neither function throws; both are safe to call from any thread.

#include <chrono>
#include <string>

namespace ostrevia::util {

// One attempt: true when a TCP connection to host:port opens within `timeout`. The connection is
// closed at once.
bool try_connect(const std::string &host, int port, std::chrono::milliseconds timeout);

// Repeats try_connect (each attempt limited to `attempt_timeout`, a pause of `pause` after each
// failure) while less than `limit` has passed since the call. True at the first success, false
// when the time is up. An attempt begun just before the limit may run past it.
bool wait_for_server(const std::string &host, int port, std::chrono::milliseconds limit,
                     std::chrono::milliseconds attempt_timeout, std::chrono::milliseconds pause);

} // namespace ostrevia::util
