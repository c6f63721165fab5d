/*
 * Turns SIGINT and SIGTERM into an ordinary function call on a waiting thread.
 */
#include "util/stop_signals.hpp"

#include <pthread.h>

#include <csignal>
#include <thread>

namespace ostrevia::util {

namespace {

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void block_stop_signals() {
    const sigset_t set = stop_set();
    // Threads started later inherit this mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void on_stop_signal(std::function<void()> stop) {
    std::thread([stop = std::move(stop)] {
        const sigset_t set = stop_set();
        int sig = 0;
        // Both signals must already be blocked in every thread, or their default action could end
        // the process first.
        sigwait(&set, &sig);
        stop();
    }).detach();
}

} // namespace ostrevia::util
