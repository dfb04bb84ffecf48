// The second tree of an accelerated round goes through the same per-tree
// steps as the first: row sample, leaf refit over all training rows,
// refinement, and it stays bit-identical at every pool width.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "support/fit_fixtures.hpp"
#include "engine/boost/ensemble/ensemble_raw.hpp"
#include "engine/boost/sample_refine/leaf_refine.hpp"
#include "engine/boost/round/round_loop.hpp"
#include "engine/boost/sample_refine/sampling.hpp"
#include "engine/hist/histogram.hpp"
#include "engine/split/grow.hpp"
#include "engine/split/leaf.hpp"
#include "parallel/parallel.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Turns on row sampling, three leaf refinement steps and acceleration together, so a fit with it
// passes through each per-tree step the tests below look at. Fields not set here keep their
// defaults.
BoostConfig second_tree_config(std::uint32_t n_trees) {
  BoostConfig c;
  c.n_trees = n_trees;
  c.learning_rate = 0.3f;
  c.mvs = MvsConfig{0.5f, 1};
  c.leaf_refine_steps = 3;
  c.pipeline.agbm = AgbmConfig{1};
  return c;
}

// One round: the first tree enters at weight 1 (no extrapolation at round 0),
// so the second tree's leaves must be the refit over all rows of its splits
// at the gradients of the one-tree ensemble, then refined there.
TEST(AgbmSecondTree, LeavesAreRefitOverAllRowsThenRefined) {
  const test::Data d = test::make_data(3000, 3, 41);
  const BoostConfig c = second_tree_config(1);
  const FitInputs in = test::inputs_for(SingleOutputLoss::Poisson, 5);
  auto fit = run_booster(c, d.design, d.yp, in);
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  // n_trees counts rounds here: one accelerated round adds a pair of trees, so a setting of 1
  // gives 2 entries.
  ASSERT_EQ(fit->trees.size(), 2u);
  EXPECT_EQ(fit->trees[0].weight, 1.0f);
  EXPECT_EQ(fit->trees[1].weight, 1.0f);

  const std::size_t n = d.design.n_rows;
  std::vector<std::span<const std::uint8_t>> views(d.design.columns.begin(), d.design.columns.end());
  std::vector<std::uint16_t> n_bins;
  for (const auto& g : d.design.grids) n_bins.push_back(g.n_bins);
  const ColumnViews cols(views);
  const std::vector<WeightedTree> first{fit->trees[0]};
  // Rebuilds the scores of the intercept plus the first tree alone, because the second tree's
  // gradients are taken at that point and not at the intercept.
  const std::vector<float> raw = *ensemble_raw_f32(fit->f0, std::nullopt, cols, n, first, std::nullopt);
  const std::vector<float> ones(n, 1.0f);
  const Objective& obj = *in.objective;
  GradHess gh;
  ASSERT_TRUE(obj.grad_hess(d.yp, raw, ones, gh).has_value());

  // These settings have to agree with the ones the booster derives from the same config, since the
  // leaves are compared bit for bit. The floats are widened as they are: 0.3f becomes about
  // 0.30000001, and a double literal 0.3 could change the last bits of a leaf.
  GrowParams gp;
  gp.lambda = static_cast<double>(c.lambda);
  gp.l1_leaf = static_cast<double>(c.l1_leaf);
  gp.learning_rate = static_cast<double>(c.learning_rate);
  if (const auto step = obj.default_max_delta_step()) gp.max_delta_step = static_cast<double>(*step);
  gp.credibility = in.credibility;
  gp.hessian_weighted_smoothing = true;
  gp.unit_weights = true;

  // Lists all n rows although the config samples rows for growing, so a booster that kept leaf
  // values from the sample would fail the comparison.
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  const HistDesign hd{views, n_bins, n};
  // The copy supplies the fitted splits. Its leaves are first replaced by the refit and then moved
  // by the refinement, in that order, since refinement starts from the refit values.
  ObliviousTree want = fit->trees[1].tree;
  ASSERT_TRUE(refit_leaf_map(hd, gh.g, gh.h, rows, want, leaf_params(gp)).has_value());
  const std::vector<float> refit_only = want.leaves;
  ASSERT_TRUE(refine_leaves(c, obj, d.yp, ones, raw, d.design, rows, std::nullopt, want, gp, std::nullopt,
                            std::nullopt)
                  .has_value());
  // Refinement must actually move the leaves for the check to mean anything.
  EXPECT_NE(want.leaves, refit_only);
  // The loop indexes both vectors by the same l, so their sizes must agree first.
  ASSERT_EQ(want.leaves.size(), fit->trees[1].tree.leaves.size());
  for (std::size_t l = 0; l < want.leaves.size(); ++l) {
    EXPECT_EQ(std::memcmp(&want.leaves[l], &fit->trees[1].tree.leaves[l], sizeof(float)), 0)
        << l << ": " << want.leaves[l] << " vs " << fit->trees[1].tree.leaves[l];
  }
}

// The second tree is grown only on the round's axis sample.
TEST(AgbmSecondTree, GrowsOnTheRoundsAxisSample) {
  const test::Data d = test::make_data(2000, 6, 43);
  BoostConfig c = second_tree_config(6);
  // 0.34 of six axes is about two, so a tree grown on the full set of axes would easily stray
  // outside the offered ones.
  c.colsample_bytree = 0.34f;
  auto fit = run_booster(c, d.design, d.y, test::inputs_for(SingleOutputLoss::SquaredError, 9));
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  ASSERT_EQ(fit->trees.size() % 2, 0u);
  ASSERT_GE(fit->trees.size(), 4u);
  // Trees come in pairs, so i is the first tree of a round, i + 1 the second and i / 2 the round:
  // trees 4 and 5 belong to round 2.
  for (std::size_t i = 0; i + 1 < fit->trees.size(); i += 2) {
    std::vector<std::uint32_t> a, b;
    for (const Split& s : fit->trees[i].tree.splits) a.push_back(s.axis);
    for (const Split& s : fit->trees[i + 1].tree.splits) b.push_back(s.axis);
    // Repeats the round's axis draw from the same seed, 9, that went into the fit inputs.
    const std::vector<std::uint32_t> offered = axis_subsample(
        std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}, c.colsample_bytree, 9, static_cast<std::uint32_t>(i / 2));
    for (std::uint32_t ax : b) {
      EXPECT_NE(std::find(offered.begin(), offered.end(), ax), offered.end()) << "round " << i / 2 << " axis " << ax;
    }
  }
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. A failed fit returns
// a default result, so the caller has to check the tree count before comparing.
BoosterResult fit_at_width(std::size_t width) {
  const test::Data d = test::make_data(4000, 4, 47);
  BoostConfig c = second_tree_config(8);
  c.colsample_bytree = 0.75f;
  auto pool = parallel::build_pool(width);
  EXPECT_TRUE(pool.has_value());
  BoosterResult out;
  parallel::install(**pool, [&] {
    auto fit = run_booster(c, d.design, d.yp, test::inputs_for(SingleOutputLoss::Poisson, 11));
    EXPECT_TRUE(fit.has_value());
    if (fit) out = std::move(*fit);
  });
  return out;
}

TEST(AgbmSecondTree, BitIdenticalAtWidthsOneAndFour) {
  const BoosterResult one = fit_at_width(1);
  const BoosterResult four = fit_at_width(4);
  // Two empty results would also compare equal, so at least two rounds of trees are required
  // first. The message shows why boosting stopped.
  ASSERT_GE(one.trees.size(), 4u) << static_cast<int>(one.stop.reason);
  EXPECT_EQ(four.trees, one.trees);
  EXPECT_EQ(std::memcmp(&four.f0, &one.f0, sizeof(float)), 0);
  ASSERT_EQ(four.raw.size(), one.raw.size());
  // memcmp reads one.raw.size() floats from both buffers, which is why the sizes are asserted
  // before it.
  EXPECT_EQ(std::memcmp(four.raw.data(), one.raw.data(), one.raw.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace vostrel
