/*
 * Checks that work done on a thread pool before fork() does not disturb the same work in the
 * child. One closure scores a tree layout and builds histograms; the parent runs it first, then
 * the child reruns it on a pool of its own and compares both results in its copy of the parent's
 * memory. The verdict comes back as one byte through a pipe, since a gtest failure recorded in the
 * child would never reach the parent's report.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "engine/hist/histogram.hpp"
#include "fixtures.hpp"
#include "scoring/tree_layout.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using namespace testing_trees;

// After a pool has run in the parent, a forked child scores and builds
// histograms with the parent's bits.
TEST(Fork, ChildReproducesParentScoresAndHistograms) {
  const Design d = random_design(100000, std::vector<std::uint16_t>(10, 50), 12);
  std::vector<WeightedTree> trees;
  std::mt19937_64 rng(1);
  for (int t = 0; t < 40; ++t) {
    WeightedTree wt;
    wt.weight = 0.5f;
    wt.tree.depth = 5;
    for (int l = 0; l < 5; ++l)
      wt.tree.splits.push_back(Split{static_cast<std::uint32_t>(rng() % 10), static_cast<std::uint8_t>(rng() % 49),
                                     (rng() & 1) != 0});
    // Five splits address 2^5 = 32 leaves, so the leaf vector needs exactly that length.
    wt.tree.leaves = uniform(32, rng(), -1, 1);
    trees.push_back(std::move(wt));
  }
  const auto layout = *build_tree_layout(trees);
  const auto g = uniform(d.n_rows, 2, -1, 1), h = uniform(d.n_rows, 3, 0, 1);
  const std::vector<std::uint8_t> leaf(d.n_rows, 0);
  const auto rows = iota_rows(40000);
  const std::vector<std::uint32_t> axes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto run = [&] {
    std::vector<float> out(d.n_rows);
    EXPECT_TRUE(score_layout(layout, nullptr, d.view(), 0.1f, std::nullopt, out).has_value());
    auto hist = assemble_histograms(d.view(), HistRows{g, h, {}, rows, leaf, 1, true}, axes);
    EXPECT_TRUE(hist.has_value());
    return std::make_pair(out, *hist);
  };
  const auto parent = in_pool(4, run);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    const auto child = in_pool(4, run);
    const bool same = child.first == parent.first &&
                      std::memcmp(child.second.g.data(), parent.second.g.data(), parent.second.g.size() * 8) == 0 &&
                      std::memcmp(child.second.h.data(), parent.second.h.data(), parent.second.h.size() * 8) == 0 &&
                      child.second.count == parent.second.count;
    const char c = same ? 'y' : 'n';
    (void)!write(fds[1], &c, 1);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or flush twice.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early gives end of file, so the read
  // returns 0 instead of blocking.
  close(fds[1]);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(c, 'y');
}

}  // namespace
}  // namespace vostrel
