// Dropout and accelerated rounds on real fits: the tree weights replayed from
// the keyed masks and the extrapolation rule, the early-stopping write-back,
// the final raw scores and bit-identity across pool widths.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/fit_fixtures.hpp"
#include "engine/boost/ensemble/agbm.hpp"
#include "engine/boost/ensemble/dart.hpp"
#include "engine/boost/ensemble/ensemble_raw.hpp"
#include "engine/boost/fit.hpp"
#include "engine/boost/round/round_loop.hpp"
#include "parallel/parallel.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// The function-local static is built on the first call and then shared, so the fits in this file
// read the same rows. It is handed out as const. The 1000 has to agree with the row count written
// out in the ensemble_raw_f32 calls below.
const test::Data& data() {
  static const test::Data d = test::make_data(1000, 3, 777);
  return d;
}

std::vector<float> alphas_of(const std::vector<WeightedTree>& trees) {
  std::vector<float> a;
  for (const WeightedTree& t : trees) a.push_back(t.weight);
  return a;
}

// Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different, and a NaN
// matches a NaN with the same bits. The empty check keeps memcmp away from the possibly null data
// pointers of empty vectors.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// The weights after each round of a dropout fit with one tree per round.
std::vector<std::vector<float>> dart_replay(float rate, std::uint64_t seed, std::uint32_t rounds) {
  std::vector<WeightedTree> trees;
  // The list starts with one empty entry, so after[t] holds the weights once t rounds are done and
  // after[rounds] is the final state.
  std::vector<std::vector<float>> after{{}};
  for (std::uint32_t t = 0; t < rounds; ++t) {
    // The mask is drawn before this round's tree is pushed, so it covers just the trees of earlier
    // rounds. In round 0 that count is zero.
    const auto mask = *dart_drop_mask(rate, seed, t, trees.size());
    const float w = *dart_normalize(trees, mask, true);
    trees.push_back(WeightedTree{w, {}});
    // The whole list is copied each round, not just the new weight, because a later round may
    // change the weights of earlier trees.
    after.push_back(alphas_of(trees));
  }
  return after;
}

BoostConfig dart_config(float rate, std::uint32_t n_trees) {
  BoostConfig c;
  c.n_trees = n_trees;
  c.learning_rate = 0.3f;
  c.pipeline.dart = DartConfig{rate, true};
  return c;
}

// The spans point into the matrix and own nothing, so the matrix has to outlive them.
std::vector<std::span<const std::uint8_t>> views(const BinnedMatrix& m) { return {m.columns.begin(), m.columns.end()}; }

TEST(DartRounds, ZeroRateIsThePlainBoosterBitForBit) {
  const test::Data& d = data();
  BoostConfig plain;
  plain.n_trees = 15;
  plain.learning_rate = 0.3f;
  const FitInputs in = test::inputs_for(SingleOutputLoss::Poisson, 4);
  auto a = run_booster(plain, d.design, d.yp, in);
  auto b = run_booster(dart_config(0.0f, 15), d.design, d.yp, in);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->trees, b->trees);
  EXPECT_TRUE(same_bits(a->raw, b->raw));
}

TEST(DartRounds, WeightsFollowTheKeyedMasksAndRawIsTheWholeEnsemble) {
  const test::Data& d = data();
  for (SingleOutputLoss loss : {SingleOutputLoss::SquaredError, SingleOutputLoss::Poisson}) {
    const FitInputs in = test::inputs_for(loss, 21);
    const auto& y = loss == SingleOutputLoss::Poisson ? d.yp : d.y;
    auto fit = run_booster(dart_config(0.3f, 20), d.design, y, in);
    ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
    ASSERT_EQ(fit->trees.size(), 20u);
    // Rate, seed and round count must repeat those of the fit, since the masks are keyed by them.
    // The 21 is the value given to inputs_for above.
    const auto replay = dart_replay(0.3f, 21, 20);
    EXPECT_TRUE(same_bits(alphas_of(fit->trees), replay[20]));
    EXPECT_EQ(fit->trees[0].weight == 1.0f, replay[20][0] == 1.0f);
    EXPECT_FALSE(same_bits(replay[20], std::vector<float>(20, 1.0f)));  // rounds did drop trees
    const auto cols = views(d.design);
    // The scores are rebuilt from the intercept and the final weights. A loop that left a dropped
    // tree out of its running scores, or kept an old weight for it, would differ here.
    const auto full = *ensemble_raw_f32(fit->f0, std::nullopt, ColumnViews(cols), 1000, fit->trees, std::nullopt);
    EXPECT_TRUE(same_bits(fit->raw, full));
  }
}

TEST(DartRounds, EarlyStoppingWritesTheBestRoundsWeightsBack) {
  const test::Data& d = data();
  BoostConfig c = dart_config(0.4f, 80);
  c.learning_rate = 0.8f;
  c.validation_fraction = 0.3f;
  c.early_stopping_rounds = 3;
  auto fit = run_booster(c, d.design, d.yn, test::inputs_for(SingleOutputLoss::SquaredError, 9));
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  ASSERT_EQ(fit->stop.reason, StopReason::EarlyStopping);
  // The strict inequality gives the next check its force. If the kept and trained counts were
  // equal, both would name the same replay entry and a missing write-back would go unnoticed.
  ASSERT_LT(fit->stop.trees_kept, fit->stop.rounds_trained);
  const auto replay = dart_replay(0.4f, 9, fit->stop.rounds_trained);
  // One tree is grown per round, so the kept tree count also serves as a round index. With 12
  // rounds trained and 9 kept, the weights must equal replay[9], not the first nine of replay[12],
  // which later drops may have changed.
  EXPECT_TRUE(same_bits(alphas_of(fit->trees), replay[fit->stop.trees_kept]));
  EXPECT_FALSE(same_bits(replay[fit->stop.rounds_trained], std::vector<float>(replay[fit->stop.rounds_trained].size(), 1.0f)));
}

TEST(DartRounds, BitIdenticalAtEveryPoolWidth) {
  const test::Data& d = data();
  BoostConfig c = dart_config(0.2f, 25);
  c.validation_fraction = 0.2f;
  const FitInputs in = test::inputs_for(SingleOutputLoss::Poisson, 3);
  std::vector<BoosterResult> runs;
  for (std::size_t width : {1u, 2u, 4u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    parallel::install(**pool, [&] {
      auto fit = run_booster(c, d.design, d.yp, in);
      ASSERT_TRUE(fit.has_value());
      runs.push_back(std::move(*fit));
    });
  }
  // A failed ASSERT inside the lambda leaves the lambda but not the test, so the count is checked
  // here before runs is indexed.
  ASSERT_EQ(runs.size(), 3u);
  for (std::size_t k = 1; k < 3; ++k) {
    EXPECT_EQ(runs[k].trees, runs[0].trees);
    EXPECT_TRUE(same_bits(runs[k].raw, runs[0].raw));
    EXPECT_EQ(runs[k].stop, runs[0].stop);
  }
}

// The weights of an accelerated fit replayed from the extrapolation rule.
std::vector<float> agbm_replay(std::uint32_t rounds, int per_round) {
  std::vector<float> alphas, previous;
  for (std::uint32_t t = 0; t < rounds; ++t) {
    // The copy is taken before alphas is overwritten and becomes previous for the next round.
    // Previous is empty in rounds 0 and 1, and from round 1 on it is shorter than current by one
    // round's trees.
    const std::vector<float> current = alphas;
    alphas = *agbm_combined_alpha(current, previous, agbm_theta(t));
    // New trees enter at weight 1.0 after the combination, so extrapolation first reaches them in
    // the following round.
    for (int k = 0; k < per_round; ++k) alphas.push_back(1.0f);
    previous = current;
  }
  return alphas;
}

class AgbmRounds : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(AgbmRounds, WeightsFollowTheExtrapolationAndVariantOneGrowsTwoTrees) {
  const std::uint8_t variant = GetParam();
  const test::Data& d = data();
  BoostConfig c;
  c.n_trees = 6;
  c.learning_rate = 0.1f;
  c.pipeline.agbm = AgbmConfig{variant};
  auto fit = run_booster(c, d.design, d.y, test::inputs_for(SingleOutputLoss::SquaredError, 2));
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  // Six rounds therefore give 6 trees for variant 0 and 12 for variant 1, while rounds_trained
  // stays at 6 for both.
  const int per_round = variant == 1 ? 2 : 1;
  EXPECT_EQ(fit->stop.rounds_trained, 6u);
  ASSERT_EQ(fit->trees.size(), 6u * per_round);
  EXPECT_TRUE(same_bits(alphas_of(fit->trees), agbm_replay(6, per_round)));
  const auto cols = views(d.design);
  const auto full = *ensemble_raw_f32(fit->f0, std::nullopt, ColumnViews(cols), 1000, fit->trees, std::nullopt);
  EXPECT_TRUE(same_bits(fit->raw, full));
}

INSTANTIATE_TEST_SUITE_P(Variants, AgbmRounds, ::testing::Values(std::uint8_t{0}, std::uint8_t{1}));

TEST(AgbmRounds, NoSplitInTheFirstRoundEndsTheFitWithoutTrees) {
  const test::Data& d = data();
  BoostConfig c;
  c.n_trees = 10;
  c.learning_rate = 0.5f;
  // No split clears this gain: round 0 ends the fit with no trees.
  c.min_split_gain = 1e30f;
  c.pipeline.agbm = AgbmConfig{0};
  auto fit = run_booster(c, d.design, d.y, test::inputs_for(SingleOutputLoss::SquaredError, 2));
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->stop.reason, StopReason::NoSplit);
  EXPECT_TRUE(fit->trees.empty());
}

}  // namespace
}  // namespace vostrel
