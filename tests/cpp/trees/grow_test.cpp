#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "engine/split/grow.hpp"
#include "engine/split/leaf.hpp"
#include "fixtures.hpp"
#include "parallel/interrupt.hpp"
#include "support/interrupt_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using namespace testing_trees;

// Axes 0..5 from raw features 0..5, plus axis 6 a second channel of raw 1.
Problem make_problem(std::size_t n, std::uint64_t seed, bool all_rows = false) {
  Problem p;
  p.d = random_design(n, {30, 255, 4, 2, 64, 17, 9}, seed);
  p.raw = {FeatureId{0}, FeatureId{1}, FeatureId{2}, FeatureId{3}, FeatureId{4}, FeatureId{5}, FeatureId{1}};
  const auto noise = uniform(n, seed + 1, -1, 1);
  p.g.resize(n);
  for (std::size_t r = 0; r < n; ++r)
    p.g[r] = noise[r] + (p.d.cols[1][r] > 100 ? 1.0f : -1.0f) * (p.d.cols[4][r] < 20 ? 2.0f : 0.5f) +
             (p.d.cols[0][r] == 0 ? 0.7f : 0.0f);
  p.h = uniform(n, seed + 2, 0.5f, 1.5f);
  p.w = uniform(n, seed + 3, 0.5f, 2.0f);
  for (std::uint32_t r = 0; r < n; ++r)
    if (all_rows || r % 5 != 0) p.rows.push_back(r);
  p.axes = {0, 1, 2, 3, 4, 5, 6};
  return p;
}

Result<std::optional<GrownTree>> grow(const Problem& pr, const GrowParams& gp, HurdleReference ref = {},
                                      std::vector<std::uint8_t> spare_map = {}) {
  return grow_tree(pr.d.view(), pr.raw, pr.g, pr.h, pr.rows, pr.axes, gp, ref,
                   gp.unit_weights ? std::nullopt : std::optional<std::span<const float>>(pr.w),
                   std::move(spare_map));
}

struct GrowCase {
  const char* name;
  std::uint8_t precision;
  bool subtraction;
  bool weighted;
  std::uint8_t depth;
  float path_smooth;
  bool monotone;
  bool all_rows = false;
};

class GrowTree : public ::testing::TestWithParam<GrowCase> {};

// Identical trees at every width; the leaf map follows the tree's own leaf
// index; refitting the leaves over the sample reproduces them bit for bit.
TEST_P(GrowTree, DeterministicAndConsistentWithScoringRule) {
  const GrowCase c = GetParam();
  const Problem pr = make_problem(45000, 3, c.all_rows);
  GrowParams gp;
  gp.hist_precision = c.precision;
  gp.sibling_subtraction = c.subtraction;
  gp.unit_weights = !c.weighted;
  gp.max_depth = c.depth;
  gp.lambda = 1.0;
  gp.learning_rate = 0.1;
  gp.credibility.min_data_in_leaf = c.weighted ? 3 : 0;
  gp.credibility.path_smooth = c.path_smooth;
  if (c.monotone) gp.monotone = std::vector<MonotoneSign>{MonotoneSign::NoSign, MonotoneSign::Increasing};
  std::optional<GrownTree> base;
  for (std::size_t width : kWidths) {
    auto got = in_pool(width, [&] { return grow(pr, gp); });
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    ASSERT_TRUE(got->has_value());
    if (!base) {
      base = **got;
      continue;
    }
    EXPECT_EQ((*got)->tree, base->tree) << "width " << width;
    EXPECT_EQ((*got)->leaf_of_row, base->leaf_of_row);
    EXPECT_EQ(std::memcmp(&(*got)->first_split_gain, &base->first_split_gain, sizeof(double)), 0);
  }
  // A reused leaf map of any size and content changes nothing.
  for (std::size_t spare_rows : {std::size_t{0}, pr.d.n_rows, pr.d.n_rows + 999}) {
    auto got = in_pool(3, [&] { return grow(pr, gp, {}, std::vector<std::uint8_t>(spare_rows, 0xA5)); });
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->tree, base->tree);
    EXPECT_EQ((*got)->leaf_of_row, base->leaf_of_row);
  }
  const ObliviousTree& t = base->tree;
  EXPECT_EQ(t.depth, c.depth);
  std::vector<bool> sampled(pr.d.n_rows, false);
  for (std::uint32_t r : pr.rows) sampled[r] = true;
  for (std::uint32_t r = 0; r < pr.d.n_rows; ++r) {
    const std::uint32_t want = sampled[r] ? leaf_index(t.splits, [&](std::uint32_t a) { return pr.d.cols[a][r]; }) : 0;
    ASSERT_EQ(base->leaf_of_row[r], want) << "row " << r;
  }
  ObliviousTree refit = t;
  std::fill(refit.leaves.begin(), refit.leaves.end(), 0.0f);
  ASSERT_TRUE(refit_leaf_map(pr.d.view(), pr.g, pr.h, pr.rows, refit, leaf_params(gp)).has_value());
  EXPECT_EQ(refit.leaves, t.leaves);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, GrowTree,
    ::testing::Values(GrowCase{"full_sub", 0, true, false, 6, 0.0f, false},
                      GrowCase{"full_nosub", 0, false, false, 6, 0.0f, false},
                      GrowCase{"quant_sub", 1, true, false, 5, 0.0f, false},
                      GrowCase{"quant_nosub_weighted", 1, false, true, 4, 0.0f, false},
                      GrowCase{"full_weighted_smooth_mono", 0, true, true, 8, 1.5f, true},
                      GrowCase{"full_sub_all_rows", 0, true, false, 7, 0.0f, false, true}),
    [](const auto& i) { return std::string(i.param.name); });

// A tree that stops short of its depth has no grouping from a last partition:
// its leaf sums group the rows in the fit's storage (made on the fit's
// thread), as a refit's leaf map lives there too, not in buffers of their own
// made on whichever pool thread finishes the tree.
TEST(GrowTree, FitStorageServesATreeStoppedShortAndItsRefit) {
  const std::size_t n = 100000;
  Problem pr;
  pr.d = random_design(n, {3}, 11, /*with_missing=*/false);  // one cut, so the tree stops at depth 1
  pr.raw = {FeatureId{0}};
  pr.g = uniform(n, 12, -1, 1);
  for (std::size_t r = 0; r < n; ++r) pr.g[r] += pr.d.cols[0][r] == 1 ? 1.0f : -1.0f;
  pr.h = uniform(n, 13, 0.5f, 1.5f);
  for (std::uint32_t r = 0; r < n; ++r) pr.rows.push_back(r);
  pr.axes = {0};
  GrowScratch scratch;
  scratch.level.grouped.reserve(n);
  scratch.refit_map.reserve(n);
  const std::uint32_t* grouped = scratch.level.grouped.data();
  const std::uint8_t* map = scratch.refit_map.data();
  GrowParams gp;
  gp.max_depth = 6;
  gp.scratch = &scratch;
  auto got = in_pool(2, [&] { return grow(pr, gp); });
  ASSERT_TRUE(got.has_value() && got->has_value());
  ObliviousTree t = (*got)->tree;
  ASSERT_EQ(t.depth, 1u);
  EXPECT_EQ(scratch.level.grouped.size(), n);
  EXPECT_EQ(scratch.level.grouped.data(), grouped);
  ObliviousTree refit = t;
  std::fill(refit.leaves.begin(), refit.leaves.end(), 0.0f);
  auto done = in_pool(2, [&] {
    return refit_leaf_map(pr.d.view(), pr.g, pr.h, pr.rows, refit, leaf_params(gp), &scratch.level, &scratch.refit_map);
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(refit.leaves, t.leaves);
  EXPECT_EQ(scratch.refit_map.size(), n);
  EXPECT_EQ(scratch.refit_map.data(), map);
}

TEST(GrowTree, MaxDepthOutsideRangeIsInvalidConfig) {
  const Problem pr = make_problem(200, 1);
  for (std::uint8_t depth : {2, 9}) {
    GrowParams gp;
    gp.max_depth = depth;
    auto got = grow(pr, gp);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(to_string(got.error()), str_cat("invalid config: max_depth must be in 3..=8, got ", depth));
  }
}

TEST(GrowTree, OrderOneKeepsOneRawFeature) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const Problem pr = make_problem(3000, seed);
    GrowParams gp;
    gp.max_interaction_order = 1;
    gp.max_depth = 6;
    auto got = grow(pr, gp);
    ASSERT_TRUE(got && *got);
    for (const Split& s : (*got)->tree.splits) EXPECT_EQ(pr.raw[s.axis], pr.raw[(*got)->tree.splits[0].axis]);
  }
}

// Each level is a step of the fits (a softmax round grows one tree per class,
// tenths of a second each on a million rows): a flag raised while a level
// grows stops the growth at the next level's check, with the interrupted
// error; with the flag never raised it grows the tree it grows outside a call.
TEST(GrowTree, StopsWithinALevelOfARaisedInterrupt) {
  const Problem pr = make_problem(20000, 5);
  GrowParams gp;
  gp.max_depth = 6;
  gp.lambda = 1.0;
  gp.learning_rate = 0.1;
  const auto outside = grow(pr, gp);
  ASSERT_TRUE(outside.has_value() && outside->has_value());
  ASSERT_EQ((*outside)->tree.splits.size(), 6u);
  for (std::size_t level : {0u, 1u, 4u}) {
    const auto run = test::raising(test::at_step(level), [&] { return grow(pr, gp); });
    ASSERT_FALSE(run.result.has_value()) << level;
    EXPECT_EQ(to_string(run.result.error()), test::interrupted_text()) << level;
    // The levels before it and the one under way were checked, the next stopped.
    std::vector<test::Check> want(level + 1, test::Check{parallel::kStepCheck, false});
    want.push_back(test::Check{parallel::kStepCheck, true});
    EXPECT_EQ(run.observer->checks(), want) << level;
  }
  const auto again = test::raising(test::never(), [&] { return grow(pr, gp); });
  ASSERT_TRUE(again.result.has_value() && again.result->has_value());
  EXPECT_EQ(again.observer->checks().size(), 6u);
  EXPECT_EQ((*again.result)->tree, (*outside)->tree);
  EXPECT_EQ((*again.result)->leaf_of_row, (*outside)->leaf_of_row);
}

TEST(GrowTree, InteractionGroupsLimitCombinations) {
  const Problem pr = make_problem(3000, 4);
  GrowParams gp;
  gp.interaction_groups = std::vector<FeatureSet>{FeatureSet{FeatureId{1}, FeatureId{2}}, FeatureSet{FeatureId{4}}};
  auto got = grow(pr, gp);
  ASSERT_TRUE(got && *got);
  for (const Split& s : (*got)->tree.splits) {
    const auto r = pr.raw[s.axis].value;
    EXPECT_TRUE(r == 1 || r == 2) << r;
  }
  gp.interaction_groups = std::vector<FeatureSet>{};
  auto none = grow(pr, gp);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// Fixed hurdle 0.5: any level-1 split on a new raw feature has gain >= half
// the first gain.
TEST(GrowTree, FixedHurdleAppliesToNewFeaturesOnly) {
  const Problem pr = make_problem(5000, 6);
  GrowParams gp;
  gp.interaction_gain_hurdle = 0.5;
  gp.max_depth = 3;
  auto got = grow(pr, gp);
  ASSERT_TRUE(got && *got);
  const auto& t = (*got)->tree;
  GrowParams big = gp;
  big.interaction_gain_hurdle = 1e9;  // no new feature can pass
  auto only_used = grow(pr, big);
  ASSERT_TRUE(only_used && *only_used);
  for (const Split& s : (*only_used)->tree.splits) EXPECT_EQ(pr.raw[s.axis], pr.raw[t.splits[0].axis]);
}

TEST(AssembleGrownTree, ChecksDepthProvenanceAndSlots) {
  const std::vector<FeatureId> raw{FeatureId{0}, FeatureId{1}};
  auto ok = assemble_grown_tree({{0, 1, false}, {1, 2, true}}, std::vector<float>(8), raw);
  EXPECT_TRUE(ok.has_value());
  auto bad_axis = assemble_grown_tree({{5, 1, false}}, std::vector<float>(8), raw);
  EXPECT_EQ(to_string(bad_axis.error()), "internal bug: split axis 5 absent from provenance");
  auto slots = assemble_grown_tree({{0, 1, false}, {1, 1, false}, {0, 2, false}, {1, 3, false}},
                                   std::vector<float>(8), raw);
  EXPECT_EQ(to_string(slots.error()), "shape mismatch: tree at depth 4 needs 16 leaf slots, got 8");
}

}  // namespace
}  // namespace vostrel

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

struct HurdleCase {
  const char* name;
  double factor;
  bool adaptive;
  std::optional<double> reference;
  std::vector<double> gains;
  std::size_t used;
  std::uint64_t level;
  bool on;
  double value;
};

class InteractionHurdle : public ::testing::TestWithParam<HurdleCase> {};

TEST_P(InteractionHurdle, Values) {
  const HurdleCase& c = GetParam();
  GrowParams gp;
  gp.interaction_gain_hurdle = c.factor;
  const Hurdle h = interaction_hurdle(gp, c.gains, c.used, c.level, HurdleReference{c.reference, c.adaptive});
  EXPECT_EQ(h.on, c.on);
  if (c.on) {
    EXPECT_DOUBLE_EQ(h.value, c.value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InteractionHurdle,
    ::testing::Values(HurdleCase{"fixed_half_of_10", 0.5, false, std::nullopt, {10.0}, 1, 1, true, 5.0},
                      HurdleCase{"root_off", 0.5, false, std::nullopt, {10.0}, 1, 0, false, 0.0},
                      HurdleCase{"zero_factor_off", 0.0, false, std::nullopt, {10.0}, 1, 1, false, 0.0},
                      HurdleCase{"no_gain_off", 0.5, false, std::nullopt, {}, 0, 1, false, 0.0},
                      // ref = g1: s = 1; t = 2: A = 2 * 0.5 * 10 = 10 vs 0.5 * 30 = 15.
                      HurdleCase{"adaptive_last", 0.5, true, std::nullopt, {10.0, 30.0}, 2, 2, true, 15.0},
                      // ref 40: s = 0.75 * sqrt(0.25) + 0.25 = 0.625; t = 1: A = 0.5 * 0.625 * 10.
                      HurdleCase{"adaptive_ref", 0.5, true, 40.0, {10.0}, 1, 1, true, 3.125},
                      // A non-finite reference falls back to g1.
                      HurdleCase{"adaptive_bad_ref", 0.5, true, NAN, {10.0}, 1, 1, true, 5.0}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vostrel
