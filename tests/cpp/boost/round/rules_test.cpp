// Small rules of the round loop: patience, the improvement rule, the decayed
// gain ceiling and the saturating conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/boost/round/early_stop.hpp"
#include "engine/boost/numeric.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The adaptive factor is multiplied by the best tree count, and rounds is the upper limit on the
// result. Without a factor, the patience is simply rounds.
struct PatienceCase {
  std::optional<double> adaptive;
  std::uint32_t rounds;
  std::uint64_t best_trees;
  std::uint64_t patience;
};

class Patience : public ::testing::TestWithParam<PatienceCase> {};

TEST_P(Patience, CountsTreesAndStaysWithinRounds) {
  const auto& c = GetParam();
  EXPECT_EQ(early_stop_patience(c.rounds, c.adaptive, c.best_trees), c.patience);
}

// The product is rounded up, raised to at least 50 and then capped at rounds. 0.1 of 1000 trees
// gives 100, 0.1 of 30 gives 3 and is raised to 50, and 2.0 times 150 gives 300 and is cut to 200.
// The cap is applied last, so rounds of 20 gives 20 although that is below 50, and rounds of 0
// gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Patience,
    ::testing::Values(PatienceCase{0.1, 200, 1000, 100}, PatienceCase{0.1, 200, 30, 50},
                      PatienceCase{0.1, 200, 0, 50}, PatienceCase{2.0, 200, 150, 200},
                      PatienceCase{3.0, 20, 500, 20}, PatienceCase{std::nullopt, 7, 1000, 7},
                      PatienceCase{std::nullopt, 0, 3, 0}, PatienceCase{0.5, 0, 100, 0},
                      // ceil of a product just above an integer rounds up
                      PatienceCase{1.0000001, 1000, 100, 101},
                      // a product beyond u64 saturates before the cap
                      PatienceCase{1e300, 300, 5, 300}));

struct CeilingCase {
  std::optional<double> before;
  double gain;
  std::optional<double> after;
};

class GainCeiling : public ::testing::TestWithParam<CeilingCase> {};

TEST_P(GainCeiling, OnlyFinitePositiveGainsMoveIt) {
  auto c = GetParam().before;
  update_gain_ceiling(c, GetParam().gain);
  EXPECT_EQ(c, GetParam().after);
}

// The first finite positive gain becomes the ceiling. After that the new ceiling is the larger of
// the gain and 0.999 times the old one, so 10 with a gain of 5 falls to 9.99 and with a gain of 12
// rises to 12. Zero, negative and non-finite gains change nothing, not even through decay.
INSTANTIATE_TEST_SUITE_P(
    Table, GainCeiling,
    ::testing::Values(CeilingCase{std::nullopt, 5.0, 5.0}, CeilingCase{10.0, 5.0, 0.999 * 10.0},
                      CeilingCase{10.0, 12.0, 12.0}, CeilingCase{10.0, 0.0, 10.0}, CeilingCase{10.0, -1.0, 10.0},
                      CeilingCase{10.0, kNaN, 10.0}, CeilingCase{10.0, kInf, 10.0},
                      CeilingCase{std::nullopt, 0.0, std::nullopt}, CeilingCase{std::nullopt, kNaN, std::nullopt},
                      CeilingCase{std::nullopt, -kInf, std::nullopt}));

TEST(GainCeiling, DecaysOncePerCountingTree) {
  std::optional<double> c;
  update_gain_ceiling(c, 100.0);
  // Gains of 1.0 stay far below the ceiling, so the decay alone is visible.
  for (int i = 0; i < 10; ++i) update_gain_ceiling(c, 1.0);
  update_gain_ceiling(c, kNaN);  // does not decay
  double want = 100.0;
  // The expected value repeats the multiplication step by step. A power of 0.999 could round
  // differently, and the comparison is exact.
  for (int i = 0; i < 10; ++i) want = 0.999 * want;
  EXPECT_EQ(*c, want);
  EXPECT_EQ(0.999 * 10.0, 9.99);
}

// Converting NaN or an out-of-range double to an integer is undefined in C++, so the helper must
// sort out those inputs before it casts. 18446744073709551616 is 2 to the 64th, the first value
// that does not fit. The next lower double is 2048 less and must pass through unchanged.
TEST(Saturating, FloatToU64HasDefinedResultsEverywhere) {
  EXPECT_EQ(saturating_u64(kNaN), 0u);
  EXPECT_EQ(saturating_u64(-1.0), 0u);
  EXPECT_EQ(saturating_u64(-0.0), 0u);
  EXPECT_EQ(saturating_u64(kInf), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_u64(18446744073709551616.0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_u64(18446744073709549568.0), 18446744073709549568ull);
  EXPECT_EQ(saturating_u64(3.99), 3u);
  EXPECT_EQ(saturating_increment(std::numeric_limits<std::uint32_t>::max()),
            std::numeric_limits<std::uint32_t>::max());
}

// Every leaf holds the same value, which serves as a tag to recognise the tree by.
ObliviousTree stump(float leaf) {
  ObliviousTree t;
  t.depth = 1;
  t.splits = {Split{0, 1, false}};
  t.leaves.assign(8, leaf);
  return t;
}

// Tree i has weight 1 + i and leaf value i, so a test can tell which tree it holds and whether a
// weight or leaf was changed.
std::vector<WeightedTree> trees_of(std::size_t n) {
  std::vector<WeightedTree> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(WeightedTree{1.0f + static_cast<float>(i), stump(static_cast<float>(i))});
  return out;
}

// Feeds a deviance sequence through the rule, one tree per round, the way the
// round loop does; returns the state and the round at which it stopped.
struct RuleRun {
  EarlyStopState state;
  std::size_t stopped_after = 0;  // 0: never
};

// Adds the tree before the update, because the rule counts rounds by the number of trees it is
// handed. The initial deviance stands for the model with no trees. The loop ends at the first
// stop, so later deviances in the list are not seen.
RuleRun run_rule(const EarlyStopRule& rule, double initial, std::vector<double> devs) {
  RuleRun run;
  run.state.best = initial;
  std::vector<WeightedTree> trees;
  for (std::size_t i = 0; i < devs.size(); ++i) {
    trees.push_back(WeightedTree{1.0f, stump(static_cast<float>(i))});
    EXPECT_TRUE(early_stop_update(run.state, rule, devs[i], trees).has_value());
    if (run.state.stop) {
      run.stopped_after = i + 1;
      break;
    }
  }
  return run;
}

TEST(EarlyStopRuleTest, ImprovementIsStrictAndTheEarliestEqualStaysBest) {
  // The first tree sets the best at 9.0, and equal values do not replace it. At four trees the
  // distance to the best is 4 - 1 = 3, which reaches the patience, so the 8.0 is not used.
  EarlyStopRule rule{1.0, 3, std::nullopt, SnapshotKind::None};
  const RuleRun run = run_rule(rule, 10.0, {9.0, 9.0, 9.0, 9.0, 8.0});
  EXPECT_EQ(run.state.best, 9.0);
  EXPECT_EQ(run.state.best_trees, 1u);
  EXPECT_EQ(run.stopped_after, 4u);  // three trees without improvement
}

TEST(EarlyStopRuleTest, MinDeltaFactorRefusesExactlyTheFactor) {
  // A new deviance must be strictly below the factor times the best. 5.0 equals 0.5 * 10 and is
  // refused, 2.4999 is below 5 and accepted, and 1.24995 is exactly half of 2.4999 and refused.
  // Halving is exact in binary, so these ties are real ones.
  EarlyStopRule rule{1.0 - 0.5, 10, std::nullopt, SnapshotKind::None};
  const RuleRun run = run_rule(rule, 10.0, {5.0, 2.4999, 1.24995});
  EXPECT_EQ(run.state.best, 2.4999);
  EXPECT_EQ(run.state.best_trees, 2u);
}

TEST(EarlyStopRuleTest, ZeroRoundsStopsOnTheFirstNonImprovingTree) {
  EarlyStopRule rule{1.0, 0, std::nullopt, SnapshotKind::None};
  // With zero patience, 9.0 and 8.0 improve and 8.5 stops the run at the third tree. In the second
  // run the first tree is already worse than the start, so the best model has no trees.
  RuleRun run = run_rule(rule, 10.0, {9.0, 8.0, 8.5, 1.0});
  EXPECT_EQ(run.stopped_after, 3u);
  EXPECT_EQ(run.state.best_trees, 2u);
  run = run_rule(rule, 10.0, {11.0});
  EXPECT_EQ(run.stopped_after, 1u);
  EXPECT_EQ(run.state.best_trees, 0u);
}

TEST(EarlyStopRuleTest, ImprovementClearsTheStopFlag) {
  EarlyStopRule rule{1.0, 1, std::nullopt, SnapshotKind::None};
  EarlyStopState s;
  s.best = 5.0;
  auto trees = trees_of(1);
  // No tree has improved yet, so one tree is already one round past the best count of 0 and
  // reaches the patience of 1.
  ASSERT_TRUE(early_stop_update(s, rule, 6.0, trees).has_value());
  EXPECT_TRUE(s.stop);
  trees = trees_of(2);
  ASSERT_TRUE(early_stop_update(s, rule, 4.0, trees).has_value());
  EXPECT_FALSE(s.stop);
  EXPECT_EQ(s.best_trees, 2u);
}

TEST(EarlyStopTruncate, EachSnapshotKindRestoresTheBestRound) {
  const EarlyStopRule plain{1.0, 100, std::nullopt, SnapshotKind::None};
  const EarlyStopRule alphas{1.0, 100, std::nullopt, SnapshotKind::Alphas};
  const EarlyStopRule full{1.0, 100, std::nullopt, SnapshotKind::FullCopy};
  // The best round has two trees, then both its weights and leaves are altered. Tree 1 goes from
  // weight 2 to 6 and from leaf 1 to 2. After truncation, None keeps 6 and 2, Alphas restores the
  // weight to 2 but keeps the leaf at 2, and FullCopy restores both. A variant that rewrites
  // leaves of earlier trees therefore needs the full copy.
  for (const EarlyStopRule* rule : {&plain, &alphas, &full}) {
    EarlyStopState s;
    s.best = 10.0;
    auto trees = trees_of(2);
    ASSERT_TRUE(early_stop_update(s, *rule, 5.0, trees).has_value());
    const auto best_copy = trees;
    // Later rounds rewrite weights and leaves of the kept trees, as the
    // dropout and refit variants do.
    trees = trees_of(5);
    for (auto& t : trees) {
      t.weight *= 3.0f;
      t.tree.leaves[0] += 1.0f;
    }
    ASSERT_TRUE(early_stop_update(s, *rule, 6.0, trees).has_value());
    ASSERT_EQ(early_stop_truncate(s, trees), true);
    ASSERT_EQ(trees.size(), 2u);
    EXPECT_EQ(trees[1].weight, rule == &plain ? 6.0f : 2.0f);
    EXPECT_EQ(trees[1].tree.leaves[0], rule == &full ? best_copy[1].tree.leaves[0] : 2.0f);
  }
}

TEST(EarlyStopTruncate, NothingToCutWhenTheLastRoundWasBest) {
  EarlyStopState s;
  // The best count equals the number of trees, so the call returns false and leaves the list
  // alone.
  s.best_trees = 3;
  auto trees = trees_of(3);
  EXPECT_EQ(early_stop_truncate(s, trees), false);
  EXPECT_EQ(trees.size(), 3u);
}

TEST(AgbmAlphas, ChecksFinitenessAndLength) {
  auto trees = trees_of(3);
  trees[1].weight = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(agbm_tree_alphas(trees).error(), CoreError::invalid_input("AGBM tree alpha must be finite"));
  const std::vector<float> two{1.0f, 2.0f};
  EXPECT_EQ(agbm_check_alphas(trees, two).error(),
            CoreError::shape_mismatch("AGBM alpha vector length does not match tree count"));
  // Weights are written one by one as they are checked. Tree 0 already holds 7 when the infinite
  // second value fails, and tree 2 keeps its original 3, so a caller must not expect unchanged
  // trees after an error.
  const std::vector<float> bad{7.0f, std::numeric_limits<float>::infinity(), 9.0f};
  EXPECT_EQ(agbm_check_alphas(trees, bad).error(), CoreError::invalid_input("AGBM alpha must be finite"));
  EXPECT_EQ(trees[0].weight, 7.0f);  // written before the failing one
  EXPECT_EQ(trees[2].weight, 3.0f);
}

}  // namespace
}  // namespace vostrel
