/*
 * Pins the random helpers to exact expected values, so a change to a constant, a shift or the
 * order of draws fails here. Keys are built by xoring a seed with multiplied indices and passing
 * the result through mix; a key is then used directly as a draw or seeds a Pcg64 stream. The
 * subsampling tests replay a Fisher-Yates shuffle, where the sequence of outputs taken decides the
 * result. The last tests check range ends and the ordering of float keys.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "data/grid/border_grid.hpp"
#include "util/float_key.hpp"
#include "util/rng.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using rng::kC1;
using rng::kC2;
using rng::kPhi;
using rng::mix;

TEST(Rng, MixReferenceValue) { EXPECT_EQ(mix(0xBCB9652190787C9DULL), 0xE5E33278D4BDE9A5ULL); }

// With seed and t both 0, a key reduces to mix(constant ^ a * kC2), so axis 0 mixes the bare
// constant.
TEST(Rng, AxisKeysAndMvsOffsetForSeedZeroRoundZero) {
  const std::uint64_t seed = 0, t = 0;
  auto axis_key = [&](std::uint64_t a) { return mix(seed ^ 0xFAC23B68E7272DC8ULL ^ (t * kPhi) ^ (a * kC2)); };
  EXPECT_EQ(axis_key(0), 0xA8980374FFA80EABULL);
  EXPECT_EQ(axis_key(1), 0x917685E3EDDEDB0BULL);
  const double offset = rng::unit52(mix(seed ^ 0x7EB08EDA39C9CB72ULL ^ (t * kPhi)));
  // A 52-bit numerator scaled by a power of two is exact in a double, so equality needs no
  // tolerance.
  EXPECT_EQ(offset, static_cast<double>(0x2A3D0F6B368CAULL) * 0x1.0p-52);
  EXPECT_EQ(offset, 0.16499420516497532);
}

// Each index is hashed on its own, with replacement: 9 comes up four times, while 1, 2 and 3 are
// left out.
TEST(Rng, BootstrapDrawsOverTenRows) {
  const std::uint64_t seed = 0, bag = 0, n = 10;
  std::vector<std::uint64_t> got;
  for (std::uint64_t i = 0; i < n; ++i) got.push_back(mix(seed ^ 0x7EB08EDA39C9CB72ULL ^ (bag * kPhi) ^ (i * kC2)) % n);
  EXPECT_EQ(got, (std::vector<std::uint64_t>{4, 8, 5, 9, 9, 9, 6, 9, 7, 0}));
}

TEST(Rng, Pcg64SeedExpansionAndFirstOutput) {
  auto g = rng::Pcg64::from_seed(mix(0x7EB08EDA39C9CB72ULL));
  EXPECT_EQ(g.state_lo(), 0x4E3E1938EFF320C5ULL);
  EXPECT_EQ(g.state_hi(), 0x7B49A0EDA97EE4ADULL);
  EXPECT_EQ(g.increment_lo(), 0x1989A81D2E4C4F07ULL);
  EXPECT_EQ(g.increment_hi(), 0x13855BCA069B8696ULL);
  // Drawing from a copy leaves g at its start; the shuffle below depends on that first output.
  auto copy = g;
  EXPECT_EQ(copy.next_u64(), 0x1A6C814F57CC6E44ULL);

  // Partial Fisher-Yates of 5 out of 10, sorted.
  std::vector<std::uint64_t> pos(10);
  for (std::uint64_t i = 0; i < 10; ++i) pos[i] = i;
  // Step j picks among positions j to 9, so no position is drawn twice. The first output modulo 10
  // is 6, which swaps 0 and 6.
  for (std::uint64_t j = 0; j < 5; ++j) std::swap(pos[j], pos[j + g.next_u64() % (10 - j)]);
  std::sort(pos.begin(), pos.begin() + 5);
  EXPECT_EQ(std::vector<std::uint64_t>(pos.begin(), pos.begin() + 5), (std::vector<std::uint64_t>{2, 4, 6, 7, 9}));
}

struct SubsampleCase {
  std::uint64_t seed;
  std::uint32_t feature;
  std::vector<std::uint32_t> positions;
};

class BinningSubsample : public ::testing::TestWithParam<SubsampleCase> {};

TEST_P(BinningSubsample, DrawsTheReferencePositions) {
  const auto& c = GetParam();
  EXPECT_EQ(binning_subsample_positions(10, 5, c.seed, c.feature), c.positions);
}

// The feature is part of the key: seed 0 gives different positions for features 0 and 1.
INSTANTIATE_TEST_SUITE_P(Reference, BinningSubsample,
                         ::testing::Values(SubsampleCase{0, 0, {1, 3, 6, 8, 9}}, SubsampleCase{0, 1, {0, 1, 5, 6, 7}},
                                           SubsampleCase{42, 0, {2, 3, 6, 7, 9}}));

TEST(Rng, BinningSubsampleKey) { EXPECT_EQ(mix(0 ^ (0 * kC2) ^ kC1), 0xF2FEA5823ED3A667ULL); }

TEST(Rng, SparseSubsampleEqualsDenseFisherYates) {
  // The sparse swap map must draw exactly the positions of a dense shuffle.
  // Draws of a few, of most and of all but one of the positions, and of a few
  // among many (sorted rather than marked).
  struct Draw {
    std::uint32_t f, m;
    std::size_t n;
  };
  for (const auto& [f, m, n] : {Draw{0, 37, 1000}, Draw{7, 37, 1000}, Draw{123, 37, 1000}, Draw{5, 800, 1000},
                                Draw{9, 999, 1000}, Draw{3, 37, 100000}}) {
    // Must derive the same key as the function under test, with 99 as the seed in both.
    auto g = rng::Pcg64::from_seed(mix(99 ^ (std::uint64_t{f} * kC2) ^ kC1));
    std::vector<std::uint32_t> pos(n);
    for (std::uint32_t i = 0; i < n; ++i) pos[i] = i;
    for (std::size_t j = 0; j < m; ++j) std::swap(pos[j], pos[j + g.next_u64() % (n - j)]);
    std::vector<std::uint32_t> want(pos.begin(), pos.begin() + m);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(binning_subsample_positions(n, m, 99, f), want);
  }
  // m above n keeps n positions: every one.
  auto all = binning_subsample_positions(4, 200000, 1, 0);
  EXPECT_EQ(all, (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

TEST(Rng, UnitMappingsCoverTheirEnds) {
  EXPECT_EQ(rng::unit_open53(0), 0.0);
  EXPECT_LT(rng::unit_open53(~0ULL), 1.0);
  EXPECT_EQ(rng::unit_closed53(~0ULL), 1.0);
  EXPECT_EQ(rng::unit_closed53(0), 0x1.0p-53);
  EXPECT_LT(rng::unit52(~0ULL), 1.0);
}

TEST(Rng, UniformInclusiveStaysInRangeAndFullRangeIsRaw) {
  auto g = rng::Pcg64::from_seed(5);
  std::vector<int> seen(7, 0);
  for (int i = 0; i < 1000; ++i) {
    const auto v = g.uniform_inclusive(6);
    // Has to be fatal, since a larger value would index past the seven counters.
    ASSERT_LE(v, 6u);
    ++seen[v];
  }
  for (int c : seen) EXPECT_GT(c, 0);
  // m = u64 max: r wraps to 0 and the raw output is returned.
  auto raw = g;
  // The copy was made before g advanced, so both sides draw from the same state.
  EXPECT_EQ(g.uniform_inclusive(~0ULL), raw.next_u64());
  // m = 0 always gives 0 and consumes one output.
  EXPECT_EQ(g.uniform_inclusive(0), 0u);
}

TEST(Rng, SplitmixVariants) {
  EXPECT_EQ(rng::splitmix_output(7), mix(7 + kPhi));
  const std::uint64_t x = 3 * kPhi + 5 * kC1;
  const std::uint64_t z = (x ^ (x >> 30)) * kC1;
  // The half variant stops after one multiplication and the shift by 27.
  EXPECT_EQ(rng::splitmix_half(3, 5), z ^ (z >> 27));
  EXPECT_LT(rng::golden_bucket7(12345), 128u);
}

// Strict order puts -0.0 below 0.0 and places NaNs at either end by sign; 1e-45f rounds to the
// smallest subnormal.
TEST(TotalKey, OrdersEveryClassOfFloat) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> ascending = {-nan, -inf, -1.0f, -1e-45f, -0.0f, 0.0f, 1e-45f, 1.0f, inf, nan};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(total_key(ascending[i]), total_key(ascending[i + 1])) << i;
    EXPECT_LT(total_key(static_cast<double>(ascending[i])), total_key(static_cast<double>(ascending[i + 1]))) << i;
  }
  // Bits are compared because NaN never equals itself and -0.0 equals 0.0 by value.
  for (const float v : ascending) EXPECT_EQ(std::bit_cast<std::uint32_t>(from_total_key(total_key(v))),
                                            std::bit_cast<std::uint32_t>(v));
}

}  // namespace
}  // namespace vostrel
