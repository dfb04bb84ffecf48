/*
 * Fills 100000 slots with their own index through for_range, reads them back serially, then checks
 * that code installed on a four-thread pool sees four threads.
 */
#include <gtest/gtest.h>
#include "parallel/parallel.hpp"
#include "parallel/serve.hpp"
namespace vostrel::parallel {
TEST(Smoke, Basic) {
  std::vector<int> v(100000, 0);
  for_range(0, v.size(), 16, [&](std::size_t lo, std::size_t hi) { for (auto i = lo; i < hi; ++i) v[i] = int(i); });
  for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], int(i));
  auto p = build_pool(4);
  ASSERT_TRUE(p);
  int r = install(**p, [] { return int(current_num_threads()); });
  EXPECT_EQ(r, 4);
}
}
