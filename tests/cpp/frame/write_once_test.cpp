// The set-once publication of the tables classes' serve caches: a failed build
// stores nothing, the first store wins, and every caller sees one value.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "lib/common/write_once.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::py {
namespace VOSTREL_TEST_SCOPE {

struct Value {
  std::vector<int> cells;
};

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

TEST(WriteOnce, ConcurrentFirstCallsShareTheFirstStore) {
  auto pool = parallel::build_pool(4);
  if (!pool) throw std::runtime_error("pool build failed: " + pool.error());
  for (int round = 0; round < 20; ++round) {
    WriteOnce<Value> cell;
    std::atomic<int> builds{0};
    std::vector<const Value*> seen(64, nullptr);
    const Result<void> r = parallel::install(**pool, [&] {
      return parallel::try_for_each(seen.size(), [&](std::size_t i) -> Result<void> {
        const auto got = VOSTREL_TRY(cell.get_or_build([&]() -> Result<Value> {
          const int n = ++builds;
          return Value{std::vector<int>(100, n)};
        }));
        seen[i] = got.get();
        return {};
      });
    });
    ASSERT_TRUE(r);
    const Value* stored = cell.get_or_build([]() -> Result<Value> { return Value{}; })->get();
    for (const Value* v : seen) EXPECT_EQ(v, stored);
    // Whole values only: every element of the stored value comes from one build.
    for (int c : stored->cells) EXPECT_EQ(c, stored->cells.front());
    EXPECT_GE(builds.load(), 1);
  }
}

}  // namespace
}  // namespace vostrel::py
