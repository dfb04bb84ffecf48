// The build-once publication of the tables classes' serve caches: a failed
// build stores nothing, concurrent first calls wait for one build and share
// its value, a build that ends without a value hands the cell to a waiter, a
// waiter whose call is interrupted stops waiting, and a fork in the middle of
// a build leaves the child a cell it can build.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../parallel/fresh_process.hpp"
#include "lib/common/write_once.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::py {
namespace VOSTREL_TEST_SCOPE {

using namespace std::chrono_literals;

struct Value {
  std::vector<int> cells;
};

// Spins until `flag` is set, for at most 20 s (a hang fails the test instead).
bool wait_for(const std::atomic<bool>& flag) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

TEST(WriteOnce, FailedBuildStoresNothingAndTheNextCallBuilds) {
  WriteOnce<Value> cell;
  int builds = 0;
  const auto failing = [&]() -> Result<Value> {
    ++builds;
    return fail(internal_error("class 1 cell maps failed"));
  };
  const auto building = [&]() -> Result<Value> {
    ++builds;
    return Value{{1, 2, 3}};
  };
  const auto first = cell.get_or_build(failing);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "class 1 cell maps failed");
  EXPECT_FALSE(cell.filled());
  const auto second = cell.get_or_build(building);
  ASSERT_TRUE(second);
  EXPECT_TRUE(cell.filled());
  EXPECT_EQ((*second)->cells, (std::vector<int>{1, 2, 3}));
  // A filled cell never builds again, not even with a build that would fail.
  const auto third = cell.get_or_build(failing);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->get(), second->get());
  EXPECT_EQ(builds, 2);
}

// Calls from threads of their own and from the tasks of a pool (whose workers
// wait while the builder's task builds): one build, every caller its value.
TEST(WriteOnce, ConcurrentFirstCallsWaitForOneBuild) {
  auto pool = parallel::build_pool(4);
  if (!pool) throw std::runtime_error("pool build failed: " + pool.error());
  for (const bool on_pool : {false, true}) {
    for (int round = 0; round < 10; ++round) {
      WriteOnce<Value> cell;
      std::atomic<int> builds{0};
      std::vector<const Value*> seen(on_pool ? 64 : 16, nullptr);
      const auto call = [&](std::size_t i) -> Result<void> {
        const auto got = VOSTREL_TRY(cell.get_or_build([&]() -> Result<Value> {
          const int n = ++builds;
          // Long enough for every other caller to arrive while it builds.
          std::this_thread::sleep_for(2ms);
          return Value{std::vector<int>(100, n)};
        }));
        seen[i] = got.get();
        return {};
      };
      if (on_pool) {
        ASSERT_TRUE(parallel::install(**pool, [&] { return parallel::try_for_each(seen.size(), call); }));
      } else {
        std::barrier start(static_cast<std::ptrdiff_t>(seen.size()));
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
          threads.emplace_back([&, i] {
            start.arrive_and_wait();
            EXPECT_TRUE(call(i));
          });
        }
        for (std::thread& t : threads) t.join();
      }
      const Value* stored = cell.get_or_build([]() -> Result<Value> { return Value{}; })->get();
      for (const Value* v : seen) EXPECT_EQ(v, stored);
      // Whole values only: every element of the stored value comes from one build.
      for (int c : stored->cells) EXPECT_EQ(c, stored->cells.front());
      EXPECT_EQ(builds.load(), 1) << (on_pool ? "pool tasks" : "threads");
    }
  }
}

// A first build that ends without a value (its error, its call's interrupt,
// an exception) while another call waits: the waiter builds and both end, the
// first with what stopped it, the cell filled by the second.
TEST(WriteOnce, AFirstBuildThatEndsWithoutAValueHandsTheCellToAWaiter) {
  enum class End { Fails, Interrupted, Throws };
  for (const End end : {End::Fails, End::Interrupted, End::Throws}) {
    WriteOnce<Value> cell;
    std::atomic<bool> building{false}, waiter_called{false};
    std::atomic<int> builds{0};
    std::atomic<bool> first_flag{false};
    std::string first_end;
    std::thread first([&] {
      const parallel::InterruptScope scope(&first_flag);
      try {
        const auto got = cell.get_or_build([&]() -> Result<Value> {
          ++builds;
          building = true;
          EXPECT_TRUE(wait_for(waiter_called));
          std::this_thread::sleep_for(20ms);  // the waiter is waiting by now
          if (end == End::Throws) throw std::runtime_error("build threw");
          if (end == End::Interrupted) {
            first_flag = true;
            VOSTREL_CHECK(parallel::check_interrupt());
          }
          return fail(internal_error("class 1 cell maps failed"));
        });
        first_end = got ? "built" : got.error().message;
      } catch (const std::runtime_error& e) {
        first_end = e.what();
      }
    });
    ASSERT_TRUE(wait_for(building));
    waiter_called = true;
    const auto second = cell.get_or_build([&]() -> Result<Value> {
      ++builds;
      return Value{{7}};
    });
    first.join();
    const char* want = end == End::Throws ? "build threw"
                       : end == End::Interrupted ? "the call was interrupted"
                                                 : "class 1 cell maps failed";
    EXPECT_EQ(first_end, want);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ((*second)->cells, std::vector<int>{7});
    EXPECT_TRUE(cell.filled());
    EXPECT_EQ(builds.load(), 2);
  }
}

// A waiter's own call interrupted while another call builds: the waiter stops
// with the interrupted error, the build goes on and stores its value. The
// build waits for the waiter's return, or 2 s at most, so a waiter that misses
// its interrupt gets the value instead.
TEST(WriteOnce, AWaiterWhoseCallIsInterruptedStopsWaiting) {
  WriteOnce<Value> cell;
  std::atomic<bool> building{false}, waiter_returned{false};
  std::thread builder([&] {
    const auto got = cell.get_or_build([&]() -> Result<Value> {
      building = true;
      const auto end = std::chrono::steady_clock::now() + 2s;
      while (!waiter_returned && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100us);
      return Value{{1}};
    });
    EXPECT_TRUE(got);
  });
  ASSERT_TRUE(wait_for(building));
  std::atomic<bool> flag{false};
  std::thread raise([&] {
    std::this_thread::sleep_for(20ms);
    flag = true;
  });
  Result<std::shared_ptr<const Value>> waited = [&] {
    const parallel::InterruptScope scope(&flag);
    return cell.get_or_build([]() -> Result<Value> { return fail(internal_error("the waiter built")); });
  }();
  const bool filled_on_return = cell.filled();
  waiter_returned = true;
  raise.join();
  builder.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "the call was interrupted");
  EXPECT_FALSE(filled_on_return);
  EXPECT_TRUE(cell.filled());
}

// A fork while another thread builds: that thread is not in the child, whose
// first call builds the cell itself instead of waiting for it.
TEST(WriteOnce, AChildForkedDuringABuildBuildsItself) {
  WriteOnce<Value> cell;
  std::atomic<bool> building{false}, release{false};
  std::thread builder([&] {
    EXPECT_TRUE(cell.get_or_build([&]() -> Result<Value> {
      building = true;
      EXPECT_TRUE(wait_for(release));
      return Value{{1}};
    }));
  });
  ASSERT_TRUE(wait_for(building));
  const std::string child = parallel::testing_support::run_in_forked_child(
      [&]() -> std::string {
        const auto got = cell.get_or_build([]() -> Result<Value> { return Value{{2}}; });
        if (!got) return "child: " + got.error().message;
        if ((*got)->cells != std::vector<int>{2}) return "child read the parent's value";
        return "";
      },
      20);
  release = true;
  builder.join();
  EXPECT_EQ(child, "");
  EXPECT_EQ((*cell.get_or_build([]() -> Result<Value> { return Value{}; }))->cells, std::vector<int>{1});
}

}  // namespace
}  // namespace vostrel::py
