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

Result<Counted*> shared_scratch() { return thread_scratch<Counted>("counted", SharedTag{}); }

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
        if (!a || !b || *a == *b || (*a)->uses != k) ++wrong;
        ++(*a)->uses;
      }
      if (thread_scratch_if_made<Counted>(SharedTag{}) != *shared_scratch()) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(g_made.load(), 8);
  EXPECT_EQ(g_freed.load(), 8);
}

}  // namespace VOSTREL_TEST_SCOPE
}  // namespace vostrel
