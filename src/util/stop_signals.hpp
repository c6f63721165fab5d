#pragma once
// SIGINT and SIGTERM for the server programs: blocked in every thread from the start of main (so
// no worker thread takes them), then waited for by one thread that runs the stop action.

#include <functional>

namespace ostrevia::util {

// Call first thing in main, before any thread starts.
void block_stop_signals();
// Starts a detached thread that waits for SIGINT or SIGTERM and then runs `stop` once.
void on_stop_signal(std::function<void()> stop);

} // namespace ostrevia::util
