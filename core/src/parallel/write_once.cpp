/*
 * Counts forks through a child-side handler and paces the polling waiters of the set-once cell,
 * which yield for eight rounds and then sleep.
 */
#include "parallel/write_once.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace vostrel::parallel::detail {

namespace {

std::atomic<std::uint64_t> g_fork_generation{0};

void count_fork() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered while the program starts, before any thread of ours exists.
const bool g_fork_counted = (pthread_atfork(nullptr, nullptr, &count_fork), true);

constexpr unsigned kYields = 8;
constexpr auto kFirstSleep = std::chrono::microseconds(50);
constexpr auto kLongestSleep = std::chrono::microseconds(2000);

}  // namespace

std::uint64_t fork_generation() { return g_fork_generation.load(std::memory_order_relaxed); }

void pause_waiter(unsigned round) {
  if (round < kYields) {
    std::this_thread::yield();
    return;
  }
  // Round 8 sleeps 50 us, round 13 1600 us, and from round 14 on the 2000 us cap holds; bounding
  // the shift keeps it defined for large rounds.
  const unsigned doublings = std::min(round - kYields, 6u);
  std::this_thread::sleep_for(std::min(kFirstSleep * (1u << doublings), kLongestSleep));
}

}  // namespace vostrel::parallel::detail
