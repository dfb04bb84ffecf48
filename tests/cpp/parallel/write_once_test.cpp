// The build-once cell of the serve caches and banding's prefix caches: a
// failed build stores nothing, concurrent first calls wait for one build and
// share its value, a build that fails ends its waiters with its error while
// one its own interrupt or an exception ends hands the cell to a waiter, a
// waiter whose call is interrupted stops waiting, a fork in the middle of a
// build leaves the child a cell it can build, and a fork while other threads
// read leaves the child a cell it can read.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel/fresh_process.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "parallel/write_once.hpp"

namespace vostrel::parallel {
namespace VOSTREL_TEST_SCOPE {

using namespace std::chrono_literals;

struct Value {
  std::vector<int> cells;
};

// Waits until `done()` holds, for at most 20 s (a hang fails the test instead).
bool wait_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

bool wait_for(const std::atomic<bool>& flag) {
  return wait_until([&] { return flag.load(); });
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
  EXPECT_EQ(*third, *second);
  EXPECT_EQ(builds, 2);
}

// Calls from threads of their own and from the tasks of a pool (whose workers
// wait while the builder's task builds): one build, every caller its value.
TEST(WriteOnce, ConcurrentFirstCallsWaitForOneBuild) {
  auto pool = build_pool(4);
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
        seen[i] = got;
        return {};
      };
      if (on_pool) {
        ASSERT_TRUE(install(**pool, [&] { return try_for_each(seen.size(), call); }));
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
      const Value* stored = *cell.get_or_build([]() -> Result<Value> { return Value{}; });
      for (const Value* v : seen) EXPECT_EQ(v, stored);
      // Whole values only: every element of the stored value comes from one build.
      for (int c : stored->cells) EXPECT_EQ(c, stored->cells.front());
      EXPECT_EQ(builds.load(), 1) << (on_pool ? "pool tasks" : "threads");
    }
  }
}

// Every thread that has checked its interrupt flag under the observer: a
// waiter checks its own at each look, so one seen here is waiting.
class Waiters final : public CheckObserver {
 public:
  void checked(std::size_t, bool) override {
    const std::lock_guard lock(mu_);
    seen_.insert(std::this_thread::get_id());
  }
  std::size_t count() const {
    const std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  mutable std::mutex mu_;
  std::set<std::thread::id> seen_;
};

// A first build that ends without a value while other calls wait for it. Its
// error (one any build would meet) ends every waiter's call with it, without a
// build of its own, and a later call builds afresh. Its own call's interrupt
// or an exception is its own: it hands the cell to a waiter, which builds,
// and the other waiters take that build's value.
TEST(WriteOnce, AFirstBuildThatEndsWithoutAValueEndsItsWaitersOrHandsThemTheCell) {
  enum class End { Fails, Interrupted, Throws };
  constexpr std::size_t kWaiters = 4;
  for (const End end : {End::Fails, End::Interrupted, End::Throws}) {
    WriteOnce<Value> cell;
    Waiters waiters;
    const CheckObserverScope watch(&waiters);
    std::atomic<bool> building{false};
    std::atomic<int> builds{0};
    std::atomic<bool> first_flag{false};
    std::string first_end;
    std::thread first([&] {
      const InterruptScope scope(&first_flag);
      try {
        const auto got = cell.get_or_build([&]() -> Result<Value> {
          ++builds;
          building = true;
          EXPECT_TRUE(wait_until([&] { return waiters.count() == kWaiters; }));
          if (end == End::Throws) throw std::runtime_error("build threw");
          if (end == End::Interrupted) {
            first_flag = true;
            VOSTREL_CHECK(check_interrupt());
          }
          return fail(internal_error("class 1 cell maps failed"));
        });
        first_end = got ? "built" : got.error().message;
      } catch (const std::runtime_error& e) {
        first_end = e.what();
      }
    });
    ASSERT_TRUE(wait_for(building));
    // The waiters' own build fails as the first did, or builds.
    const auto waiter_build = [&]() -> Result<Value> {
      ++builds;
      if (end == End::Fails) return fail(internal_error("class 1 cell maps failed"));
      return Value{{7}};
    };
    std::vector<std::string> waited(kWaiters);
    std::vector<std::thread> threads;
    std::array<std::atomic<bool>, kWaiters> flags{};  // never raised
    for (std::size_t i = 0; i < kWaiters; ++i) {
      threads.emplace_back([&, i] {
        const InterruptScope scope(&flags[i]);
        const auto got = cell.get_or_build(waiter_build);
        waited[i] = !got ? got.error().message : (*got)->cells == std::vector<int>{7} ? "7" : "another value";
      });
    }
    for (std::thread& t : threads) t.join();
    first.join();
    const char* want = end == End::Throws ? "build threw"
                       : end == End::Interrupted ? "the call was interrupted"
                                                 : "class 1 cell maps failed";
    EXPECT_EQ(first_end, want);
    const bool shared = end == End::Fails;
    EXPECT_EQ(waited, std::vector<std::string>(kWaiters, shared ? want : "7"));
    EXPECT_EQ(builds.load(), shared ? 1 : 2);
    EXPECT_EQ(cell.filled(), !shared);
    // A call after the failure builds again.
    const auto later = cell.get_or_build([&]() -> Result<Value> {
      ++builds;
      return Value{{7}};
    });
    ASSERT_TRUE(later);
    EXPECT_EQ((*later)->cells, std::vector<int>{7});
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
  Result<const Value*> waited = [&] {
    const InterruptScope scope(&flag);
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
  const std::string child = testing_support::run_in_forked_child(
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

// How a forked child ended: exited with 0, exited otherwise or was killed, or
// was still running `limit` after the fork (then killed here).
enum class ChildEnd { Passed, Failed, Hung };

ChildEnd reap_within(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::Passed : ChildEnd::Failed;
    if (got < 0) return ChildEnd::Failed;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return ChildEnd::Hung;
    }
    std::this_thread::sleep_for(200us);
  }
}

// Forks while other threads read a filled cell in a tight loop, as the scoring
// calls of other threads do (each asks filled() before its fork guard): no
// read may leave the child a lock held by a thread it does not have. Each
// child reads the cell and exits at once; one still running 30 s after its
// fork is hung. The forks stop at the first hung child.
TEST(WriteOnce, AChildForkedWhileThreadsReadTheCellReadsItToo) {
  WriteOnce<Value> cell;
  const auto stored = []() -> Result<Value> { return Value{{1}}; };
  ASSERT_TRUE(cell.get_or_build(stored));
  // Allocates nothing: a child forked while a reader is inside the
  // sanitizers' allocator could inherit its lock held.
  const auto read = [&] {
    if (!cell.filled()) return false;
    const auto got = cell.get_or_build(stored);
    return got && (*got)->cells.size() == 1 && (*got)->cells[0] == 1;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> reading{0};
  std::atomic<std::uint64_t> misread{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      reading.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed))
        if (!read()) misread.fetch_add(1, std::memory_order_relaxed);
    });
  }
  while (reading.load() < 2) std::this_thread::yield();
  int forks = 0, hung = 0, failed = 0;
  for (; forks < 100 && hung == 0; ++forks) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) std::_Exit(read() ? 0 : 1);
    if (pid < 0) {
      ++failed;
      break;
    }
    const ChildEnd end = reap_within(pid, 30s);
    hung += end == ChildEnd::Hung ? 1 : 0;
    failed += end == ChildEnd::Failed ? 1 : 0;
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(hung, 0) << "after " << forks << " forks";
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(misread.load(), 0u);
}

}  // namespace
}  // namespace vostrel::parallel
