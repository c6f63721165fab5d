#pragma once
// One instance of a service per installed configuration. A running program installs its
// configuration once, so each service is made once; a process that installs another
// configuration (the tests do, one data directory per test) gets instances of its own for it.
// Instances made for an earlier configuration are kept, so references handed out never dangle.
// Creation is thread-safe; when `make` throws, nothing is recorded and the next call tries again.

#include <memory>
#include <mutex>
#include <vector>

#include "core/config.hpp"

namespace ostrevia {

template <typename T, typename Make> T &instance_for_current_config(Make make) {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<T>> made;
    static unsigned long made_for = 0;
    const Config &config = current_config();
    const unsigned long generation = config_generation();
    std::lock_guard lock(mutex);
    if (made.empty() || made_for != generation) {
        made.push_back(make(config)); // may throw: nothing is recorded then
        made_for = generation;
    }
    return *made.back();
}

} // namespace ostrevia
