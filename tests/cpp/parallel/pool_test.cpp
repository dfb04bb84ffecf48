/*
 * Checks a worker pool and the operations that run on it: fork and join, index and range loops,
 * ordered collection, fixed-size chunk passes, stable sort, serial scopes and the interrupt flag.
 * Work usually enters through install, which runs a closure on the pool's workers and hands its
 * value or exception back to the caller. Results are compared with serial references over several
 * widths, because scheduling may vary but values must not. Plain variables written by tasks are
 * read after the join, loop or install that wrote them has returned, or are guarded by a mutex.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::parallel {
namespace VOSTREL_TEST_SCOPE {

// Throws instead of asserting, because a fatal gtest assertion cannot be used in a function that
// returns a value. The exception fails the test with the builder's text.
PoolHandle make_pool(std::size_t n) {
  auto p = build_pool(n);
  if (!p) throw std::runtime_error("pool build failed: " + p.error());
  return *p;
}

// A pure function on unsigned arithmetic, which wraps by definition: the same input gives the same
// word on any thread, so expected sums can be computed serially.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// ---------------------------------------------------------------- widths

class ExactWidth : public ::testing::TestWithParam<std::size_t> {};

// n tasks that each wait for all n to arrive can only finish if n threads run
// them at once; many more tasks never see more than n threads, and never the
// thread that installed the work.
TEST_P(ExactWidth, RunsExactlyNTasksAtOnceAndNeverMore) {
  const std::size_t n = GetParam();
  auto pool = make_pool(n);
  EXPECT_EQ(pool->width(), n);

  std::mutex mu;
  std::condition_variable cv;
  std::size_t arrived = 0;
  bool timed_out = false;
  std::set<std::thread::id> barrier_threads;
  std::set<std::thread::id> all_threads;
  std::atomic<std::size_t> active{0};
  std::atomic<std::size_t> max_active{0};
  // One slot per item, so tasks write to different elements and need no lock.
  std::vector<std::size_t> widths_seen(n * 64, 0);

  install(*pool, [&] {
    // Each task holds its thread until all n have arrived. With fewer than n threads the count
    // could not reach n, and the wait would run into its time limit.
    for_each_index(n, [&](std::size_t) {
      std::unique_lock lk(mu);
      barrier_threads.insert(std::this_thread::get_id());
      ++arrived;
      cv.notify_all();
      // A guard against a hang, not a measurement.
      if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return arrived >= n; })) timed_out = true;
    });
    for_each_index(n * 64, [&](std::size_t i) {
      // fetch_add returns the count before this task, so adding 1 includes it.
      const std::size_t now = active.fetch_add(1) + 1;
      std::size_t seen = max_active.load();
      // A failed exchange reloads seen, and the loop ends once the stored maximum is at least now;
      // a plain store could overwrite a larger value from another task.
      while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
      }
      // The volatile variable keeps the compiler from removing the loop. The work gives the tasks
      // time to overlap, so that excess threads would be noticed.
      volatile std::uint64_t sink = 0;
      for (std::uint64_t k = 0; k < 20000; ++k) sink = sink + mix(k + i);
      widths_seen[i] = current_num_threads();
      {
        std::lock_guard lk(mu);
        all_threads.insert(std::this_thread::get_id());
      }
      active.fetch_sub(1);
    });
  });

  EXPECT_FALSE(timed_out);
  EXPECT_EQ(barrier_threads.size(), n);
  // An upper bound only: a worker may find no item left to take. That all n threads exist is shown
  // by the barrier loop above.
  EXPECT_LE(all_threads.size(), n);
  EXPECT_LE(max_active.load(), n);
  EXPECT_EQ(all_threads.count(std::this_thread::get_id()), 0u);
  EXPECT_TRUE(std::all_of(widths_seen.begin(), widths_seen.end(), [&](std::size_t w) { return w == n; }));
}

INSTANTIATE_TEST_SUITE_P(Widths, ExactWidth, ::testing::Values(1, 2, 3, 4, 8, 16));

// The text for 4096 threads comes from calling the error function directly, so no pool of that
// size has to fail here.
TEST(PoolBuild, ZeroWidthIsRefusedWithTheBuilderText) {
  auto p = build_pool(0);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "pool width must be >= 1");
  EXPECT_EQ(to_string(pool_build_error(4096, "Resource temporarily unavailable")),
            "invalid config: worker pool of 4096 threads could not be built: Resource temporarily unavailable");
}

// Widths run through 1 to 5 and each pool is dropped at the end of its round, so a width left over
// from an earlier pool would show up in the next.
TEST(PoolBuild, ManyPoolsBuiltAndDroppedStayIndependent) {
  for (std::size_t round = 0; round < 40; ++round) {
    auto pool = make_pool(1 + round % 5);
    const std::size_t w = install(*pool, [] { return current_num_threads(); });
    ASSERT_EQ(w, 1 + round % 5);
  }
}

// ---------------------------------------------------------------- join

std::uint64_t join_tree(std::size_t depth, std::uint64_t seed) {
  // A call at depth d has 2^d leaves, numbered by doubling the seed: depth 2 from seed 1 reaches
  // leaves 4, 5, 6 and 7. Distinct leaves make a lost or repeated task change the sum.
  if (depth == 0) return mix(seed);
  std::uint64_t left = 0;
  std::uint64_t right = 0;
  // Both halves write to locals of this frame. That works because join returns only when both have
  // finished, and the sums are read after it.
  join([&] { left = join_tree(depth - 1, seed * 2); }, [&] { right = join_tree(depth - 1, seed * 2 + 1); });
  return left + right;
}

// A lopsided tree: each level forks one tiny task and goes deeper in the other half, so depth 600
// leaves 600 joins open at once.
std::uint64_t join_chain(std::size_t depth) {
  if (depth == 0) return 0;
  std::uint64_t below = 0;
  std::uint64_t here = 0;
  join([&] { below = join_chain(depth - 1); }, [&] { here = mix(depth); });
  return below + here;
}

// Uses the same leaf numbering as join_tree, so the two sums must be equal; changing one means
// changing the other.
std::uint64_t serial_tree(std::size_t depth, std::uint64_t seed) {
  if (depth == 0) return mix(seed);
  return serial_tree(depth - 1, seed * 2) + serial_tree(depth - 1, seed * 2 + 1);
}

class NestedJoin : public ::testing::TestWithParam<std::size_t> {};

TEST_P(NestedJoin, DeepNestingCompletesWithTheSerialResult) {
  auto pool = make_pool(GetParam());
  const std::uint64_t tree = install(*pool, [] { return join_tree(15, 1); });
  EXPECT_EQ(tree, serial_tree(15, 1));
  std::uint64_t chain_expected = 0;
  // The chain adds mix(d) at each depth from 1 up and 0 at the bottom, so the sum starts at 1.
  for (std::size_t d = 1; d <= 600; ++d) chain_expected += mix(d);
  EXPECT_EQ(install(*pool, [] { return join_chain(600); }), chain_expected);
  // Loops nested in loops, each level joining again.
  std::vector<std::uint64_t> out(64, 0);
  // Each loop item forks again, so a worker that waits for an inner join still has outer items
  // pending.
  install(*pool, [&] {
    for_each_index(out.size(), [&](std::size_t i) { out[i] = join_tree(6, i); });
  });
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], serial_tree(6, i));
}

INSTANTIATE_TEST_SUITE_P(Widths, NestedJoin, ::testing::Values(1, 2, 4));

// Without an installed pool, join hands both halves to pool threads; neither may run on the
// calling thread.
TEST(NestedJoin, OutsideAnyPoolRunsOnTheDefaultPool) {
  EXPECT_EQ(join_tree(12, 3), serial_tree(12, 3));
  std::thread::id a_thread;
  std::thread::id b_thread;
  join([&] { a_thread = std::this_thread::get_id(); }, [&] { b_thread = std::this_thread::get_id(); });
  EXPECT_NE(a_thread, std::this_thread::get_id());
  EXPECT_NE(b_thread, std::this_thread::get_id());
}

// ---------------------------------------------------------------- install

TEST(Install, FromAWorkerOfAnotherPoolAndBackDoesNotDeadlock) {
  auto a = make_pool(1);
  auto b = make_pool(2);
  // a's only worker waits for b, whose workers hand work back to a: the
  // waiting worker must run it.
  const std::size_t seen = install(*a, [&] {
    return install(*b, [&] {
      std::size_t inner = 0;
      // Both halves run on b and install back into a, whose single worker is blocked in the outer
      // install. If that worker merely slept, neither half could finish.
      join([&] { inner = install(*a, [] { return current_num_threads(); }); },
           [&] { (void)install(*a, [] { return join_tree(5, 9); }); });
      return current_num_threads() * 10 + inner;
    });
  });
  // The tens are the width seen in b, 2, and the units the width seen back in a, 1.
  EXPECT_EQ(seen, 21u);
}

TEST(Install, EveryItemOfALoopInstallsIntoAnotherPool) {
  auto a = make_pool(1);
  auto b = make_pool(3);
  std::vector<std::uint64_t> out(40, 0);
  install(*a, [&] {
    for_each_index(out.size(), [&](std::size_t i) {
      // Adding the current width to the sum shows that the work ran in b: the result is 3 too
      // high, where a would make it 1.
      out[i] = install(*b, [&] { return join_tree(4, i) + current_num_threads(); });
    });
  });
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], serial_tree(4, i) + 3);
}

// Installing into the pool one is already on must not change threads: the inner closure sees the
// id of the worker that runs the outer one.
TEST(Install, SamePoolRunsDirectlyOnTheWorker) {
  auto pool = make_pool(2);
  const bool same = install(*pool, [&] {
    const auto outer = std::this_thread::get_id();
    return install(*pool, [&] { return std::this_thread::get_id() == outer; });
  });
  EXPECT_TRUE(same);
}

TEST(Install, ManyOutsideThreadsShareOnePool) {
  auto pool = make_pool(3);
  std::vector<std::uint64_t> out(6, 0);
  std::vector<std::thread> callers;
  // t is captured by value since the loop goes on changing it, and each caller writes its own
  // slot. The references stay valid because the threads are joined in this function.
  for (std::size_t t = 0; t < out.size(); ++t)
    callers.emplace_back([&, t] { out[t] = install(*pool, [&] { return join_tree(10, t); }); });
  for (auto& c : callers) c.join();
  for (std::size_t t = 0; t < out.size(); ++t) EXPECT_EQ(out[t], serial_tree(10, t));
}

// A unique_ptr cannot be copied, so install has to move the value out. A failed Result is an
// ordinary return value to it and is not turned into an exception.
TEST(Install, ReturnsMoveOnlyValuesAndResults) {
  auto pool = make_pool(2);
  auto p = install(*pool, [] { return std::make_unique<int>(7); });
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 7);
  Result<int> r = install(*pool, []() -> Result<int> { return fail(internal_error("x")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "internal bug: x");
}

// ---------------------------------------------------------------- exceptions

enum class Thrower { JoinA, JoinB, JoinBoth, Install, DeepLeaf, CollectItem, ChunkBody };

// expected is the text that must come out of install, which also tells which of several throwing
// closures won.
struct ThrowCase {
  Thrower where;
  std::size_t width;
  const char* expected;
};

class TaskException : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(TaskException, IsRethrownAtTheJoinPointAndThePoolStaysUsable) {
  const ThrowCase c = GetParam();
  auto pool = make_pool(c.width);
  auto body = [&] {
    switch (c.where) {
      case Thrower::JoinA:
        // The other half does real work, so the exception may be raised while that half is still
        // running.
        join([] { throw std::runtime_error("a failed"); }, [] { (void)join_tree(8, 1); });
        break;
      case Thrower::JoinB:
        join([] { (void)join_tree(8, 1); }, [] { throw std::runtime_error("b failed"); });
        break;
      // Both halves fail, and the first one's exception is the one expected at either width.
      case Thrower::JoinBoth:
        join([] { throw std::runtime_error("a failed"); }, [] { throw std::runtime_error("b failed"); });
        break;
      case Thrower::Install:
        throw std::runtime_error("install failed");
      case Thrower::DeepLeaf:
        for_range(0, 100000, 1, [](std::size_t lo, std::size_t hi) {
          // Piece bounds depend on the width and on stealing, so the leaf checks whether its piece
          // contains index 77777 rather than where it starts. Exactly one piece does.
          if (lo <= 77777 && 77777 < hi) throw std::runtime_error("leaf failed");
        });
        break;
      case Thrower::CollectItem:
        (void)collect(5000, [](std::size_t i) -> Result<int> {
          // The body throws instead of returning a failed Result, so this takes the exception path
          // and not collect's error path.
          if (i == 4321) throw std::runtime_error("item failed");
          return static_cast<int>(i);
        });
        break;
      case Thrower::ChunkBody:
        (void)chunked_for(40 * 8192, 8192, [](std::size_t lo, std::size_t) -> Result<void> {
          // Chunk starts are fixed multiples of the chunk size, so an equality test finds chunk 33
          // of 40 at any width.
          if (lo == 33 * 8192) throw std::runtime_error("chunk failed");
          return {};
        });
        break;
    }
  };
  // Stays empty if nothing is thrown, and the comparison with the expected text then fails.
  std::string caught;
  try {
    install(*pool, body);
  } catch (const std::runtime_error& e) {
    caught = e.what();
  }
  EXPECT_EQ(caught, c.expected);
  // The same pool keeps working.
  EXPECT_EQ(install(*pool, [] { return join_tree(10, 5); }), serial_tree(10, 5));
}

INSTANTIATE_TEST_SUITE_P(
    Sites, TaskException,
    ::testing::Values(ThrowCase{Thrower::JoinA, 1, "a failed"}, ThrowCase{Thrower::JoinA, 4, "a failed"},
                      ThrowCase{Thrower::JoinB, 1, "b failed"}, ThrowCase{Thrower::JoinB, 4, "b failed"},
                      ThrowCase{Thrower::JoinBoth, 1, "a failed"}, ThrowCase{Thrower::JoinBoth, 4, "a failed"},
                      ThrowCase{Thrower::Install, 1, "install failed"},
                      ThrowCase{Thrower::Install, 4, "install failed"},
                      ThrowCase{Thrower::DeepLeaf, 1, "leaf failed"}, ThrowCase{Thrower::DeepLeaf, 4, "leaf failed"},
                      ThrowCase{Thrower::CollectItem, 1, "item failed"},
                      ThrowCase{Thrower::CollectItem, 7, "item failed"},
                      ThrowCase{Thrower::ChunkBody, 1, "chunk failed"},
                      ThrowCase{Thrower::ChunkBody, 8, "chunk failed"}));

TEST(TaskException, ThrownOutsideAnyPoolReachesTheCaller) {
  EXPECT_THROW(join([] {}, [] { throw std::logic_error("outside"); }), std::logic_error);
  EXPECT_EQ(join_tree(6, 2), serial_tree(6, 2));
}

// ---------------------------------------------------------------- for_range

struct RangeCase {
  std::size_t begin;
  std::size_t end;
  // A minimum of 0 is treated as 1, which the case {5, 6, 0} covers.
  std::size_t min_len;
};

class ForRange : public ::testing::TestWithParam<std::tuple<std::size_t, RangeCase>> {};

// Every index once; every piece at least min_len long unless the range is.
TEST_P(ForRange, CoversEveryIndexOnceWithPiecesOfAtLeastMinLen) {
  const auto [width, c] = GetParam();
  auto pool = make_pool(width);
  // The counters are atomic because an index handed out twice could be hit from two threads at
  // once. Slots below begin exist as well and must stay at 0.
  std::vector<std::atomic<int>> hits(c.end);
  std::mutex mu;
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  install(*pool, [&] {
    for_range(c.begin, c.end, c.min_len, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) hits[i].fetch_add(1);
      std::lock_guard lk(mu);
      pieces.emplace_back(lo, hi);
    });
  });
  for (std::size_t i = 0; i < c.end; ++i) ASSERT_EQ(hits[i].load(), i >= c.begin ? 1 : 0) << i;
  // A range shorter than the minimum may still run as one piece. With minimum 50, a range of 99
  // cannot be split, since one half would fall short, while 100 may become two pieces of 50. For
  // an empty range the bound is 0.
  const std::size_t floor_len = std::min(std::max<std::size_t>(c.min_len, 1), c.end - c.begin);
  for (const auto& [lo, hi] : pieces) EXPECT_GE(hi - lo, floor_len);
}

INSTANTIATE_TEST_SUITE_P(Ranges, ForRange,
                         ::testing::Combine(::testing::Values(1, 3, 8),
                                            ::testing::Values(RangeCase{0, 0, 1}, RangeCase{0, 1, 1},
                                                              RangeCase{5, 6, 0}, RangeCase{0, 1000, 1},
                                                              RangeCase{3, 100003, 64}, RangeCase{0, 99, 50},
                                                              RangeCase{0, 100, 50}, RangeCase{0, 40000, 7})));

TEST(MapChunks, ValuesComeBackInChunkOrderForEveryWidth) {
  for (std::size_t width : {1, 2, 7}) {
    auto pool = make_pool(width);
    for (std::size_t n : {0, 1, 999, 1000, 1001, 123457}) {
      auto got = install(*pool, [&] {
        return map_chunks(n, 1000, [](std::size_t lo, std::size_t hi) { return std::make_pair(lo, hi); });
      });
      // The chunk count rounds up: 1001 items make two chunks, the second holding only index 1000,
      // and 0 items make none.
      ASSERT_EQ(got.size(), (n + 999) / 1000);
      for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].first, k * 1000);
        EXPECT_EQ(got[k].second, std::min(n, (k + 1) * 1000));
      }
    }
  }
}

// ---------------------------------------------------------------- collect

Result<std::vector<std::uint64_t>> item_value(std::size_t i) {
  // Lengths cycle through 0 to 4, so some results are empty vectors and a value placed at the
  // wrong index usually differs in length too.
  std::vector<std::uint64_t> v(i % 5);
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = mix(i * 7 + k);
  return v;
}

TEST(OrderedCollect, IdenticalVectorsForWidths1_2_7_16) {
  for (std::size_t n : {0, 1, 2, 17, 1000, 65537}) {
    std::vector<std::vector<std::uint64_t>> serial;
    // Built by a plain loop, so the reference does not depend on the code under test.
    for (std::size_t i = 0; i < n; ++i) serial.push_back(*item_value(i));
    for (std::size_t width : {1, 2, 7, 16}) {
      auto pool = make_pool(width);
      auto got = install(*pool, [&] { return collect(n, item_value); });
      ASSERT_TRUE(got) << width;
      EXPECT_EQ(*got, serial) << "n=" << n << " width=" << width;
    }
  }
}

TEST(OrderedCollect, WidthOneRunsItemsInIndexOrder) {
  auto pool = make_pool(1);
  std::vector<std::size_t> order;
  auto got = install(*pool, [&] {
    return collect(3000, [&](std::size_t i) -> Result<std::size_t> {
      // No lock is needed: a pool of width 1 has a single worker, and the order of the appends is
      // itself the thing tested.
      order.push_back(i);
      return i;
    });
  });
  ASSERT_TRUE(got);
  std::vector<std::size_t> expected(3000);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

// failing must not be empty, as its smallest entry is read below. It need not be sorted.
struct FirstErrorCase {
  std::size_t n;
  std::vector<std::size_t> failing;
};

class CollectFirstError : public ::testing::TestWithParam<FirstErrorCase> {};

// The index is part of the message, so comparing two errors tells which item failed.
CoreError item_error(std::size_t i) { return CoreError::invalid_input("item " + std::to_string(i)); }

// Width 1: the first failing item's error, and no item after it starts.
TEST_P(CollectFirstError, WidthOneReportsTheFirstFailingItemAndStartsNoLaterItem) {
  const auto& c = GetParam();
  auto pool = make_pool(1);
  auto fails = [&](std::size_t i) { return std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end(); };
  const std::size_t first = *std::min_element(c.failing.begin(), c.failing.end());

  // Plain counters are enough with a single worker.
  std::size_t max_started = 0;
  std::size_t calls = 0;
  auto got = install(*pool, [&] {
    return collect(c.n, [&](std::size_t i) -> Result<std::size_t> {
      ++calls;
      max_started = std::max(max_started, i);
      if (fails(i)) return fail(item_error(i));
      return i;
    });
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), item_error(first));
  // For the failing items {5, 9, 60}, the last item started is 5 and six calls were made. Checking
  // both numbers rules out skipped items as well as later ones.
  EXPECT_EQ(max_started, first);
  EXPECT_EQ(calls, first + 1);

  // The counter starts again for try_for_each, which must stop in the same way although it gathers
  // no values.
  calls = 0;
  auto each = install(*pool, [&] {
    return try_for_each(c.n, [&](std::size_t i) -> Result<void> {
      ++calls;
      if (fails(i)) return fail(item_error(i));
      return {};
    });
  });
  ASSERT_FALSE(each);
  EXPECT_EQ(each.error(), item_error(first));
  EXPECT_EQ(calls, first + 1);
}

// Wider pools: some failing item's error wins (which one is not fixed).
TEST_P(CollectFirstError, WiderPoolsReportOneOfTheFailingItems) {
  const auto& c = GetParam();
  for (std::size_t width : {2, 7, 16}) {
    auto pool = make_pool(width);
    auto fails = [&](std::size_t i) { return std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end(); };
    std::atomic<std::size_t> calls{0};
    auto got = install(*pool, [&] {
      return collect(c.n, [&](std::size_t i) -> Result<std::size_t> {
        calls.fetch_add(1);
        if (fails(i)) return fail(item_error(i));
        return i;
      });
    });
    ASSERT_FALSE(got);
    bool known = false;
    // Several items can fail before the others learn of it, so any listed item's error is
    // accepted, but not one that names an item that succeeded.
    for (std::size_t f : c.failing) known = known || got.error() == item_error(f);
    EXPECT_TRUE(known) << to_string(got.error());
    // Items may be left out after a failure, so there is no lower bound; the upper one catches
    // items run twice.
    EXPECT_LE(calls.load(), c.n);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CollectFirstError,
                         ::testing::Values(FirstErrorCase{1, {0}}, FirstErrorCase{10, {9}},
                                           FirstErrorCase{100, {5, 9, 60}}, FirstErrorCase{50000, {31337, 40000}},
                                           FirstErrorCase{50000, {0, 49999}}));

// The same call without install has to deliver every value in its place, too.
TEST(OrderedCollect, SucceedsOutsideAnyPool) {
  auto got = collect(10000, item_value);
  ASSERT_TRUE(got);
  for (std::size_t i = 0; i < got->size(); ++i) ASSERT_EQ((*got)[i], *item_value(i));
}

// ---------------------------------------------------------------- chunked passes

constexpr std::size_t kChunk = 8192;

std::vector<float> make_rows(std::size_t n) {
  std::vector<float> x(n);
  // The shift leaves 24 bits, so the rows lie between -3.7 and about 16773.5. Their fractions are
  // mostly not exact in binary, which makes a sum depend on the order of its additions.
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(static_cast<double>(mix(i) >> 40) * 1e-3 - 3.7);
  return x;
}

// Keeps the chunk bounds beside the total, so that a wrong split is seen even where the sum
// happens to agree.
struct ChunkSums {
  double total = 0.0;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
};

// Per-chunk float64 sums merged in chunk order.
ChunkSums chunked_sum(const std::vector<float>& x) {
  auto parts = chunked_collect(x.size(), kChunk, [&](std::size_t lo, std::size_t hi) -> Result<std::pair<double, std::pair<std::size_t, std::size_t>>> {
    double s = 0.0;
    for (std::size_t i = lo; i < hi; ++i) s += static_cast<double>(x[i]) * 1.0000001;
    return std::make_pair(s, std::make_pair(lo, hi));
  });
  ChunkSums out;
  // The body cannot return an error, so the result is dereferenced directly. Adding the parts in
  // chunk order, not in order of completion, is what makes the total independent of the width.
  for (const auto& [s, r] : *parts) {
    out.total += s;
    out.ranges.push_back(r);
  }
  return out;
}

class ChunkedPasses : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChunkedPasses, BitIdenticalAcrossWidthsWithFixedChunkRanges) {
  const std::size_t n = GetParam();
  const auto x = make_rows(n);
  // The pass outside any installed pool is the reference for the widths below.
  const ChunkSums outside = chunked_sum(x);
  const std::size_t n_chunks = (n + kChunk - 1) / kChunk;
  // Below one chunk there is a single part, or none for no rows. 1000003 rows make 123 chunks, the
  // last with 579 rows.
  ASSERT_EQ(outside.ranges.size(), n < kChunk ? (n == 0 ? 0u : 1u) : n_chunks);
  for (std::size_t c = 0; c < outside.ranges.size(); ++c) {
    EXPECT_EQ(outside.ranges[c].first, c * kChunk);
    EXPECT_EQ(outside.ranges[c].second, std::min(n, (c + 1) * kChunk));
  }
  for (std::size_t width : {1, 2, 3, 8}) {
    auto pool = make_pool(width);
    const ChunkSums got = install(*pool, [&] { return chunked_sum(x); });
    EXPECT_EQ(got.ranges, outside.ranges);
    // Comparing bit patterns allows no rounding difference at all; a tolerance would hide a
    // changed order of additions.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.total), std::bit_cast<std::uint64_t>(outside.total))
        << "width " << width;

    // chunked_for: each row written exactly once, by the chunk that owns it.
    std::vector<std::uint32_t> owner(n, 0xFFFFFFFFu);
    auto r = install(*pool, [&] {
      return chunked_for(n, kChunk, [&](std::size_t lo, std::size_t hi) -> Result<void> {
        // From one chunk on, the body must get a single aligned chunk per call, even when its task
        // covers several. A violation comes back as an error and fails the assertion on r.
        if (n >= kChunk && (lo % kChunk != 0 || hi - lo > kChunk)) return fail(internal_error("not one chunk"));
        // A slot still holding the initial marker takes the chunk index; a second write replaces
        // it with another marker. Neither marker equals a chunk index here, so the check below
        // finds missed rows and repeated ones.
        for (std::size_t i = lo; i < hi; ++i) owner[i] = owner[i] == 0xFFFFFFFFu ? static_cast<std::uint32_t>(lo / kChunk) : 0xEEEEEEEEu;
        return {};
      });
    });
    ASSERT_TRUE(r) << to_string(r.error());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(owner[i], i / kChunk) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(RowCounts, ChunkedPasses,
                         ::testing::Values(0, 1, kChunk - 1, kChunk, kChunk + 1, 15 * kChunk + 3, 16 * kChunk,
                                           16 * kChunk + 1, 1000003));

TEST(ChunkedPasses, BelowOneChunkRunsOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::thread::id ran;
  auto r = chunked_for(kChunk - 1, kChunk, [&](std::size_t lo, std::size_t hi) -> Result<void> {
    ran = std::this_thread::get_id();
    // The call must cover the whole short range at once; other bounds would return an error.
    return lo == 0 && hi == kChunk - 1 ? Result<void>{} : fail(internal_error("range"));
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(ran, caller);
}

// Fewer than 16 chunks cannot be halved into two tasks of 8: one task counts
// them all, one after the other. From 16 on every task keeps at least 8, so
// each thread's chunks fall into ascending runs of at least 8.
class ChunkSplitRule : public ::testing::TestWithParam<std::size_t> {};

// Groups the logged chunks by thread. A thread may run several tasks, and adjacent ones only
// lengthen a run, so a run shorter than 8 proves a task that was split too far.
TEST_P(ChunkSplitRule, TasksCoverAtLeastEightChunks) {
  const std::size_t n_chunks = GetParam();
  auto pool = make_pool(8);
  std::mutex mu;
  std::vector<std::pair<std::thread::id, std::size_t>> log;
  auto r = install(*pool, [&] {
    return chunked_collect(n_chunks * kChunk, kChunk, [&](std::size_t lo, std::size_t) -> Result<int> {
      // The lock keeps the log intact. A thread's own entries appear in the order it ran them,
      // while those of different threads interleave.
      std::lock_guard lk(mu);
      log.emplace_back(std::this_thread::get_id(), lo / kChunk);
      return 0;
    });
  });
  ASSERT_TRUE(r);
  ASSERT_EQ(log.size(), n_chunks);
  std::vector<std::thread::id> threads;
  for (const auto& [t, c] : log)
    if (std::find(threads.begin(), threads.end(), t) == threads.end()) threads.push_back(t);
  if (n_chunks < 16) {
    EXPECT_EQ(threads.size(), 1u);
    // One task counts upwards, so the log itself must read 0, 1, 2 and so on.
    for (std::size_t k = 0; k < log.size(); ++k) EXPECT_EQ(log[k].second, k);
    return;
  }
  for (const auto& t : threads) {
    std::vector<std::size_t> mine;
    for (const auto& [tt, c] : log)
      if (tt == t) mine.push_back(c);
    std::size_t run = 1;
    // The loop goes one step past the last entry so that the final run is checked as well. The
    // entries 0 to 7 and 16 to 23 give two runs of 8.
    for (std::size_t k = 1; k <= mine.size(); ++k) {
      if (k < mine.size() && mine[k] == mine[k - 1] + 1) {
        ++run;
        continue;
      }
      EXPECT_GE(run, 8u) << "a thread counted a run of " << run << " chunks";
      run = 1;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ChunkCounts, ChunkSplitRule, ::testing::Values(1, 2, 9, 15, 16, 17, 31, 64, 200));

TEST(ChunkedPasses, WidthOneStopsAtTheFirstFailingChunk) {
  auto pool = make_pool(1);
  std::vector<std::size_t> started;
  auto r = install(*pool, [&] {
    return chunked_for(100 * kChunk, kChunk, [&](std::size_t lo, std::size_t) -> Result<void> {
      started.push_back(lo / kChunk);
      // Chunk 70 would fail as well, but a single worker stops at 41, so 42 chunks were started
      // and 70 never was.
      if (lo / kChunk == 41 || lo / kChunk == 70) return fail(item_error(lo / kChunk));
      return {};
    });
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), item_error(41));
  ASSERT_EQ(started.size(), 42u);
  for (std::size_t k = 0; k < started.size(); ++k) EXPECT_EQ(started[k], k);

  auto c = install(*pool, [&] {
    return chunked_collect(100 * kChunk, kChunk, [&](std::size_t lo, std::size_t) -> Result<int> {
      // Every chunk from 12 on fails, so reporting anything but 12 would mean that the order or
      // the early stop was lost.
      if (lo / kChunk >= 12) return fail(item_error(lo / kChunk));
      return 1;
    });
  });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), item_error(12));
}

// ---------------------------------------------------------------- stable sort

struct Keyed {
  std::uint32_t key;
  // Tells elements with equal keys apart. The comparators ignore it but the defaulted equality
  // does not, so a swap of equal keys is detected.
  std::uint32_t tag;
  friend bool operator==(const Keyed&, const Keyed&) = default;
};

// distinct_keys is used as a divisor and must be at least 1, even for an empty input.
struct SortCase {
  std::size_t n;
  std::uint32_t distinct_keys;  // few keys: many equal elements
  bool presorted;
};

class StableSort : public ::testing::TestWithParam<std::tuple<std::size_t, SortCase>> {};

TEST_P(StableSort, EqualsStdStableSort) {
  const auto [width, c] = GetParam();
  std::vector<Keyed> items(c.n);
  for (std::size_t i = 0; i < c.n; ++i)
    items[i] = Keyed{static_cast<std::uint32_t>(mix(i) % c.distinct_keys), static_cast<std::uint32_t>(i)};
  // Sorted by falling key, the reverse of the order asked for, so elements have to travel far.
  // std::sort may reorder equal keys here, which does no harm because the expected result is
  // derived from the outcome.
  if (c.presorted)
    std::sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
  auto by_key = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
  // Copied before either sort, so both start from the same order. A stable result is unique, which
  // makes full equality the right check.
  std::vector<Keyed> expected = items;
  std::stable_sort(expected.begin(), expected.end(), by_key);
  auto pool = make_pool(width);
  install(*pool, [&] { stable_sort(std::span<Keyed>(items), by_key); });
  EXPECT_TRUE(items == expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StableSort,
                         ::testing::Combine(::testing::Values(1, 2, 5, 8),
                                            ::testing::Values(SortCase{0, 1, false}, SortCase{1, 1, false},
                                                              SortCase{100, 3, false}, SortCase{8192, 7, false},
                                                              SortCase{8193, 2, false}, SortCase{50000, 1, false},
                                                              SortCase{300001, 13, false},
                                                              SortCase{300000, 1000000, false},
                                                              SortCase{200000, 5, true})));

// The same comparison without an installed pool, with pairs whose second member records the
// original position.
TEST(StableSort, OutsideAnyPoolEqualsStdStableSort) {
  std::vector<std::pair<int, int>> items(120000);
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = {static_cast<int>(mix(i) % 9), static_cast<int>(i)};
  auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
  auto expected = items;
  std::stable_sort(expected.begin(), expected.end(), less);
  stable_sort(std::span(items), less);
  EXPECT_EQ(items, expected);
}

// The width belongs to the innermost installed pool: 3 in a, and 5 inside the nested call into b.
TEST(CurrentNumThreads, FollowsTheInstalledPool) {
  auto a = make_pool(3);
  auto b = make_pool(5);
  const auto seen = install(*a, [&] {
    const std::size_t here = current_num_threads();
    const std::size_t there = install(*b, [] { return current_num_threads(); });
    return std::make_pair(here, there);
  });
  EXPECT_EQ(seen.first, 3u);
  EXPECT_EQ(seen.second, 5u);
}

// Inside a serial scope every loop runs on the calling thread in index order,
// the width reads 1 and results equal the pool's; the scope closes on the way
// out, also when the work throws, and the same loops spread again.
TEST(Serially, LoopsRunInOrderOnTheCallingThreadAndTheScopeCloses) {
  auto pool = make_pool(4);
  install(*pool, [&] {
    const std::thread::id here = std::this_thread::get_id();
    std::vector<std::size_t> order;
    // Atomic because, if the rule were broken, other threads would write it. The order vector
    // relies on the rule and takes no lock.
    std::atomic<bool> elsewhere{false};
    const auto got = serially([&] {
      EXPECT_EQ(current_num_threads(), 1u);
      return collect(5000, [&](std::size_t i) -> Result<std::uint64_t> {
        if (std::this_thread::get_id() != here) elsewhere = true;
        order.push_back(i);
        return mix(i);
      });
    });
    EXPECT_FALSE(elsewhere.load());
    std::vector<std::size_t> expected(5000);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    // Run after the scope has closed, this may use all four workers again and must return the same
    // values.
    const auto spread = collect(5000, [](std::size_t i) -> Result<std::uint64_t> { return mix(i); });
    ASSERT_TRUE(got && spread);
    EXPECT_EQ(*got, *spread);
    // Read after a normal exit and again after an exception: a scope left open would still report
    // 1.
    EXPECT_EQ(current_num_threads(), 4u);
    EXPECT_THROW(serially([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(current_num_threads(), 4u);
    // Four serial items side by side, each on its own thread at once.
    std::atomic<int> arrived{0};
    // Each item waits until all four have arrived, so this returns only if the four serial scopes
    // run on different threads. It also shows that a serial scope binds its own thread and not the
    // whole pool.
    const auto side = try_for_each(4, [&](std::size_t) -> Result<void> {
      return serially([&]() -> Result<void> {
        ++arrived;
        while (arrived.load() < 4) std::this_thread::yield();
        return {};
      });
    });
    EXPECT_TRUE(side);
  });
}

// The interrupt flag installed on the calling thread reaches every task the
// pool runs for it, nested forks and stolen halves included, and only those:
// a worker outside the scope sees none, and the scope restores the one before.
TEST(Interrupt, FlagTravelsWithTheTasksOfTheCall) {
  PoolHandle pool = make_pool(4);
  std::atomic<bool> flag{false};
  std::atomic<std::size_t> seen{0};
  {
    // Installed on the calling thread before the work is handed over. The workers never set it
    // themselves, so what they see was carried along with the tasks.
    const InterruptScope scope(&flag);
    install(*pool, [&] {
      for_each_index(256, [&](std::size_t) {
        // Each of the 256 items adds one per half that sees the flag, hence 512 in the end.
        join([&] { seen += current_interrupt() == &flag; }, [&] { seen += current_interrupt() == &flag; });
      });
    });
    // An installed flag that is still false does not count as an interruption; only its value
    // decides.
    EXPECT_FALSE(interrupted());
    EXPECT_TRUE(check_interrupt().has_value());
    flag.store(true);
    EXPECT_TRUE(interrupted());
    const Result<void> stop = check_interrupt();
    ASSERT_FALSE(stop.has_value());
    EXPECT_EQ(to_string(stop.error()), "internal bug: the call was interrupted");
  }
  EXPECT_EQ(seen.load(), 512u);
  EXPECT_EQ(current_interrupt(), nullptr);
  std::atomic<std::size_t> outside{0};
  // The same workers run again without a scope. Any flag they had kept from the earlier call would
  // be counted here.
  install(*pool, [&] { for_each_index(64, [&](std::size_t) { outside += current_interrupt() != nullptr; }); });
  EXPECT_EQ(outside.load(), 0u);
}

// Two calls with their own flags on one pool: a worker waiting inside call A
// for a stolen half runs call B's job meanwhile, under B's flag, and is back
// under A's flag when its wait ends. Width 2 makes it certain: the thief is
// held in A's stolen half until B's job has run, so only A's waiting worker
// can take it.
TEST(Interrupt, AWaitingWorkerRunsAnotherCallsJobUnderThatCallsFlag) {
  PoolHandle pool = make_pool(2);
  std::atomic<bool> flag_a{false};
  std::atomic<bool> flag_b{false};
  std::atomic<bool> stolen{false};
  std::atomic<bool> b_ran{false};
  // Plain pointers suffice: each is written inside one of the two calls and read after both
  // threads have been joined.
  const std::atomic<bool>* in_b = nullptr;
  const std::atomic<bool>* in_b_halves[2] = {nullptr, nullptr};
  const std::atomic<bool>* in_a_after_wait = nullptr;
  // Starts out true, so the final check passes only if the code after the wait really ran and read
  // a flag that is not raised.
  bool a_interrupted_after_wait = true;
  std::thread call_a([&] {
    const InterruptScope scope(&flag_a);
    install(*pool, [&] {
      // The first half spins until the second has started, which only the other worker can do. It
      // then returns and waits in join, free to take other work, while the thief stays held.
      join([&] { while (!stolen.load()) std::this_thread::yield(); },
           [&] {
             stolen.store(true);
             while (!b_ran.load()) std::this_thread::yield();
           });
      in_a_after_wait = current_interrupt();
      a_interrupted_after_wait = interrupted();
    });
  });
  while (!stolen.load()) std::this_thread::yield();
  // Started only once stolen is set. Earlier, B's job could go to the free worker and the
  // interleaving under test would not occur.
  std::thread call_b([&] {
    const InterruptScope scope(&flag_b);
    // Raising B's flag makes a mix-up visible: if it stayed on A's worker, A would read itself as
    // interrupted.
    flag_b.store(true);
    install(*pool, [&] {
      in_b = current_interrupt();
      // The pool's other worker is held, so both halves run here, in B.
      join([&] { in_b_halves[0] = current_interrupt(); }, [&] { in_b_halves[1] = current_interrupt(); });
      // Releases the thief in A's second half, and only then can A's join end.
      b_ran.store(true);
    });
  });
  call_b.join();
  call_a.join();
  EXPECT_EQ(in_b, &flag_b);
  EXPECT_EQ(in_b_halves[0], &flag_b);
  EXPECT_EQ(in_b_halves[1], &flag_b);
  EXPECT_EQ(in_a_after_wait, &flag_a);
  // A's own flag was never raised, so true here would mean that B's flag had leaked into A.
  EXPECT_FALSE(a_interrupted_after_wait);
  std::atomic<std::size_t> outside{0};
  // After both calls, neither flag may remain on a worker. Both are locals of this test and would
  // dangle in a pool that outlived them.
  install(*pool, [&] { for_each_index(64, [&](std::size_t) { outside += current_interrupt() != nullptr; }); });
  EXPECT_EQ(outside.load(), 0u);
}

}  // namespace
}  // namespace vostrel::parallel
