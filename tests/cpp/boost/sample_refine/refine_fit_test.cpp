// Real fits through the round loop and tail with every refinement switched
// on: equivalences, the deviance promise of refinement, reanchored totals,
// the gate's report, monotone trees after a refit, and pool widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <memory>

#include "engine/boost/ensemble/ensemble_raw.hpp"
#include "engine/boost/fit.hpp"
#include "engine/boost/round/round_loop.hpp"
#include "support/fit_fixtures.hpp"
#include "parallel/parallel.hpp"
#include "scoring/tree_scorer.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::Data;
using test::inputs_for;
using test::data1000;
using test::make_data;

// Runs whole fits on one shared binned data set and judges what comes back: trees, raw scores,
// intercept, gate report and the deviance seen by the progress hook. Each config starts from the
// defaults with only the tree count set, and a test then switches on the refinement it studies.
// Results are held against a plain fit, an observed total or scores rebuilt from the intercept and
// trees, which show whether the stored model agrees with the loop. The shared data is only read,
// so a test that needs other targets builds its own vector.
BoostConfig trees(std::uint32_t n) {
  BoostConfig c;
  c.n_trees = n;
  return c;
}

// The design is fixed, so y needs one value for each of its rows. The constant default seed lets
// two calls differ only through config, loss or target, which the exact tree comparisons depend
// on.
Result<BoosterResult> fit(const BoostConfig& c, SingleOutputLoss loss, std::span<const float> y,
                          std::uint64_t seed = 3) {
  return run_booster(c, data1000().design, y, inputs_for(loss, seed));
}

// The spans own nothing and point at the matrix's column storage, so the matrix must outlive them.
std::vector<std::span<const std::uint8_t>> views(const BinnedMatrix& m) {
  return {m.columns.begin(), m.columns.end()};
}

// The model's raw prediction: its intercept and trees, without the loop's raw.
std::vector<float> predict_raw(const BoosterResult& r) {
  const auto v = views(data1000().design);
  return *ensemble_raw_f32(r.f0, std::nullopt, v, data1000().design.n_rows, r.trees, std::nullopt);
}

TEST(RefineFits, FullRatesEqualTheDefaults) {
  const Data& d = data1000();
  auto base = fit(trees(20), SingleOutputLoss::SquaredError, d.y);
  ASSERT_TRUE(base.has_value());
  BoostConfig c = trees(20);
  // A rate of 1 is the off position for both draws: the row sampler returns its candidates without
  // weights and the axis sampler returns the whole list in order. That is why exact equality is
  // asked for, not closeness.
  c.mvs = MvsConfig{1.0f, 1};
  c.colsample_bytree = 1.0f;
  auto same = fit(c, SingleOutputLoss::SquaredError, d.y);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->trees, base->trees);
  EXPECT_EQ(same->raw, base->raw);
  EXPECT_EQ(predict_raw(*same), predict_raw(*base));
}

TEST(RefineFits, SamplingChangesTheFitAndStaysDeterministic) {
  const Data& d = data1000();
  BoostConfig c = trees(15);
  c.mvs = MvsConfig{0.5f, 1};
  c.colsample_bytree = 0.5f;
  // Two runs with the same config and seed must agree tree for tree, while the plain run shows
  // that the sampling settings were not simply ignored.
  auto a = fit(c, SingleOutputLoss::Poisson, d.yp);
  auto b = fit(c, SingleOutputLoss::Poisson, d.yp);
  auto plain = fit(trees(15), SingleOutputLoss::Poisson, d.yp);
  ASSERT_TRUE(a && b && plain) << (a ? "" : to_string(a.error()));
  EXPECT_EQ(a->trees, b->trees);
  EXPECT_NE(a->trees, plain->trees);
  // Each tree uses at most two of three axes offered (ceil(1.5)).
  for (const auto& t : a->trees) {
    std::vector<std::uint32_t> used;
    for (const auto& s : t.tree.splits) used.push_back(s.axis);
    // One tree may split the same axis several times, so distinct axes are counted. std::unique
    // drops only neighbouring repeats and needs the sort first.
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    EXPECT_LE(used.size(), 2u);
  }
}

TEST(RefineFits, BacktracksMustBePositiveWithSteps) {
  BoostConfig c = trees(2);
  c.leaf_refine_steps = 2;
  c.leaf_refine_backtracks = 0;
  auto r = fit(c, SingleOutputLoss::SquaredError, data1000().y);
  ASSERT_FALSE(r.has_value());
  // The whole text is pinned, including the kind prefix that to_string puts before the message.
  EXPECT_EQ(to_string(r.error()),
            "invalid config: leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled");
}

class RefineDeviance : public ::testing::TestWithParam<SingleOutputLoss> {};
TEST_P(RefineDeviance, RefinedTreeIsNoWorseOnTheTrainingRows) {
  const Data& d = data1000();
  const SingleOutputLoss loss = GetParam();
  // A copy, because the logistic case rewrites the targets to 0 and 1 while the shared data must
  // stay as it is for other tests.
  std::vector<float> y = loss == SingleOutputLoss::SquaredError ? d.y : d.yp;
  if (loss == SingleOutputLoss::Logistic)
    for (auto& v : y) v = v > 0.0f ? 1.0f : 0.0f;
  auto dev = [&](std::uint8_t steps) {
    // Squared error is compared on a single tree at full rate, so both runs start it from the same
    // scores. The other losses run five trees, where the runs may part after the first refined
    // tree and only the final deviance is compared.
    BoostConfig c = trees(loss == SingleOutputLoss::SquaredError ? 1 : 5);
    c.learning_rate = loss == SingleOutputLoss::SquaredError ? 1.0f : 0.3f;
    c.leaf_refine_steps = steps;
    double last = 0.0;
    // Each call overwrites last, so it ends up with the deviance of the final report. The hook
    // holds a reference to this local and must not be called after the lambda returns.
    c.progress_hook = std::make_shared<ProgressHook>(ProgressHook{[&](const FitProgress& p) {
      last = p.train_deviance;
      return false;
    }});
    auto r = fit(c, loss, y);
    EXPECT_TRUE(r.has_value()) << to_string(r.error());
    return last;
  };
  const double d0 = dev(0);
  const double d4 = dev(4);
  // Equality is allowed, since refinement may find no step that improves a leaf.
  EXPECT_LE(d4, d0);
}
INSTANTIATE_TEST_SUITE_P(Table, RefineDeviance,
                         ::testing::Values(SingleOutputLoss::SquaredError, SingleOutputLoss::Poisson,
                                           SingleOutputLoss::Logistic));

TEST(RefineFits, PoissonReanchorMatchesTheObservedTotal) {
  const Data& d = data1000();
  BoostConfig c = trees(30);
  c.pipeline.reanchor = true;
  auto r = fit(c, SingleOutputLoss::Poisson, d.yp);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  double pred = 0.0, obs = 0.0;
  // Poisson raw scores are on the log scale, so each one is exponentiated before summing. The sum
  // is kept in double so that rounding stays far below the tolerance.
  for (float v : predict_raw(*r)) pred += std::exp(static_cast<double>(v));
  for (float v : d.yp) obs += v;
  EXPECT_LE(std::fabs(pred - obs), 1e-4 * obs);
  auto plain = fit(trees(30), SingleOutputLoss::Poisson, d.yp);
  // Matching the total takes only a shift of the intercept, so the trees must be untouched. For
  // example, a predicted total of 980 against 1000 observed is closed by adding log(1000/980),
  // about 0.0202, to each score.
  EXPECT_EQ(plain->trees, r->trees);
}

TEST(RefineFits, SquaredErrorReanchorMatchesTheObservedTotal) {
  const Data& d = data1000();
  BoostConfig c = trees(30);
  c.pipeline.reanchor = true;
  c.validation_fraction = 0.2f;  // the anchor covers the early-stopping rows too
  auto r = fit(c, SingleOutputLoss::SquaredError, d.y);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  double pred = 0.0, obs = 0.0, abs_y = 0.0;
  for (float v : predict_raw(*r)) pred += v;
  for (float v : d.y) {
    obs += v;
    abs_y += std::fabs(v);
  }
  // The tolerance scales with the sum of absolute targets because signed targets can cancel: 3 and
  // -3 total 0, which would leave no room for rounding, while their absolute sum is 6.
  EXPECT_LE(std::fabs(pred - obs), 1e-4 * abs_y);
}

TEST(RefineFits, AffineReanchorNeedsEarlyStoppingRows) {
  const Data& d = data1000();
  BoostConfig c = trees(10);
  c.pipeline.reanchor_slope = true;
  auto with = fit(c, SingleOutputLoss::SquaredError, d.y);
  auto without = fit(trees(10), SingleOutputLoss::SquaredError, d.y);
  ASSERT_TRUE(with && without);
  // No validation fraction is set yet, so there are no held-out rows to estimate a slope from, and
  // the setting must change neither trees nor intercept.
  EXPECT_EQ(with->trees, without->trees);
  EXPECT_EQ(with->f0, without->f0);
  // With holdout rows, an under-fitted ensemble (few small trees) is stretched.
  c.validation_fraction = 0.3f;
  // Ten steps at rate 0.02 close only about 18% of a gap even if each tree fits the remainder
  // perfectly (1 - 0.98^10), so the best slope lies above 1.
  c.learning_rate = 0.02f;
  auto stretched = fit(c, SingleOutputLoss::SquaredError, d.y);
  ASSERT_TRUE(stretched.has_value()) << to_string(stretched.error());
  ASSERT_FALSE(stretched->trees.empty());
  EXPECT_GT(stretched->trees[0].weight, 1.0f);
  // The slope is a single factor for the whole ensemble, so the weights must stay equal to one
  // another.
  for (const auto& t : stretched->trees) EXPECT_EQ(t.weight, stretched->trees[0].weight);
}

TEST(RefineFits, TweedieGateReport) {
  const Data& d = data1000();
  auto r = fit(trees(40), SingleOutputLoss::Tweedie, d.yp);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_TRUE(r->gate.has_value());
  const DeltaStepGateReport& g = *r->gate;
  // The settings are floats widened to double, and 0.3f widens to about 0.300000012, so comparing
  // with the literal 0.3 would fail.
  EXPECT_EQ(g.capped_step, static_cast<double>(0.3f));
  EXPECT_EQ(g.log_threshold, std::log(static_cast<double>(0.001f)));
  EXPECT_EQ(g.bags_total, 1u);
  // The full count of 40 holds only if the gate never engaged and the fit ran to its last tree;
  // otherwise checking ends sooner.
  if (!g.engaged && r->stop.reason == StopReason::MaxTrees) {
    EXPECT_EQ(g.rounds_checked, 40u);
    EXPECT_FALSE(g.engaged_round.has_value());
    EXPECT_EQ(g.bags_engaged, 0u);
  }
  // At the start of the first round every score equals the intercept, so a log ratio of 0 is
  // always among those seen and the minimum cannot lie above it.
  EXPECT_LE(g.min_log_rate_ratio, 0.0 + 1e-6);
}

TEST(RefineFits, GateNotArmedGivesNoReport) {
  const Data& d = data1000();
  BoostConfig c = trees(5);
  // Setting the step cap directly leaves the Tweedie gate unarmed, although the default config
  // arms it. Poisson has no gate by default, as the second fit shows.
  c.max_delta_step = 0.5f;
  auto r = fit(c, SingleOutputLoss::Tweedie, d.yp);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->gate.has_value());
  r = fit(trees(5), SingleOutputLoss::Poisson, d.yp);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->gate.has_value());
}

TEST(RefineFits, EngagedGateCapsEveryLaterStep) {
  const Data& d = data1000();
  BoostConfig c = trees(30);
  c.learning_rate = 1.0f;
  // A threshold just below 1 engages as soon as any row's rate drops.
  c.delta_step_gate = DeltaStepGateSetting::explicit_gate(0.95f, 0.05f);
  auto r = fit(c, SingleOutputLoss::Poisson, d.yp);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_TRUE(r->gate.has_value());
  ASSERT_TRUE(r->gate->engaged);
  ASSERT_TRUE(r->gate->engaged_round.has_value());
  const std::uint32_t e = *r->gate->engaged_round;
  // Round 0 starts with all log ratios at 0, above log(0.95), about -0.051, so the gate cannot
  // engage there.
  EXPECT_GT(e, 0u);
  // Rounds count from 0 and checking stops once the gate engages: engaging in round 2 means rounds
  // 0, 1 and 2 were checked, three in all.
  EXPECT_EQ(r->gate->rounds_checked, static_cast<std::uint64_t>(e) + 1);
  EXPECT_LT(r->gate->min_log_rate_ratio, r->gate->log_threshold);
  // The loop starts at tree e itself, because the check comes before that round's tree is grown. A
  // tree of depth 3 has 1 << 3 = 8 leaves to test.
  for (std::size_t j = e; j < r->trees.size(); ++j)
    for (std::size_t l = 0; l < (1u << r->trees[j].tree.depth); ++l)
      EXPECT_LE(std::fabs(r->trees[j].tree.leaves[l]), 0.05f + 1e-7f);
}

TEST(RefineFits, GateWatchesTrainingRowsOnly) {
  const Data& d = data1000();
  // The report's smallest ratio is the one of the training rows at the start
  // of each checked round (held-out rows: see the observation unit tests).
  std::vector<std::uint8_t> mask(d.design.n_rows, 0);
  // The conditional applies to the whole "or": a row is held out if its first feature exceeds 1 in
  // size or its index is odd. Training keeps even rows with moderate values, so extreme rows can
  // only influence the gate if it looks at held-out data.
  for (std::size_t r = 0; r < mask.size(); ++r) mask[r] = std::fabs(d.x[0][r]) > 1.0f || r % 2 ? 1 : 0;
  BoostConfig c = trees(3);
  c.delta_step_gate = DeltaStepGateSetting::explicit_gate(0.5f, 0.3f);
  FitInputs in = inputs_for(SingleOutputLoss::Poisson, 1);
  in.fixed_holdout = std::span<const std::uint8_t>(mask);
  auto r = run_booster(c, d.design, d.yp, in);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_TRUE(r->gate.has_value());
  // Recompute the smallest ratio over training rows of the rounds' start
  // scores: the last checked round starts from the first trees.
  const auto v = views(d.design);
  const std::size_t checked = r->gate->rounds_checked;
  double lowest_train = std::numeric_limits<double>::infinity();
  // Round k starts from the first k trees, so k = 0 scores the intercept alone and gives ratios of
  // 0.
  for (std::size_t k = 0; k < checked; ++k) {
    const auto raw = *ensemble_raw_f32(r->f0, std::nullopt, v, d.design.n_rows,
                                       std::span<const WeightedTree>(r->trees).first(k), std::nullopt);
    for (std::size_t row = 0; row < raw.size(); ++row) {
      // On the log scale, subtracting the intercept gives the log of a row's rate over the
      // starting rate.
      const double ratio = static_cast<double>(raw[row]) - static_cast<double>(r->f0);
      if (mask[row] == 0) lowest_train = std::min(lowest_train, ratio);
    }
  }
  EXPECT_NEAR(r->gate->min_log_rate_ratio, lowest_train, 1e-6);
}

TEST(RefineFits, RidgeRefitKeepsMonotoneTrees) {
  const Data& d = data1000();
  std::vector<float> yd(d.design.n_rows);
  // The target falls as the first feature rises, directly against the constraint set below, so the
  // data keeps pulling the refit towards an order it must not take.
  for (std::size_t r = 0; r < yd.size(); ++r) yd[r] = -d.x[0][r] + 0.1f * d.yn[r];
  BoostConfig c = trees(50);
  c.pipeline.refit = RefitConfig{std::nullopt, 1.0f, 5};
  FitInputs in = inputs_for(SingleOutputLoss::SquaredError, 0);
  // This "f0" is the name of the first feature, not the intercept field of the result.
  in.monotone["f0"] = MonotoneDirection::Increasing;
  in.interaction.max_depth = 3;
  auto r = run_booster(c, d.design, yd, in);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_FALSE(r->trees.empty());
  const std::uint16_t nb = d.design.grids[0].n_bins;
  for (std::uint8_t other : {std::uint8_t{1}, std::uint8_t{40}, std::uint8_t{200}}) {
    // Monotonicity holds only while the other features stay fixed, so the running value restarts
    // for each setting of the other two bins.
    double prev = -std::numeric_limits<double>::infinity();
    for (std::uint16_t b = 1; b < nb; ++b) {
      const std::vector<std::uint8_t> row{static_cast<std::uint8_t>(b), other, other};
      // Only trees are scored; a constant intercept could not change the order between bins.
      const double v = *raw_score_row(r->trees, nullptr, row);
      EXPECT_GE(v, prev - 1e-6) << "bin " << b;
      prev = v;
    }
  }
}

TEST(RefineFits, RidgeRefitLowersTheTrainingDeviance) {
  const Data& d = data1000();
  BoostConfig c = trees(20);
  c.learning_rate = 0.1f;
  c.pipeline.refit = RefitConfig{std::nullopt, 0.1f, 5};
  FitInputs in = inputs_for(SingleOutputLoss::Poisson, 0);
  in.interaction.max_depth = 3;
  auto refit = run_booster(c, d.design, d.yp, in);
  // Clearing the refit and keeping everything else makes it the only difference between the two
  // runs.
  c.pipeline.refit.reset();
  auto plain = run_booster(c, d.design, d.yp, in);
  ASSERT_TRUE(refit && plain) << (refit ? "" : to_string(refit.error()));
  const Objective& obj = test::objective(SingleOutputLoss::Poisson);
  const std::vector<float> w(d.design.n_rows, 1.0f);
  // The raw scores come from the results themselves, so the strict comparison also needs the refit
  // to carry its new weights into them, not just into the trees.
  EXPECT_LT(*obj.deviance(d.yp, refit->raw, w), *obj.deviance(d.yp, plain->raw, w));
}

TEST(RefineFits, EveryOptionTogetherIsWidthIndependent) {
  const Data& d = data1000();
  BoostConfig c = trees(12);
  c.mvs = MvsConfig{0.6f, 10};
  c.colsample_bytree = 0.7f;
  c.leaf_refine_steps = 3;
  c.validation_fraction = 0.2f;
  c.pipeline.refit = RefitConfig{std::nullopt, 0.5f, 3};
  c.pipeline.reanchor = true;
  c.pipeline.reanchor_slope = true;
  FitInputs in = inputs_for(SingleOutputLoss::Tweedie, 9);
  in.interaction.max_depth = 3;
  auto run = [&] {
    auto r = run_booster(c, d.design, d.yp, in);
    EXPECT_TRUE(r.has_value()) << to_string(r.error());
    // These are compared exactly, floats included. Float addition depends on order, so a sum whose
    // grouping followed the number of threads would show up here.
    return std::tuple(r->trees, r->raw, r->f0);
  };
  auto at = [&](std::size_t n) {
    auto pool = parallel::build_pool(n);
    // The pool must live until install returns; the tuple holds its own copies and outlasts it.
    return parallel::install(**pool, run);
  };
  const auto a = at(1);
  // Without this, three empty models would agree and prove nothing.
  EXPECT_FALSE(std::get<0>(a).empty());
  EXPECT_EQ(at(2), a);
  EXPECT_EQ(at(4), a);
}

}  // namespace
}  // namespace vostrel
