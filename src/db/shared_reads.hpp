#pragma once
// Identical reads that arrive together share one trip to the database server.
//
// A read of a key runs at once when no read of that key is running. A read that arrives while
// one is running does not take that one's answer (it began before the caller arrived, so it may
// miss a write the caller already saw committed): it waits for the next read of the key, which
// starts when the running one ends and serves every caller that arrived in the meantime. So each
// caller's answer comes from a read begun after the caller arrived, as if it had read alone, and
// nothing is kept once a read's callers have their answer.
//
// This is for reads polled by many clients at once over a round trip (the waiting-room feed on a
// PostgreSQL server): with N callers at a time, about one read in N reaches the server.

#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace ostrevia::db_backend {

template <typename Value> class SharedReads {
  public:
    // The answer of `fetch` (a callable giving a Value), run by this caller or by another caller
    // of the same key that arrived with it. An error of the read is thrown to each of its callers.
    template <typename Fetch> Value read(const std::string &key, Fetch &&fetch) {
        std::unique_lock lock(mutex_);
        std::shared_ptr<Slot> &entry = slots_[key];
        if (!entry)
            entry = std::make_shared<Slot>();
        const std::shared_ptr<Slot> slot = entry;
        std::shared_ptr<Round> mine;
        if (slot->next) {
            // The next read has a caller that will run it: wait for its answer, without the lock.
            const std::shared_future<Value> answer = slot->next->answer;
            ++slot->waiting;
            lock.unlock();
            return answer.get();
        }
        mine = std::make_shared<Round>();
        if (slot->running) {
            // This caller runs the next read, once the running one has ended.
            slot->next = mine;
            ++slot->waiting;
            slot->ended.wait(lock, [&] { return !slot->running; });
            slot->next.reset();
            slot->waiting = 0;
        }
        slot->running = mine;
        lock.unlock();

        try {
            mine->promise.set_value(fetch());
        } catch (...) {
            mine->promise.set_exception(std::current_exception());
        }

        lock.lock();
        slot->running.reset();
        if (slot->next) {
            slot->ended.notify_all();
        } else {
            // Nobody waits for a later read: the key is forgotten.
            const auto it = slots_.find(key);
            if (it != slots_.end() && it->second == slot)
                slots_.erase(it);
        }
        lock.unlock();
        return mine->answer.get();
    }

    // How many callers of `key` wait for the read after the running one.
    std::size_t waiting(const std::string &key) const {
        std::lock_guard lock(mutex_);
        const auto it = slots_.find(key);
        return it == slots_.end() ? 0 : it->second->waiting;
    }

  private:
    struct Round {
        std::promise<Value> promise;
        std::shared_future<Value> answer = promise.get_future().share();
    };
    struct Slot {
        std::shared_ptr<Round> running; // the read under way, if any
        std::shared_ptr<Round> next;    // the read after it, whose first caller runs it
        std::condition_variable ended;  // the running read ended (that first caller waits)
        std::size_t waiting = 0;        // callers of `next`
    };

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
};

} // namespace ostrevia::db_backend
