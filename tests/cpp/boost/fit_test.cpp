// Real fits through the round loop: stop reasons, observer events, early
// stopping properties and the float64 accumulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <tuple>

#include "engine/boost/ensemble/ensemble_raw.hpp"
#include "engine/boost/round/round_loop.hpp"
#include "parallel/interrupt.hpp"
#include "support/fit_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::Data;
using test::inputs_for;
using test::data1000;
using test::make_data;

BoostConfig config_with(std::uint32_t n_trees) {
  BoostConfig c;
  c.n_trees = n_trees;
  return c;
}

// The spans borrow the matrix columns, so the matrix must live as long as the result is used.
std::vector<std::span<const std::uint8_t>> views(const BinnedMatrix& m) {
  return {m.columns.begin(), m.columns.end()};
}

// An interrupt noticed by the caller stops the rounds at the start of the
// next one: with the call's flag raised during round 3 no fourth round runs,
// and the fit ends with the interrupt's error; a flag already up stops round 0.
TEST(BoostRounds, InterruptStopsAtTheNextRound) {
  const Data& d = data1000();
  for (const int raise_at : {0, 3}) {
    BoostConfig c = config_with(50);
    // For raise_at 0 the flag is up before the fit starts. The hook could not do this, because its
    // tree count begins at 1.
    std::atomic<bool> flag{raise_at == 0};
    // The scope is given the flag's address. Declaring it after the flag means that it is
    // destroyed first, so it does not outlast the flag.
    const parallel::InterruptScope scope(&flag);
    int events = 0;
    c.progress_hook = std::make_shared<ProgressHook>(ProgressHook{[&](const FitProgress& p) {
      ++events;
      if (static_cast<int>(p.trees) == raise_at) flag.store(true);
      // Returning false asks for no stop, so the fit can end early here just through the flag and
      // not with the Callback reason.
      return false;
    }});
    const auto fit = run_booster(c, d.design, d.y, inputs_for(SingleOutputLoss::SquaredError, 1));
    ASSERT_FALSE(fit.has_value()) << raise_at;
    EXPECT_EQ(to_string(fit.error()), "internal bug: the call was interrupted");
    // For raise_at 3 the hook has run for rounds one to three, and a fourth event would mean that
    // another round was trained. For raise_at 0 it must not run at all.
    EXPECT_EQ(events, raise_at);
  }
  // A flag that stays down changes nothing.
  BoostConfig c = config_with(5);
  // This baseline runs before the scope below exists, so it is a fit with no flag installed by
  // this part of the test.
  const auto plain = run_booster(c, d.design, d.y, inputs_for(SingleOutputLoss::SquaredError, 1));
  std::atomic<bool> down{false};
  const parallel::InterruptScope scope(&down);
  const auto flagged = run_booster(c, d.design, d.y, inputs_for(SingleOutputLoss::SquaredError, 1));
  ASSERT_TRUE(plain && flagged);
  EXPECT_EQ(flagged->raw, plain->raw);
  EXPECT_EQ(flagged->trees, plain->trees);
}

TEST(BoostRounds, ObserverStopsWithCallbackAfterItsThirdEvent) {
  const Data& d = data1000();
  BoostConfig c = config_with(50);
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::optional<double>>> calls;
  std::vector<double> train_devs;
  c.progress_hook = std::make_shared<ProgressHook>(ProgressHook{[&](const FitProgress& p) {
    calls.emplace_back(p.bag, p.trees, p.n_trees, p.eval_deviance);
    train_devs.push_back(p.train_deviance);
    // Returning true ends the fit after the current round, and that round's tree stays: three
    // events leave three trees.
    return p.trees >= 3;
  }});
  auto fit = run_booster(c, d.design, d.y, inputs_for(SingleOutputLoss::SquaredError, 1));
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  using Call = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::optional<double>>;
  // No held-out set is configured, so the evaluation deviance is absent from each event and its
  // history stays empty.
  EXPECT_EQ(calls, (std::vector<Call>{{0, 1, 50, std::nullopt}, {0, 2, 50, std::nullopt}, {0, 3, 50, std::nullopt}}));
  EXPECT_EQ(fit->stop.trees_kept, 3u);
  EXPECT_EQ(fit->stop.rounds_trained, 3u);
  EXPECT_EQ(fit->stop.reason, StopReason::Callback);
  ASSERT_EQ(fit->stop.train_deviance_history.size(), 3u);
  // The history in the record must hold the very values the hook was given, in the same order.
  EXPECT_EQ(fit->stop.train_deviance_history, train_devs);
  for (double v : train_devs) EXPECT_TRUE(std::isfinite(v));
  // Squared error on a learnable target: the training deviance falls.
  EXPECT_LT(train_devs[2], train_devs[0]);
  EXPECT_TRUE(fit->stop.eval_deviance_history.empty());
  EXPECT_EQ(fit->trees.size(), 3u);
}

TEST(BoostRounds, WithoutEarlyStoppingOrObserverRunsTheTreeBudget) {
  const Data& d = data1000();
  auto fit = run_booster(config_with(20), d.design, d.y, inputs_for(SingleOutputLoss::SquaredError));
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  // With neither an observer nor early stopping, both deviance histories stay empty, although the
  // fit trains its 20 rounds.
  EXPECT_EQ(fit->stop, (StopRecord{{}, {}, 20, 20, StopReason::MaxTrees}));
  EXPECT_EQ(fit->trees.size(), 20u);
  for (const WeightedTree& t : fit->trees) EXPECT_EQ(t.weight, 1.0f);
}

// The loop's final raw scores are the f64 sums re-rounded after every tree,
// which the whole-ensemble recomputation reproduces bit for bit.
TEST(BoostRounds, PlainModeRawEqualsTheEnsembleRecomputationBitForBit) {
  const Data& d = data1000();
  for (SingleOutputLoss loss : {SingleOutputLoss::SquaredError, SingleOutputLoss::Poisson}) {
    std::vector<float> exposure(1000);
    // Exposure climbs from 0.1 to about 0.999 and stays positive, so its logarithm is finite in
    // each row.
    for (std::size_t r = 0; r < exposure.size(); ++r) exposure[r] = 0.1f + 0.0009f * static_cast<float>(r);
    FitInputs in = inputs_for(loss);
    // The span borrows the vector declared in this loop pass, which outlives the fit. Squared
    // error runs without exposure and so without offsets.
    if (loss == SingleOutputLoss::Poisson) in.exposure = std::span<const float>(exposure);
    BoostConfig c = config_with(200);
    c.learning_rate = 0.3f;
    auto fit = run_booster(c, d.design, loss == SingleOutputLoss::Poisson ? d.yp : d.y, in);
    ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
    ASSERT_EQ(fit->trees.size(), 200u);
    std::vector<float> offsets;
    std::optional<std::span<const float>> off;
    if (in.exposure) {
      // Exposure acts as a log offset on the raw score, so the recomputation gets log(e). The span
      // over offsets is taken after the loop because push_back can move the storage.
      for (float e : exposure) offsets.push_back(std::log(e));
      off = std::span<const float>(offsets);
    }
    const auto cols = views(d.design);
    auto again = ensemble_raw_f32(fit->f0, off, cols, 1000, fit->trees, std::nullopt);
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->size(), fit->raw.size());
    EXPECT_EQ(std::memcmp(again->data(), fit->raw.data(), fit->raw.size() * sizeof(float)), 0);
    // A plain float32 running sum drifts from it somewhere.
    std::vector<float> naive(1000, fit->f0);
    if (off) for (std::size_t r = 0; r < 1000; ++r) naive[r] += offsets[r];
    for (const WeightedTree& t : fit->trees) {
      // Each tree is scored alone from a zero intercept, so its contribution can be added in
      // float32 with a rounding after each addition.
      auto one = ensemble_raw_f32(0.0f, std::nullopt, cols, 1000, std::span<const WeightedTree>(&t, 1), std::nullopt);
      ASSERT_TRUE(one.has_value());
      for (std::size_t r = 0; r < 1000; ++r) naive[r] += (*one)[r];
    }
    // The mismatch shows that the order of rounding is visible over 200 trees. Without it, the
    // equality above could not tell a float64 accumulator from a float32 one.
    EXPECT_NE(std::memcmp(naive.data(), fit->raw.data(), fit->raw.size() * sizeof(float)), 0);
  }
}

TEST(BoostRounds, EarlyStoppingKeepsTheBestRoundAndFullHistories) {
  const Data& d = data1000();
  std::vector<std::uint8_t> mask(1000);
  // Every fifth row is held out, which leaves 800 rows for training and 200 for evaluation. A
  // nonzero entry marks a held-out row.
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i % 5 == 0;
  BoostConfig c = config_with(500);
  c.learning_rate = 0.3f;
  c.early_stopping_rounds = 5;
  FitInputs in = inputs_for(SingleOutputLoss::SquaredError);
  in.fixed_holdout = std::span<const std::uint8_t>(mask);
  auto fit = run_booster(c, d.design, d.yn, in);
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  const StopRecord& s = fit->stop;
  const auto& ev = s.eval_deviance_history;
  // The history covers the rounds after the best one too, while the trees are cut back to the kept
  // count.
  EXPECT_EQ(ev.size(), s.rounds_trained);
  EXPECT_EQ(fit->trees.size(), s.trees_kept);
  EXPECT_TRUE(s.train_deviance_history.empty());
  ASSERT_EQ(s.reason, StopReason::EarlyStopping);  // a noise target stops well before 500
  // The gap equals the patience: if round 7 is the best, training ends after round 12.
  EXPECT_EQ(s.rounds_trained - s.trees_kept, 5u);
  const std::size_t k = s.trees_kept;
  // The kept count is one past the index of the best round, so with nothing kept ev[k - 1] would
  // wrap below zero.
  if (k > 0) {
    // The best round must beat the earlier ones strictly but may tie with later ones, so the first
    // of equal minima wins. With k = 7, ev[6] is below ev[0] to ev[5] and no greater than ev[7]
    // onward.
    for (std::size_t i = 0; i + 1 < k; ++i) EXPECT_LT(ev[k - 1], ev[i]);
    for (std::size_t i = k; i < ev.size(); ++i) EXPECT_LE(ev[k - 1], ev[i]);
  }
  // The kept raw scores are those of the cut ensemble.
  const auto cols = views(d.design);
  auto again = ensemble_raw_f32(fit->f0, std::nullopt, cols, 1000, fit->trees, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, fit->raw);
}

TEST(BoostRounds, AnEarlyStoppingSetWithoutWeightIsDropped) {
  const Data& d = data1000();
  std::vector<std::uint8_t> mask(1000);
  std::vector<float> weight(1000, 1.0f);
  for (std::size_t i = 0; i < mask.size(); ++i) {
    mask[i] = i % 5 == 0;
    // The held-out rows are the ones that lose their weight, so the evaluation set has 200 rows
    // with a total weight of zero, while the training rows keep weight 1.
    if (mask[i]) weight[i] = 0.0f;
  }
  BoostConfig c = config_with(500);
  c.learning_rate = 0.3f;
  c.early_stopping_rounds = 5;
  FitInputs in = inputs_for(SingleOutputLoss::SquaredError);
  in.fixed_holdout = std::span<const std::uint8_t>(mask);
  in.weight = std::span<const float>(weight);
  auto fit = run_booster(c, d.design, d.yn, in);
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  // The fit may run out of useful splits first, and then the round count is open. Otherwise the
  // full 500 rounds and the empty histories show that early stopping was not in force.
  if (fit->stop.reason != StopReason::NoSplit) {
    EXPECT_EQ(fit->stop, (StopRecord{{}, {}, 500, 500, StopReason::MaxTrees}));
  }
}

TEST(BoostRounds, EveryRowHeldOutIsRefused) {
  const Data& d = data1000();
  // Holding out each row leaves the training side empty, so its weight sum is zero and the fit
  // returns an error.
  std::vector<std::uint8_t> mask(1000, 1);
  FitInputs in = inputs_for(SingleOutputLoss::SquaredError);
  in.fixed_holdout = std::span<const std::uint8_t>(mask);
  auto fit = run_booster(config_with(5), d.design, d.y, in);
  ASSERT_FALSE(fit.has_value());
  EXPECT_EQ(to_string(fit.error()), "invalid input: training partition has no positive sample weight");
}

TEST(BoostRounds, ConstantDesignStopsAtRoundZeroWithTheExposureInterceptOnly) {
  BinnedMatrix m;
  // A column with one repeated value offers nothing to split on, so the first round cannot grow a
  // tree.
  std::vector<float> ones_col(200, 1.0f);
  std::vector<std::span<const float>> cols{ones_col};
  auto built = build_fit_columns(cols, std::nullopt, BinningConfig{}, 0);
  ASSERT_TRUE(built.has_value());
  m = std::move(*built);
  std::vector<float> y(200), e(200);
  for (std::size_t r = 0; r < 200; ++r) {
    y[r] = static_cast<float>(r % 3);
    e[r] = 0.25f + 0.01f * static_cast<float>(r % 50);
  }
  FitInputs in = inputs_for(SingleOutputLoss::Poisson);
  in.exposure = std::span<const float>(e);
  std::vector<std::tuple<int>> events;
  BoostConfig c = config_with(5);
  c.progress_hook = std::make_shared<ProgressHook>(ProgressHook{[&](const FitProgress&) {
    events.emplace_back(1);
    return false;
  }});
  auto fit = run_booster(c, m, y, in);
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  EXPECT_EQ(fit->stop, (StopRecord{{}, {}, 0, 0, StopReason::NoSplit}));
  EXPECT_TRUE(fit->trees.empty());
  // The hook is not called for a round that yields no tree.
  EXPECT_TRUE(events.empty());
  double sy = 0.0, se = 0.0;
  for (std::size_t r = 0; r < 200; ++r) {
    sy += y[r];
    // The exposure is rebuilt from its float32 logarithm, so the sum carries the rounding of the
    // offset and not the original value. The targets sum to 199 and the exposures to about 99, so
    // the intercept is near log(2.01), or 0.698.
    se += std::exp(static_cast<double>(std::log(e[r])));
  }
  // The floor keeps the logarithm finite if the targets sum to zero. It is not reached with these
  // values.
  const float want = static_cast<float>(std::log(std::max(sy / se, 1e-12)));
  // The tolerance is two steps between neighbouring floats at the expected value.
  EXPECT_NEAR(fit->f0, want, 2 * (std::nextafter(want, 1e30f) - want));
  // Every row starts at the intercept plus its own offset.
  for (std::size_t r = 0; r < 200; ++r) EXPECT_EQ(fit->raw[r], fit->f0 + std::log(e[r]));
}

}  // namespace
}  // namespace vostrel

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

TEST(BoostRounds, IncrementalMeanRunsWhereSupportedAndIsIgnoredElsewhere) {
  const test::Data& d = test::make_data(3000, 3, 5);
  for (SingleOutputLoss loss : {SingleOutputLoss::Poisson, SingleOutputLoss::SquaredError}) {
    BoostConfig c;
    c.n_trees = 150;  // past two periodic refreshes
    c.learning_rate = 0.2f;
    // The flag is set for both losses, so a loss without support for it must still fit normally
    // and not return an error.
    c.incremental_mu = true;
    std::vector<double> devs;
    c.progress_hook = std::make_shared<ProgressHook>(ProgressHook{[&](const FitProgress& p) {
      devs.push_back(p.train_deviance);
      return false;
    }});
    auto fit = run_booster(c, d.design, loss == SingleOutputLoss::Poisson ? d.yp : d.y, test::inputs_for(loss));
    ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
    ASSERT_EQ(devs.size(), 150u);
    // The first and last rounds are compared, so a small rise between two neighbouring rounds does
    // not fail the test.
    EXPECT_LT(devs.back(), devs.front());
    for (double v : devs) EXPECT_TRUE(std::isfinite(v));
    // The raw scores still follow the float64 accumulator exactly.
    std::vector<std::span<const std::uint8_t>> cols(d.design.columns.begin(), d.design.columns.end());
    // Keeping the mean incrementally must not disturb the raw scores, so they have to equal a full
    // recomputation from the trees.
    auto again = ensemble_raw_f32(fit->f0, std::nullopt, cols, 3000, fit->trees, std::nullopt);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, fit->raw);
  }
}

TEST(BoostRounds, LearningRateDecayShrinksLaterLeaves) {
  const test::Data& d = test::make_data(2000, 2, 11);
  BoostConfig c;
  c.n_trees = 2;
  c.learning_rate = 0.5f;
  c.max_delta_step = 1000.0f;
  auto base = run_booster(c, d.design, d.y, test::inputs_for(SingleOutputLoss::SquaredError));
  c.learning_rate_decay = 1.0f;  // round 1 runs at half the rate
  auto decayed = run_booster(c, d.design, d.y, test::inputs_for(SingleOutputLoss::SquaredError));
  ASSERT_TRUE(base && decayed);
  // Round 0 is not decayed, so both fits share their first tree and enter round 1 with the same
  // scores. The difference in the second tree's leaves then comes from the rate, 0.5 against 0.25.
  EXPECT_EQ(base->trees[0], decayed->trees[0]);
  EXPECT_NE(base->trees[1].tree.leaves, decayed->trees[1].tree.leaves);
}

}  // namespace
}  // namespace vostrel
