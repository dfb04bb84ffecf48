// Greedy selection: the held-out split, the grid decoding, the bagged greedy
// weights and whole GreedySelect fits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "support/fit_fixtures.hpp"
#include "engine/boost/fit.hpp"
#include "engine/boost/ensemble/greedy.hpp"
#include "parallel/parallel.hpp"
#include "scoring/predict.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Each pair is a row count and its held-out size, a fifth rounded down but at least one: 9 gives
// 1, 10 gives 2, 1001 gives 200, and 2 gives 1 where the division alone would give 0.
TEST(GreedyHoldout, CountsAndSplit) {
  const std::pair<std::uint64_t, std::uint64_t> counts[] = {{2, 1}, {9, 1}, {10, 2}, {100, 20}, {3, 1}, {1001, 200}};
  for (auto [n, h] : counts) {
    EXPECT_EQ(greedy_holdout_count(n), h) << n;
    auto s = greedy_holdout_split(n, 42);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->held.size(), h);
    EXPECT_EQ(s->train.size(), n - h);
    std::vector<std::uint32_t> all = s->held;
    all.insert(all.end(), s->train.begin(), s->train.end());
    // Held and train rows together must sort to exactly 0..n-1, which shows that no row is lost
    // and none sits on both sides.
    std::sort(all.begin(), all.end());
    for (std::uint32_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i);
    EXPECT_TRUE(std::is_sorted(s->held.begin(), s->held.end()));
    EXPECT_EQ(s->held, greedy_holdout_split(n, 42)->held);
  }
  EXPECT_NE(greedy_holdout_split(100, 1)->held, greedy_holdout_split(100, 2)->held);
  auto e = greedy_holdout_split(1, 0);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(to_string(e.error()), "invalid input: GreedySelect requires at least two rows for a held-out deviance split");
}

TEST(GreedyGrid, MixedRadixWithMaxBinFastestAndWrapping) {
  HpGrid g;
  g.max_bin = {16, 32};
  g.lambda = {1.0f};
  g.learning_rate = {0.1f};
  g.n_trees = {5, 6, 7};
  g.max_interaction_order = {2};
  g.random_strength = {0.0f};
  // The pairs index max_bin and n_trees. The other lists have one element, so the digits are i % 2
  // and (i / 2) % 3: i = 3 gives (1, 1), and i = 6 passes the 2 * 3 combinations and returns to
  // (0, 0).
  const std::pair<int, int> want[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 0}, {1, 0}};
  for (std::uint64_t i = 0; i < 8; ++i) {
    const HpCandidates c = *decode_hp_grid(g, i);
    EXPECT_EQ(c.max_bin, g.max_bin[want[i].first]) << i;
    EXPECT_EQ(c.n_trees, g.n_trees[want[i].second]) << i;
    EXPECT_EQ(c.lambda, 1.0f);
    EXPECT_EQ(c.max_interaction_order, 2);
  }
  // Wrapped members repeat the candidates but not the seeds.
  EXPECT_EQ(*decode_hp_grid(g, 6), *decode_hp_grid(g, 0));
  EXPECT_NE(greedy_member_seed(9, 6, 16), greedy_member_seed(9, 0, 16));
  EXPECT_NE(greedy_member_seed(9, 1, 16), greedy_member_seed(9, 1, 32));
  // An empty list would make the number of combinations 0, so decoding has to fail even for index
  // 0.
  g.lambda.clear();
  auto e = decode_hp_grid(g, 0);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(to_string(e.error()), "invalid config: HpGrid candidate lists must be non-empty");
}

const Objective& squared() { return test::objective(SingleOutputLoss::SquaredError); }

std::vector<float> target(std::size_t n) {
  std::vector<float> y(n);
  for (std::size_t j = 0; j < n; ++j) y[j] = static_cast<float>(j % 7) * 0.5f - 1.0f;
  return y;
}

// Builds a member whose error on each row is known: shift plus a repeatable amount between 0 and
// 12/13 of noise. The stored deviance is the plain squared error sum of the same raw scores, which
// fits the unit weights these tests pass; the two must change together.
LibraryScore score_of(const std::vector<float>& y, float shift, float noise) {
  LibraryScore s;
  s.raw.resize(y.size());
  for (std::size_t j = 0; j < y.size(); ++j) {
    s.raw[j] = y[j] + shift + noise * static_cast<float>((j * 2654435761u) % 13) / 13.0f;
  }
  double d = 0.0;
  for (std::size_t j = 0; j < y.size(); ++j) d += (y[j] - s.raw[j]) * (y[j] - s.raw[j]);
  s.deviance = d;
  return s;
}

TEST(GreedySelectWeights, OneMemberGetsEverything) {
  const auto y = target(50);
  const std::vector<float> w(50, 1.0f);
  const std::vector<LibraryScore> lib{score_of(y, 0.3f, 0.5f)};
  EXPECT_EQ(*greedy_select(lib, y, w, squared(), 3, 5, 1), std::vector<double>{1.0});
}

TEST(GreedySelectWeights, HigherTwinNeverWinsAndWeightsSumToOne) {
  const auto y = target(60);
  const std::vector<float> w(60, 1.0f);
  std::vector<LibraryScore> lib{score_of(y, 0.4f, 0.2f), score_of(y, -0.3f, 0.6f), score_of(y, 0.1f, 1.0f)};
  // The twin ties with member 1 in both scores and deviance, so ties have to go to the lower index
  // for its weight to stay 0.
  lib.push_back(lib[1]);  // twin of member 1
  for (std::uint16_t bags : {1, 3, 7}) {
    // A top count of 4 takes in the whole library, so the twin must lose even when the count
    // excludes nobody.
    for (std::uint8_t top : {1, 2, 4}) {
      const auto weights = *greedy_select(lib, y, w, squared(), 11, bags, top);
      ASSERT_EQ(weights.size(), 4u);
      EXPECT_EQ(weights[3], 0.0) << bags << " " << int(top);
      EXPECT_NEAR(std::accumulate(weights.begin(), weights.end(), 0.0), 1.0, 1e-12);
      for (double v : weights) EXPECT_GE(v, 0.0);
      EXPECT_EQ(weights, *greedy_select(lib, y, w, squared(), 11, bags, top));
    }
  }
  // Members shifted to either side mix: both carry weight.
  const auto mixed = *greedy_select(lib, y, w, squared(), 11, 4, 1);
  // Member 0 errs by +0.40 to +0.58 and the errors of member 1 start at -0.30, so a blend cancels
  // part of what either has alone.
  EXPECT_GT(mixed[0], 0.0);
  EXPECT_GT(mixed[1], 0.0);
}

struct SelectErrorCase {
  const char* name;
  std::size_t members;
  std::uint16_t bags;
  std::uint8_t top;
  std::size_t n;
  bool short_member;
  const char* error;
};

class GreedySelectErrors : public ::testing::TestWithParam<SelectErrorCase> {};

TEST_P(GreedySelectErrors, Refuses) {
  const SelectErrorCase& c = GetParam();
  const auto y = target(c.n);
  const std::vector<float> w(c.n, 1.0f);
  std::vector<LibraryScore> lib;
  for (std::size_t i = 0; i < c.members; ++i) lib.push_back(score_of(y, 0.1f * static_cast<float>(i), 0.3f));
  // Only the last member is shortened, so the length check has to look beyond the first one.
  // back() needs a non-empty library, which a case setting this flag must provide.
  if (c.short_member) lib.back().raw.pop_back();
  auto r = greedy_select(lib, y, w, squared(), 1, c.bags, c.top);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), c.error);
}

constexpr const char* kInconsistent = "invalid config: GreedySelect selection_bags and seed_top_n are inconsistent";

// The order of the checks shows in the empty case: a top count of 1 also exceeds 0 members, so the
// library check must run before the one that reports kInconsistent.
INSTANTIATE_TEST_SUITE_P(
    Cases, GreedySelectErrors,
    ::testing::Values(
        SelectErrorCase{"empty", 0, 1, 1, 10, false, "invalid config: GreedySelect requires at least one library member"},
        SelectErrorCase{"top_zero", 2, 1, 0, 10, false, kInconsistent},
        SelectErrorCase{"top_above", 2, 1, 3, 10, false, kInconsistent},
        SelectErrorCase{"no_bags", 2, 0, 1, 10, false, kInconsistent},
        SelectErrorCase{"no_rows", 2, 1, 1, 0, false, "invalid input: GreedySelect holdout set must be non-empty"},
        SelectErrorCase{"lengths", 3, 1, 1, 10, true,
                        "shape mismatch: GreedySelect raw vectors have different lengths"}),
    [](const auto& info) { return std::string(info.param.name); });

const test::Data& data() {
  static const test::Data d = test::make_data(1000, 3, 5150);
  return d;
}

// The grid holds 2 * 2 * 2 = 8 combinations. n_trees changes slowest, so members 0 to 3 grow 3
// trees and 4 to 7 grow 8; the library sizes 2, 6 and 8 used below do not wrap.
GreedySelect library(std::uint16_t size) {
  GreedySelect g;
  g.library_size = size;
  g.selection_bags = 3;
  g.seed_top_n = 2;
  g.grid.max_bin = {32, 64};
  g.grid.lambda = {1.0f, 5.0f};
  g.grid.learning_rate = {0.3f};
  g.grid.n_trees = {3, 8};
  g.grid.max_interaction_order = {2};
  g.grid.random_strength = {0.0f};
  return g;
}

TEST(GreedySelectFit, FixedHoldoutMustMarkSomeButNotAllRows) {
  const test::Data& d = data();
  BoostConfig c;
  c.pipeline.ensemble = EnsembleMode::greedy(library(2));
  FitInputs in = test::inputs_for(SingleOutputLoss::SquaredError, 1);
  std::vector<std::uint8_t> none(1000, 0), all(1000, 1);
  // fixed_holdout only borrows the flags, so both vectors have to outlive the fits.
  in.fixed_holdout = std::span<const std::uint8_t>(none);
  auto a = fit_ensemble(c, d.design, d.y, in, {});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(to_string(a.error()),
            "invalid input: GreedySelect requires at least one fixed_holdout row for a held-out deviance split");
  in.fixed_holdout = std::span<const std::uint8_t>(all);
  auto b = fit_ensemble(c, d.design, d.y, in, {});
  ASSERT_FALSE(b.has_value());
  // With all rows held out nothing is left to train on. The refusal comes from the check of the
  // training weights, and only that part of its text is matched.
  EXPECT_NE(to_string(b.error()).find("training partition has no positive sample weight"), std::string::npos)
      << to_string(b.error());
}

TEST(GreedySelectFit, SoupOfTheSelectedMembersSeenByTheObserver) {
  const test::Data& d = data();
  BoostConfig c;
  c.pipeline.ensemble = EnsembleMode::greedy(library(8));
  std::vector<std::uint32_t> trees_seen;
  c.progress_hook = std::make_shared<ProgressHook>(ProgressHook{[&](const FitProgress& p) {
    trees_seen.push_back(p.trees);
    // Returning false lets the fit go on: all 4 * 3 + 4 * 8 = 44 events arrive.
    return false;
  }});
  auto fit = fit_ensemble(c, d.design, d.y, test::inputs_for(SingleOutputLoss::SquaredError, 3), {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  // Member n_trees: 3,3,3,3,8,8,8,8 -> 44 events in turn.
  EXPECT_EQ(trees_seen.size(), 44u);
  EXPECT_EQ(trees_seen[0], 1u);
  // The tree count starts again for each member: event 3 is the first tree of the second member,
  // after the three of the first.
  EXPECT_EQ(trees_seen[3], 1u);
  EXPECT_TRUE(validate(fit->model).has_value());
  ASSERT_FALSE(fit->bag_partition.empty());
  // The last part must end at the last tree of the soup. Each part has its own intercept and
  // report, so those lists stay parallel to the partition.
  EXPECT_EQ(fit->bag_partition.back().end, fit->model.trees.size());
  EXPECT_EQ(fit->bag_intercepts.size(), fit->bag_partition.size());
  EXPECT_EQ(fit->fit_reports.size(), fit->bag_partition.size());
  EXPECT_TRUE(fit->bag_membership.empty());
}

TEST(GreedySelectFit, BitIdenticalAtEveryPoolWidth) {
  const test::Data& d = data();
  BoostConfig c;
  c.pipeline.ensemble = EnsembleMode::greedy(library(6));
  const FitInputs in = test::inputs_for(SingleOutputLoss::Poisson, 12);
  std::vector<FittedModel> fits;
  for (std::size_t width : {1u, 2u, 4u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    parallel::install(**pool, [&] {
      auto fit = fit_ensemble(c, d.design, d.yp, in, {});
      // On failure this leaves only the lambda; the size check after the loop keeps fits[0] from
      // being read when a fit is absent.
      ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
      fits.push_back(std::move(*fit));
    });
  }
  ASSERT_EQ(fits.size(), 3u);
  for (std::size_t k = 1; k < 3; ++k) {
    EXPECT_EQ(fits[k].model.trees, fits[0].model.trees);
    // Compared as bytes, since == would take -0.0 and 0.0 as equal.
    EXPECT_EQ(std::memcmp(&fits[k].model.f0, &fits[0].model.f0, sizeof(float)), 0);
    EXPECT_EQ(fits[k].bag_partition, fits[0].bag_partition);
    EXPECT_EQ(fits[k].bag_intercepts, fits[0].bag_intercepts);
  }
}

}  // namespace
}  // namespace vostrel
