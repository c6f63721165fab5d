// Identical reads that arrive together share one read, and never one begun before they arrived.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/shared_reads.hpp"

namespace ostrevia::db_backend {
namespace {

using namespace std::chrono_literals;

// A read that holds until the test lets it go, numbered in the order the reads began.
class HeldReads {
  public:
    int operator()() {
        std::unique_lock lock(mutex_);
        const int number = ++begun_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ >= number; });
        if (fail_ == number)
            throw std::runtime_error("lectura fallida");
        return number;
    }
    void wait_begun(int n) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return begun_ >= n; }));
    }
    void release(int number) {
        std::lock_guard lock(mutex_);
        released_ = number;
        changed_.notify_all();
    }
    void fail(int number) {
        std::lock_guard lock(mutex_);
        fail_ = number;
    }
    int begun() {
        std::lock_guard lock(mutex_);
        return begun_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int begun_ = 0;
    int released_ = 0;
    int fail_ = 0;
};

void wait_waiting(const SharedReads<int> &reads, const std::string &key, std::size_t n) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (reads.waiting(key) < n && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(reads.waiting(key), n);
}

TEST(SharedReads, CallersArrivingDuringAReadShareTheNextOneNotTheRunningOne) {
    SharedReads<int> reads;
    HeldReads held;
    int first = 0;
    std::thread leader([&] { first = reads.read("sala", std::ref(held)); });
    held.wait_begun(1);

    constexpr int kCallers = 8;
    std::vector<int> answers(kCallers, 0);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] { answers[i] = reads.read("sala", std::ref(held)); });
    wait_waiting(reads, "sala", kCallers);
    EXPECT_EQ(held.begun(), 1); // nobody else reaches the database while the first read runs

    held.release(1);
    held.wait_begun(2);
    held.release(2);
    leader.join();
    for (auto &t : callers)
        t.join();
    EXPECT_EQ(first, 1);
    for (int answer : answers)
        EXPECT_EQ(answer, 2); // the read begun after they arrived, once for all of them
    EXPECT_EQ(held.begun(), 2);
    EXPECT_EQ(reads.waiting("sala"), 0u);

    // With nothing running, a read runs at once and alone.
    held.release(3);
    EXPECT_EQ(reads.read("sala", std::ref(held)), 3);
}

TEST(SharedReads, OtherKeysReadOnTheirOwn) {
    SharedReads<int> reads;
    HeldReads held;
    std::thread leader([&] { reads.read("sala", std::ref(held)); });
    held.wait_begun(1);
    int other = 0;
    std::thread second([&] { other = reads.read("consultorio", std::ref(held)); });
    held.wait_begun(2); // begins while the first key's read still runs
    held.release(2);
    second.join();
    EXPECT_EQ(other, 2);
    held.release(1);
    leader.join();
}

TEST(SharedReads, AFailedReadFailsItsCallersAndTheNextReadRunsAfresh) {
    SharedReads<int> reads;
    HeldReads held;
    std::thread leader([&] { reads.read("sala", std::ref(held)); });
    held.wait_begun(1);
    held.fail(2);
    std::atomic<int> failed = 0;
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&] {
            try {
                reads.read("sala", std::ref(held));
            } catch (const std::runtime_error &) {
                ++failed;
            }
        });
    }
    wait_waiting(reads, "sala", 3);
    held.release(2);
    leader.join();
    for (auto &t : callers)
        t.join();
    EXPECT_EQ(failed, 3);
    held.release(3);
    EXPECT_EQ(reads.read("sala", std::ref(held)), 3);
}

} // namespace
} // namespace ostrevia::db_backend
