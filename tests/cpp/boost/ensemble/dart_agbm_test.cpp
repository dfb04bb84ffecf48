// Dropout masks and rescaling, the incremental raw update against the
// whole-ensemble recomputation, and the accelerated weight extrapolation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "support/fit_fixtures.hpp"
#include "engine/boost/ensemble/agbm.hpp"
#include "engine/boost/ensemble/dart.hpp"
#include "engine/boost/ensemble/ensemble_raw.hpp"
#include "engine/boost/fit.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// The mask holds one byte per tree, 1 for a dropped one. The same rate, seed, round and tree index
// give the same byte, so a round's mask can be recomputed at will.
TEST(DartMask, KeyedByRoundAndTreeIndexOnly) {
  // No rate gives an empty mask, whereas a rate of 0 gives a full-length mask of zeros, so callers
  // have to handle both forms.
  EXPECT_TRUE(dart_drop_mask(std::nullopt, 1, 3, 10)->empty());
  const auto zero = *dart_drop_mask(0.0f, 1, 3, 50);
  EXPECT_EQ(zero, std::vector<std::uint8_t>(50, 0));
  const auto a = *dart_drop_mask(0.3f, 77, 5, 400);
  EXPECT_EQ(a, *dart_drop_mask(0.3f, 77, 5, 400));
  // A tree's byte does not depend on how many trees follow it.
  const auto prefix = *dart_drop_mask(0.3f, 77, 5, 100);
  // The longer mask has 400 entries, so comparing its first 100 through a begin iterator alone
  // stays in range.
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), a.begin()));
  EXPECT_NE(a, *dart_drop_mask(0.3f, 77, 6, 400));
  EXPECT_NE(a, *dart_drop_mask(0.3f, 78, 5, 400));
  // The expected count is 0.3 * 400 = 120 with a standard deviation of about 9, so the bounds
  // leave more than four deviations on each side.
  const auto dropped = std::count(a.begin(), a.end(), 1);
  EXPECT_GT(dropped, 80);
  EXPECT_LT(dropped, 160);
  EXPECT_TRUE(dart_drop_mask(0.3f, 1, 0, 0)->empty());
}

// Normalization is checked through the weights alone, so a single zero leaf per tree is enough.
std::vector<WeightedTree> unit_trees(std::size_t n) {
  std::vector<WeightedTree> t(n);
  for (WeightedTree& w : t) {
    w.weight = 1.0f;
    w.tree.leaves = {0.0f};
  }
  return t;
}

// When present is false, no dropout is in force: the new tree gets weight 1 and the old weights
// stay, even where the mask holds ones.
struct NormalizeCase {
  std::vector<std::uint8_t> mask;
  bool present;
  float want_new;
  float want_dropped;
};

class DartNormalize : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(DartNormalize, DroppedKeepKOverKPlusOne) {
  const NormalizeCase& c = GetParam();
  auto trees = unit_trees(c.mask.size());
  // Returns the weight for the new tree and rescales the dropped trees in place. With k = 3
  // dropped, the new tree gets 1/4 and each dropped one keeps 3/4.
  const float w = *dart_normalize(trees, c.mask, c.present);
  EXPECT_EQ(w, c.want_new);
  for (std::size_t i = 0; i < trees.size(); ++i) {
    EXPECT_EQ(trees[i].weight, c.mask[i] != 0 ? c.want_dropped : 1.0f) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DartNormalize,
                         ::testing::Values(NormalizeCase{{}, true, 1.0f, 1.0f}, NormalizeCase{{0, 0, 0}, true, 1.0f, 1.0f},
                                           NormalizeCase{{0, 1, 0}, true, 0.5f, 0.5f},
                                           NormalizeCase{{1, 1, 0, 1}, true, 0.25f, 0.75f},
                                           NormalizeCase{{1, 1}, true, 1.0f / 3.0f, 2.0f / 3.0f},
                                           NormalizeCase{{1, 1}, false, 1.0f, 1.0f}));

TEST(DartNormalize, RefusesAMaskOfAnotherLength) {
  auto trees = unit_trees(3);
  const std::vector<std::uint8_t> mask{1};
  auto r = dart_normalize(trees, mask, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "shape mismatch: DART normalization mask length does not match tree count");
}

TEST(DartIncrementalRaw, MatchesTheEnsembleRecomputationOfTheRescaledTrees) {
  const test::Data d = test::make_data(1000, 3, 31);
  BoostConfig c;
  c.n_trees = 12;
  c.learning_rate = 0.3f;
  auto fit = boost_rounds(c, d.design, d.y, test::inputs_for(SingleOutputLoss::SquaredError), {});
  ASSERT_TRUE(fit.has_value());
  std::vector<WeightedTree> trees = fit->model.trees;
  // The last fitted tree plays the newly grown one, and the trees before it form the ensemble that
  // dropout works on.
  const ObliviousTree new_tree = trees.back().tree;
  trees.pop_back();
  std::vector<std::span<const std::uint8_t>> views(d.design.columns.begin(), d.design.columns.end());
  const ColumnViews cols(views);
  const float f0 = fit->model.f0;
  for (std::uint32_t round : {0u, 1u, 2u, 3u}) {
    // Normalization changes weights, so each round starts from a fresh copy.
    std::vector<WeightedTree> work = trees;
    const auto mask = *dart_drop_mask(0.4f, 5, round, work.size());
    // The order matters: the scores are first taken without the dropped trees, then the weights
    // are rescaled, and then the update adds the dropped trees back at their new weights together
    // with the new tree. With two dropped, they return at 2/3 and the new tree enters at 1/3.
    std::vector<float> raw = *ensemble_raw_f32(f0, std::nullopt, cols, 1000, work, std::span<const std::uint8_t>(mask));
    const float w = *dart_normalize(work, mask, true);
    ASSERT_TRUE(dart_incremental_raw(raw, cols, work, mask, new_tree, w).has_value());
    work.push_back(WeightedTree{w, new_tree});
    const std::vector<float> full = *ensemble_raw_f32(f0, std::nullopt, cols, 1000, work, std::nullopt);
    // The two ways add the same terms in a different order, so float rounding allows only near
    // equality.
    for (std::size_t r = 0; r < 1000; ++r) EXPECT_NEAR(raw[r], full[r], 2e-6) << round << " " << r;
  }
  // A score and a leaf of 3.0e38 add up to 6.0e38, beyond the largest float of about 3.4e38, so
  // the update must report an error and not store infinity.
  std::vector<float> raw(1000, 3.0e38f);
  const std::vector<std::uint8_t> none(trees.size(), 0);
  ObliviousTree huge = new_tree;
  for (float& l : huge.leaves) l = 3.0e38f;
  auto e = dart_incremental_raw(raw, cols, trees, none, huge, 1.0f);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(to_string(e.error()), "invalid input: DART incremental raw is not finite/representable as f32");
}

TEST(Agbm, ThetaAndCombinedAlphasInFloat32) {
  EXPECT_EQ(agbm_theta(0), 0.0f);
  // These are the bits of 1 - 2/3 worked in float, one step below the float nearest to 1/3, which
  // prints as 0.33333334. Computing 1/3 directly would fail here.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(agbm_theta(1)), std::bit_cast<std::uint32_t>(0.33333331f));
  EXPECT_EQ(*agbm_combined_alpha(std::vector<float>{1.0f}, {}, agbm_theta(1)), std::vector<float>{1.33333325f});
  // A missing previous weight counts as 0.
  const std::vector<float> cur{2.0f, 1.0f, 1.0f}, prev{1.0f};
  const float th = agbm_theta(2);  // 0.5
  // Each weight moves on by theta times its change: 2 + 0.5 * (2 - 1) = 2.5, and 1 + 0.5 * (1 - 0)
  // = 1.5 where no previous weight exists.
  EXPECT_EQ(*agbm_combined_alpha(cur, prev, th), (std::vector<float>{2.5f, 1.5f, 1.5f}));
  auto longer = agbm_combined_alpha(prev, cur, th);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(to_string(longer.error()), "internal bug: AGBM previous alpha vector longer than current");
  // 3.0e38 + 0.5 * 3.0e38 = 4.5e38 does not fit in a float.
  auto inf = agbm_combined_alpha(std::vector<float>{3.0e38f}, {}, th);
  ASSERT_FALSE(inf.has_value());
  EXPECT_EQ(to_string(inf.error()), "invalid input: AGBM combined alpha is not finite");
  EXPECT_TRUE(agbm_combined_alpha({}, {}, th)->empty());
}

}  // namespace
}  // namespace vostrel
