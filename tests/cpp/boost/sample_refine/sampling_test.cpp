// Axis and MVS draws: reference keys and offsets, sample sizes, the
// systematic draw's exact properties and its failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <algorithm>
#include <numeric>

#include "engine/boost/sample_refine/sampling.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Tests the two draws that thin out a tree's input, one over axes and one over rows, and the
// reweighting that follows the row draw. Each draw is fixed by a seed and a counter, so reference
// values can be pinned and repeated calls compared exactly. The row draw gives rows an inclusion
// probability from their gradient pair, walks the running total with a single offset, and returns
// the chosen rows with inverse-probability weights. mvs_reweight then applies those weights to the
// pairs, and bad input comes back as an error result.
GradHess pairs(std::vector<float> g, std::vector<float> h) { return GradHess{std::move(g), std::move(h)}; }

std::vector<std::uint32_t> iota_rows(std::size_t n) {
  std::vector<std::uint32_t> r(n);
  std::iota(r.begin(), r.end(), 0u);
  return r;
}

TEST(AxisSubsample, ReferenceKeysAndTheAxisTheyOffer) {
  EXPECT_EQ(axis_key(0, 0, 0), 0xa8980374ffa80eabULL);
  EXPECT_EQ(axis_key(0, 0, 1), 0x917685e3eddedb0bULL);
  const std::vector<std::uint32_t> axes{0, 1};
  // Half of two axes is one axis, and axis 1 wins because its key is the smaller of the two above.
  EXPECT_EQ(axis_subsample(axes, 0.5f, 0, 0), (std::vector<std::uint32_t>{1}));
}

// The expected count is n times rate, rounded up and held between 1 and n: 5 at 0.5 gives 2.5 and
// so 3, 10 at 0.01 gives 1, and a rate of 2 gives all 5. A NaN rate falls back to one axis, and an
// empty list stays empty.
struct AxisCase {
  std::size_t n;
  float rate;
  std::size_t expect;
};
class AxisSizes : public ::testing::TestWithParam<AxisCase> {};
TEST_P(AxisSizes, CountIsCeilingAtLeastOneAndAscending) {
  const auto& c = GetParam();
  const auto axes = iota_rows(c.n);
  for (std::uint32_t t = 0; t < 5; ++t) {
    const auto got = axis_subsample(axes, c.rate, 42, t);
    ASSERT_EQ(got.size(), c.expect);
    // Strictly ascending order also rules out an axis being drawn twice.
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);
    for (auto a : got) EXPECT_LT(a, c.n);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, AxisSizes,
                         ::testing::Values(AxisCase{5, 0.5f, 3}, AxisCase{5, 1.0f, 5}, AxisCase{5, 2.0f, 5},
                                           AxisCase{10, 0.01f, 1}, AxisCase{7, 0.0f, 1}, AxisCase{0, 0.5f, 0},
                                           AxisCase{3, std::numeric_limits<float>::quiet_NaN(), 1}));

TEST(AxisSubsample, FullRateKeepsTheGivenOrder) {
  const std::vector<std::uint32_t> axes{3, 1, 2};
  // At full rate the list is returned as given, not sorted, so ascending output cannot be assumed
  // for unsorted input.
  EXPECT_EQ(axis_subsample(axes, 1.0f, 9, 4), axes);
}

TEST(MvsOffset, ReferenceValues) {
  EXPECT_EQ(mvs_offset(0, 0), 0.16499420516497532);
  // The offset is a 52-bit integer scaled by 2^-52. It therefore lies in [0, 1) and is exact in a
  // double, which permits comparison without a tolerance.
  EXPECT_EQ(mvs_offset(0, 0), static_cast<double>(0x2a3d0f6b368caULL) * 0x1.0p-52);
  EXPECT_EQ(mvs_offset(0, 1), 0.8007812536897414);
}

// The size is rate times n, raised to min_rows: 10 rows at 0.5 give 5, but 8 with a minimum of 8.
// Once it reaches n nothing is sampled and no weights are returned, as with 3 rows and a minimum
// of 5.
struct SizeCase {
  std::size_t n;
  float rate;
  std::uint32_t min_rows;
  bool sampled;
  std::size_t k;
};
class MvsSizes : public ::testing::TestWithParam<SizeCase> {};
TEST_P(MvsSizes, SampleSize) {
  const auto& c = GetParam();
  std::vector<float> g(c.n), h(c.n, 1.0f);
  // Gradients cycle from -3 to 3, so the sample size is checked with unequal scores too.
  for (std::size_t i = 0; i < c.n; ++i) g[i] = static_cast<float>(i % 7) - 3.0f;
  const auto rows = iota_rows(c.n);
  auto r = mvs_sample(MvsConfig{c.rate, c.min_rows}, pairs(g, h), 5, 0, rows);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(r->weights.has_value(), c.sampled);
  EXPECT_EQ(r->rows.size(), c.k);
  if (!c.sampled) {
    EXPECT_EQ(r->rows, rows);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, MvsSizes,
                         ::testing::Values(SizeCase{10, 0.5f, 1, true, 5}, SizeCase{3, 0.5f, 5, false, 3},
                                           SizeCase{10, 0.5f, 8, true, 8}, SizeCase{10, 1.0f, 1, false, 10},
                                           SizeCase{10, 0.01f, 1, true, 1}, SizeCase{0, 0.5f, 1, false, 0}));

TEST(MvsSample, AbsentSettingReturnsCandidatesUnchanged) {
  const std::vector<std::uint32_t> rows{4, 2, 9};
  auto r = mvs_sample(std::nullopt, pairs(std::vector<float>(10, 1.0f), std::vector<float>(10, 1.0f)), 0, 0, rows);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rows, rows);
  EXPECT_FALSE(r->weights.has_value());
}

// Equal scores (also all-zero pairs, score 1e-12): p = 1/2, every second row,
// weight 2.
class EqualScores : public ::testing::TestWithParam<float> {};
TEST_P(EqualScores, EverySecondRowWithWeightTwo) {
  const float v = GetParam();
  const auto rows = iota_rows(10);
  for (std::uint32_t t = 0; t < 4; ++t) {
    auto r = mvs_sample(MvsConfig{0.5f, 1}, pairs(std::vector<float>(10, v), std::vector<float>(10, v)), 0, t, rows);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->weights.has_value());
    ASSERT_EQ(r->rows.size(), 5u);
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(r->rows[i] - r->rows[i - 1], 2u);
    for (double w : *r->weights) EXPECT_DOUBLE_EQ(w, 2.0);  // mu is a float64 mean of the scores
    // The offset decides the parity: T = (i+1)/2 crosses u first at i = floor(2u).
    EXPECT_EQ(r->rows[0], static_cast<std::uint32_t>(std::floor(2.0 * mvs_offset(0, t))));
  }
}
// The negative value must behave like a positive one, since the score is a norm and ignores sign.
INSTANTIATE_TEST_SUITE_P(Table, EqualScores, ::testing::Values(1.0f, 0.0f, -3.0f));

// Five draws shared in proportion to size would give the two big rows about 3.3 and 1.6, both
// above 1, so each is capped at certainty with weight 1. The other 18 rows split the remaining 3
// draws at probability 1/6, hence weight 6.
TEST(MvsSample, LargeScoresAreAlwaysTakenWithWeightOne) {
  // Two dominant rows; the rest share the remaining draws.
  std::vector<float> g(20, 0.1f), h(20, 0.0f);
  g[3] = 100.0f;
  g[17] = -50.0f;
  const auto rows = iota_rows(20);
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    auto r = mvs_sample(MvsConfig{0.25f, 1}, pairs(g, h), seed, 0, rows);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->rows.size(), 5u);
    double sum_w = 0.0;
    bool has3 = false, has17 = false;
    for (std::size_t i = 0; i < r->rows.size(); ++i) {
      if (r->rows[i] == 3 || r->rows[i] == 17) {
        EXPECT_EQ((*r->weights)[i], 1.0);
        has3 = has3 || r->rows[i] == 3;
        has17 = has17 || r->rows[i] == 17;
      } else {
        EXPECT_EQ((*r->weights)[i], 6.0);  // 18 small rows share 3 draws
        sum_w += (*r->weights)[i];
      }
    }
    EXPECT_TRUE(has3 && has17);
    // Three sampled small rows of weight 6 stand for all 18 of them, so the weighted count is
    // preserved.
    EXPECT_EQ(sum_w, 18.0);
  }
}

TEST(MvsSample, NonFiniteNormFailsEvenOnAnUndrawnRow) {
  std::vector<float> g(10, 1.0f), h(10, 1.0f);
  // Every candidate's norm enters the total that sets the probabilities, so one NaN spoils the
  // draw whether or not its row would be picked.
  g[9] = std::numeric_limits<float>::quiet_NaN();
  auto r = mvs_sample(MvsConfig{0.5f, 1}, pairs(g, h), 0, 0, iota_rows(10));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "invalid input: MVS requires finite gradient norms");
  g[9] = 1.0f;
  // The hessian is part of the norm as well, so an infinite one fails with the same message.
  h[2] = std::numeric_limits<float>::infinity();
  r = mvs_sample(MvsConfig{0.5f, 1}, pairs(g, h), 0, 0, iota_rows(10));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "MVS requires finite gradient norms");
}

TEST(MvsSample, EscapedRowsAreInternalErrors) {
  const std::vector<std::uint32_t> rows{0, 1, 2, 5};
  // Row 5 lies past the four gradients but inside the eight hessians; the second call swaps the
  // lengths, so each array's bound is tested separately.
  auto r = mvs_sample(MvsConfig{0.5f, 1}, pairs(std::vector<float>(4, 1.0f), std::vector<float>(8, 1.0f)), 0, 0, rows);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "MVS row escaped gradients");
  r = mvs_sample(MvsConfig{0.5f, 1}, pairs(std::vector<float>(8, 1.0f), std::vector<float>(4, 1.0f)), 0, 0, rows);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "MVS row escaped hessians");
}

TEST(MvsSample, SampleIsAscendingWhateverTheCandidateOrder) {
  std::vector<float> g(50), h(50, 1.0f);
  for (int i = 0; i < 50; ++i) g[i] = std::sin(static_cast<float>(i));
  std::vector<std::uint32_t> rows = iota_rows(50);
  // A systematic draw depends on the order in which it adds up probabilities, so equal results
  // require candidates to be put in row order before the walk. Weights are matched to rows by
  // position and must agree too.
  std::reverse(rows.begin(), rows.end());
  auto a = mvs_sample(MvsConfig{0.3f, 1}, pairs(g, h), 3, 2, rows);
  auto b = mvs_sample(MvsConfig{0.3f, 1}, pairs(g, h), 3, 2, iota_rows(50));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->rows, b->rows);
  EXPECT_EQ(*a->weights, *b->weights);
  for (std::size_t i = 1; i < a->rows.size(); ++i) EXPECT_LT(a->rows[i - 1], a->rows[i]);
}

TEST(MvsReweight, ScalesOnlySampledRowsOfACopy) {
  GradHess gh = pairs({1.0f, 2.0f, 3.0f, 4.0f}, {0.5f, 0.5f, 0.5f, 0.5f});
  const std::vector<std::uint32_t> rows{1, 3};
  const std::vector<double> w{2.0, 1.0 / 3.0};
  auto r = mvs_reweight(gh, rows, w);
  ASSERT_TRUE(r.has_value());
  // The product is formed in double and rounded to float once, so the expected values are computed
  // the same way; rounding 1/3 to float first could differ in the last bit.
  EXPECT_EQ(r->g, (std::vector<float>{1.0f, 4.0f, 3.0f, static_cast<float>(4.0 * (1.0 / 3.0))}));
  EXPECT_EQ(r->h, (std::vector<float>{0.5f, 1.0f, 0.5f, static_cast<float>((1.0 / 3.0) * 0.5)}));
  EXPECT_EQ(gh.g, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
}

TEST(MvsReweight, Failures) {
  GradHess gh = pairs({1.0f, 2.0f}, {1.0f});
  auto r = mvs_reweight(gh, std::vector<std::uint32_t>{0}, std::vector<double>{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "MVS reweight length does not match sampled rows");
  // Row 2 is past both arrays and is reported against the gradients, which are checked first. Row
  // 1 below has a gradient but no hessian, so it reaches the second check.
  r = mvs_reweight(gh, std::vector<std::uint32_t>{2}, std::vector<double>{1.0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "MVS reweight row escaped gradients");
  r = mvs_reweight(gh, std::vector<std::uint32_t>{1}, std::vector<double>{1.0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "MVS reweight row escaped hessians");
}

}  // namespace
}  // namespace vostrel
