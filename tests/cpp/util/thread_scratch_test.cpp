#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/thread_scratch.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

std::atomic<int> g_made{0};
std::atomic<int> g_freed{0};

struct Counted {
  Counted() { ++g_made; }
  ~Counted() { ++g_freed; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  int uses = 0;
};

struct SharedTag {};

Result<ScratchLease<Counted>> shared_scratch() { return thread_scratch<Counted>("counted", SharedTag{}); }

// One value per thread and tag, kept between uses, freed as its thread ends;
// a tag written at two places is two scratches, one tag type shared is one.
TEST(ThreadScratch, OnePerThreadAndTagKeptUntilTheThreadEnds) {
  g_made = 0;
  g_freed = 0;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      if (thread_scratch_if_made<Counted>(SharedTag{}) != nullptr) ++wrong;
      for (int k = 0; k < 3; ++k) {
        auto a = shared_scratch();
        auto b = thread_scratch<Counted>("counted", [] {});
        if (!a || !b || a->get() == b->get() || (*a)->uses != k) ++wrong;
        ++(*a)->uses;
      }
      auto c = shared_scratch();
      if (!c || thread_scratch_if_made<Counted>(SharedTag{}) != c->get()) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(g_made.load(), 8);
  EXPECT_EQ(g_freed.load(), 8);
}

// Where a thread's scratch cannot be registered (the process had no key left
// for it), every use has a value of its own, value-initialised and freed as
// its lease ends; nothing is kept for the thread.
TEST(ThreadScratch, WithoutAKeyEveryUseHasItsOwnValueFreedWithIt) {
  g_made = 0;
  g_freed = 0;
  std::atomic<int> wrong{0};
  detail::scratch_without_key_for_testing(true);
  std::thread([&] {
    for (int k = 0; k < 3; ++k) {
      auto a = shared_scratch();
      if (!a || (*a)->uses != 0 || g_made != k + 1 || g_freed != k) ++wrong;
      ++(*a)->uses;
    }
    if (thread_scratch_if_made<Counted>(SharedTag{}) != nullptr) ++wrong;
  }).join();
  detail::scratch_without_key_for_testing(false);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(g_made.load(), 3);
  EXPECT_EQ(g_freed.load(), 3);
}

}  // namespace VOSTREL_TEST_SCOPE
}  // namespace vostrel
