// The new features' stand-in: where a level's used features chose, the
// subtracted cells bound what counting the new features' rows could give.
// A tree grows the same bits with the stand-in and without it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config/binning_config.hpp"
#include "data/grid/fit_design.hpp"
#include "engine/boost/multiclass/mc_fit.hpp"
#include "engine/split/grow.hpp"
#include "fixtures.hpp"
#include "parallel/parallel.hpp"
#include "scoring/multiclass.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using namespace testing_trees;

// Two strong features whose effects keep the tree splitting on them, a weak
// interaction through a third, noise on the rest: the used features win most
// deep levels, some closely.
struct Grads {
  Design d;
  std::vector<FeatureId> raw;
  std::vector<float> g, h, w;
  std::vector<std::uint32_t> rows;
  std::vector<std::uint32_t> axes;
};

Grads make_grads(std::size_t n, std::uint64_t seed, bool all_rows) {
  Grads p;
  p.d = random_design(n, {255, 255, 64, 255, 9, 255, 32, 2}, seed);
  for (std::uint32_t a = 0; a < 8; ++a) {
    p.raw.push_back(FeatureId{a});
    p.axes.push_back(a);
  }
  const auto noise = uniform(n, seed + 1, -1, 1);
  p.g.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    const float a = static_cast<float>(p.d.cols[0][r]) / 128.0f - 1.0f;
    const float b = static_cast<float>(p.d.cols[1][r]) / 128.0f - 1.0f;
    const float c = static_cast<float>(p.d.cols[2][r]) / 32.0f - 1.0f;
    p.g[r] = 2.0f * a * a - 1.5f * b + 0.3f * a * c + noise[r];
  }
  p.h = uniform(n, seed + 2, 0.2f, 1.5f);
  p.w = uniform(n, seed + 3, 0.5f, 2.0f);
  for (std::uint32_t r = 0; r < n; ++r)
    if (all_rows || r % 7 != 0) p.rows.push_back(r);
  return p;
}

struct BoundCase {
  const char* name;
  double lambda = 1.0;
  double l1 = 0.0;
  std::optional<double> mds = std::nullopt;
  double random_strength = 0.0;
  std::uint32_t min_data = 0;
  bool monotone = false;
  bool prior = false;
  bool weighted = false;
  bool gh_only = false;
  bool all_rows = true;
};

Result<std::optional<GrownTree>> grow_case(const Grads& pr, const BoundCase& c, bool stand_in) {
  GrowParams gp;
  gp.max_depth = 6;
  gp.max_interaction_order = 3;
  gp.lambda = c.lambda;
  gp.l1_leaf = c.l1;
  gp.max_delta_step = c.mds;
  gp.random_strength = c.random_strength;
  gp.round = 3;
  gp.seed = 5;
  gp.credibility.min_data_in_leaf = c.min_data;
  if (c.monotone)
    gp.monotone = std::vector<MonotoneSign>{MonotoneSign::NoSign, MonotoneSign::Decreasing, MonotoneSign::Increasing,
                                            MonotoneSign::NoSign, MonotoneSign::NoSign,     MonotoneSign::NoSign,
                                            MonotoneSign::NoSign, MonotoneSign::NoSign};
  gp.budget_prior = c.prior;
  gp.table_budget_beta = 0.5;
  gp.table_budget_cells = 20000;
  gp.unit_weights = !c.weighted;
  gp.gh_only_levels = c.gh_only;
  level_bound_for_testing(stand_in);
  auto out = grow_tree(pr.d.view(), pr.raw, pr.g, pr.h, pr.rows, pr.axes, gp, HurdleReference{},
                       c.weighted ? std::optional<std::span<const float>>(pr.w) : std::nullopt);
  level_bound_for_testing(true);
  return out;
}

TEST(LevelBound, TreesGrowTheSameBitsWithTheStandInAndWithout) {
  const std::vector<BoundCase> cases = {
      {.name = "plain"},
      {.name = "no L2", .lambda = 0.0},
      {.name = "L1 and a step cap", .l1 = 0.5, .mds = 0.3},
      {.name = "score noise", .random_strength = 0.5},
      {.name = "credibility floor", .min_data = 40},
      {.name = "monotone", .monotone = true},
      {.name = "budget prior", .prior = true},
      {.name = "weighted, sampled", .weighted = true, .all_rows = false},
      {.name = "g and h only", .gh_only = true},
  };
  const LevelBoundCounts before = level_bound_counts_for_testing();
  for (const BoundCase& c : cases) {
    for (std::uint64_t seed : {1u, 2u}) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      const Grads pr = make_grads(40000, seed, c.all_rows);
      auto counted = grow_case(pr, c, false);
      auto bounded = grow_case(pr, c, true);
      ASSERT_TRUE(counted.has_value()) << to_string(counted.error());
      ASSERT_TRUE(bounded.has_value()) << to_string(bounded.error());
      ASSERT_EQ(counted->has_value(), bounded->has_value());
      if (!counted->has_value()) continue;
      const GrownTree& a = **counted;
      const GrownTree& b = **bounded;
      ASSERT_EQ(a.tree.splits.size(), b.tree.splits.size());
      for (std::size_t i = 0; i < a.tree.splits.size(); ++i) {
        EXPECT_EQ(a.tree.splits[i].axis, b.tree.splits[i].axis) << "level " << i;
        EXPECT_EQ(a.tree.splits[i].bin_le, b.tree.splits[i].bin_le) << "level " << i;
        EXPECT_EQ(a.tree.splits[i].missing_left, b.tree.splits[i].missing_left) << "level " << i;
      }
      ASSERT_EQ(a.tree.leaves.size(), b.tree.leaves.size());
      EXPECT_EQ(std::memcmp(a.tree.leaves.data(), b.tree.leaves.data(), a.tree.leaves.size() * sizeof(float)), 0);
      EXPECT_EQ(a.leaf_of_row, b.leaf_of_row);
      EXPECT_EQ(std::memcmp(&a.first_split_gain, &b.first_split_gain, sizeof(double)), 0);
    }
  }
  // Both ways out were taken: rows left uncounted, and counted after all.
  const LevelBoundCounts after = level_bound_counts_for_testing();
  EXPECT_GT(after.skipped, before.skipped);
  EXPECT_GT(after.counted, before.counted);
}

// A real softmax fit of depth 6 on a pool: every class model's predictions
// are the same bits with the stand-in and without it.
TEST(LevelBound, SoftmaxFitsGiveTheSameBitsWithTheStandInAndWithout) {
  const std::size_t n = 40000;
  std::mt19937_64 gen(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> x(6, std::vector<float>(n));
  for (std::size_t r = 0; r < n; ++r)
    for (auto& col : x) col[r] = normal(gen);
  std::vector<float> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    const float s = x[0][r] - 0.5f * x[1][r] + 0.3f * x[2][r] * x[3][r] + 0.5f * normal(gen);
    y[r] = s < -0.5f ? 0.0f : (s < 0.5f ? 1.0f : 2.0f);
  }
  std::vector<std::span<const float>> cols(x.begin(), x.end());
  auto design = build_fit_columns(cols, std::nullopt, BinningConfig{}, 0);
  ASSERT_TRUE(design.has_value()) << to_string(design.error());
  BoostConfig config;
  config.n_trees = 6;
  config.learning_rate = 0.3f;
  FitInputs inputs;
  inputs.interaction.max_depth = 6;
  inputs.interaction.max_order = 3;
  const std::vector<std::string> labels{"a", "b", "c"};
  auto pool = parallel::build_pool(4);
  ASSERT_TRUE(pool.has_value());
  std::vector<std::vector<float>> proba;
  for (bool stand_in : {false, true}) {
    level_bound_for_testing(stand_in);
    parallel::install(**pool, [&] {
      auto fit = fit_multiclass_model(config, *design, y, 3, labels, inputs, {});
      ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
      auto p = multiclass_predict_proba(fit->model, *design);
      ASSERT_TRUE(p.has_value()) << to_string(p.error());
      proba.push_back(std::move(*p));
    });
    level_bound_for_testing(true);
  }
  ASSERT_EQ(proba.size(), 2u);
  ASSERT_EQ(proba[0].size(), proba[1].size());
  EXPECT_EQ(std::memcmp(proba[0].data(), proba[1].data(), proba[0].size() * sizeof(float)), 0);
}

}  // namespace VOSTREL_TEST_SCOPE
}  // namespace vostrel
