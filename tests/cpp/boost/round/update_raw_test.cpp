// Raw-score updates: the mean buffer's boundary rule, the check order of both
// operations, and the whole-ensemble recomputation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/boost/ensemble/ensemble_raw.hpp"
#include "engine/boost/round/update_raw.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// A depth-1 tree on axis 0: bin 1 goes left (leaf 1), the others right (leaf 0).
ObliviousTree stump(float right, float left) {
  // The third field of Split says which side bin 0 takes: false sends it right together with the
  // bins above the threshold, so with threshold 1 just bin 1 goes left. Going left sets the
  // split's bit in the leaf index, which is why the left value is stored in slot 1 and the right
  // value in slot 0.
  ObliviousTree t;
  t.depth = 1;
  t.splits = {Split{0, 1, false}};
  t.leaves.assign(8, 0.0f);
  t.leaves[0] = right;
  t.leaves[1] = left;
  return t;
}

struct MeanCase {
  float raw;
  float leaf;
  float want_raw;
  // NaN here asks for the multiplicative rule in place of a fixed value.
  double want_mean;
};

class MeanBoundary : public ::testing::TestWithParam<MeanCase> {};

// Sends one row through the three ways of finding its leaf: a given map, a walk of the tree, and
// the walk list of update_raw_split. The row has bin 2, so it lands in leaf 0 with c.leaf. The
// left leaf is 0, so a row sent the wrong way would keep its score and fail.
TEST_P(MeanBoundary, MapAndWalkPathsAgree) {
  const auto& c = GetParam();
  const ObliviousTree tree = stump(c.leaf, 0.0f);
  const std::vector<std::uint8_t> col{2};
  const std::span<const std::uint8_t> cols[] = {col};
  const std::uint8_t map[] = {0};
  const double start_mean = static_cast<double>(std::exp(std::fmin(std::fmax(c.raw, -30.0f), 30.0f)));
  for (int path = 0; path < 3; ++path) {
    float raw[] = {c.raw};
    double mean[] = {start_mean};
    Result<void> r;
    if (path == 0) r = update_raw(raw, std::span<double>(mean), cols, tree, std::span<const std::uint8_t>(map));
    if (path == 1) r = update_raw(raw, std::span<double>(mean), cols, tree, std::nullopt);
    if (path == 2) {
      const std::uint64_t walk[] = {0};
      r = update_raw_split(raw, std::span<double>(mean), cols, tree, map, {}, walk);
    }
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(raw[0], c.want_raw) << path;
    if (std::isnan(c.want_mean)) {
      EXPECT_EQ(mean[0], start_mean * std::exp(static_cast<double>(c.leaf))) << path;
    } else {
      EXPECT_EQ(mean[0], c.want_mean) << path;
    }
  }
}

constexpr double kMultiplicative = std::numeric_limits<double>::quiet_NaN();

// The first four rows have the old or the new score at or beyond 30 in size, so the mean is
// recomputed from the clamped new score. For 35 - 10 = 25 the result must be exp(25); multiplying
// the start exp(30) by exp(-10) would give about exp(20). From 29.9 to 30.1 the crossing alone is
// enough. The last two rows stay inside the bound, 29.5 included, so the mean is just multiplied
// by exp(leaf).
INSTANTIATE_TEST_SUITE_P(
    Table, MeanBoundary,
    ::testing::Values(MeanCase{29.9f, 0.2f, 29.9f + 0.2f, static_cast<double>(std::exp(30.0f))},
                      MeanCase{35.0f, -10.0f, 25.0f, static_cast<double>(std::exp(25.0f))},
                      MeanCase{40.0f, 1.0f, 41.0f, static_cast<double>(std::exp(30.0f))},
                      MeanCase{-29.0f, -5.0f, -34.0f, static_cast<double>(std::exp(-30.0f))},
                      MeanCase{1.0f, 0.5f, 1.5f, kMultiplicative},
                      MeanCase{29.0f, 0.5f, 29.5f, kMultiplicative}));

// The map length is not checked up front: rows are updated until row 2 finds no byte. Row 0 reads
// map 1 and gains 2, row 1 reads map 0 and gains 1, and row 2 keeps 0. A caller that sees this
// error therefore holds partly updated scores.
TEST(UpdateRaw, MapOneByteShortFailsAtTheLastRowAfterUpdatingTheOthers) {
  const ObliviousTree tree = stump(1.0f, 2.0f);
  const std::vector<std::uint8_t> col{1, 2, 1};
  const std::span<const std::uint8_t> cols[] = {col};
  const std::uint8_t map[] = {1, 0};
  float raw[] = {0.0f, 0.0f, 0.0f};
  auto r = update_raw(raw, std::nullopt, cols, tree, std::span<const std::uint8_t>(map));
  EXPECT_EQ(r.error(), internal_error("update_raw precomputed membership row escaped"));
  EXPECT_EQ(raw[0], 2.0f);
  EXPECT_EQ(raw[1], 1.0f);
  EXPECT_EQ(raw[2], 0.0f);
}

TEST(UpdateRaw, InternalChecksInOrder) {
  const ObliviousTree tree = stump(1.0f, 2.0f);
  const std::vector<std::uint8_t> col{1, 2};
  const std::span<const std::uint8_t> cols[] = {col};
  float raw[] = {0.0f, 0.0f};
  double short_mean[] = {1.0};
  const std::uint8_t bad_leaf[] = {0, 8};
  const std::uint8_t map[] = {0, 1};
  EXPECT_EQ(update_raw(raw, std::nullopt, cols, tree, std::span<const std::uint8_t>(bad_leaf)).error(),
            internal_error("update_raw precomputed leaf escaped"));
  EXPECT_EQ(update_raw(raw, std::span<double>(short_mean), cols, tree, std::span<const std::uint8_t>(map)).error(),
            internal_error("update_raw mu row escaped"));
  EXPECT_EQ(update_raw(raw, std::span<double>(short_mean), cols, tree, std::nullopt).error(),
            internal_error("update_raw mu walk row escaped"));
  ObliviousTree far = tree;
  far.splits[0].axis = 3;
  EXPECT_EQ(update_raw(raw, std::nullopt, cols, far, std::nullopt).error(),
            internal_error("tree scorer: split axis out of range"));
  // An empty raw vector succeeds without resolving anything.
  EXPECT_TRUE(update_raw({}, std::nullopt, cols, far, std::nullopt).has_value());
}

TEST(UpdateRawSplit, ChecksAndTheUntouchedRows) {
  const ObliviousTree tree = stump(1.0f, 2.0f);
  const std::vector<std::uint8_t> col{1, 2, 1, 2};
  const std::span<const std::uint8_t> cols[] = {col};
  // Covered rows 0 and 3 take their leaf from the map, giving +2 and +1. Row 2 is in the walk list
  // and goes through the tree: its bin 1 leads to leaf 1, again +2.
  const std::uint8_t map[] = {1, 0, 1, 0};
  float raw[] = {0.0f, 0.0f, 0.0f, 0.0f};
  const std::uint32_t covered[] = {0, 3};
  const std::uint64_t walk[] = {2};
  ASSERT_TRUE(update_raw_split(raw, std::nullopt, cols, tree, map, covered, walk).has_value());
  EXPECT_EQ(raw[0], 2.0f);
  EXPECT_EQ(raw[1], 0.0f);  // in neither list
  EXPECT_EQ(raw[2], 2.0f);
  EXPECT_EQ(raw[3], 1.0f);

  // Row 4 lies past both the map and raw, which have four entries; the error shows that the map is
  // checked first. The five-entry map below lets the same row through that check, and then the
  // bound of raw stops it.
  const std::uint32_t far[] = {4};
  EXPECT_EQ(update_raw_split(raw, std::nullopt, cols, tree, map, far, {}).error(),
            internal_error("update_raw_split covered row escaped membership map"));
  const std::uint8_t long_map[] = {0, 0, 0, 0, 0};
  EXPECT_EQ(update_raw_split(raw, std::nullopt, cols, tree, long_map, far, {}).error(),
            internal_error("update_raw_split covered row escaped raw"));
  const std::uint8_t bad_map[] = {9, 0, 0, 0};
  EXPECT_EQ(update_raw_split(raw, std::nullopt, cols, tree, bad_map, covered, {}).error(),
            internal_error("update_raw_split leaf escaped"));
  double short_mean[] = {1.0};
  const std::uint32_t second[] = {1};
  EXPECT_EQ(update_raw_split(raw, std::span<double>(short_mean), cols, tree, map, second, {}).error(),
            internal_error("update_raw_split covered mu row escaped"));
  const std::uint64_t walk1[] = {1};
  EXPECT_EQ(update_raw_split(raw, std::span<double>(short_mean), cols, tree, map, {}, walk1).error(),
            internal_error("update_raw_split walk mu row escaped"));
  const std::vector<std::uint8_t> long_col{1, 2, 1, 2, 1};
  const std::span<const std::uint8_t> long_cols[] = {long_col};
  const std::uint64_t walk4[] = {4};
  EXPECT_EQ(update_raw_split(raw, std::nullopt, long_cols, tree, map, {}, walk4).error(),
            internal_error("update_raw_split walk row escaped raw"));
  // No walk rows: the split columns are never resolved.
  ObliviousTree off_axis = tree;
  // Covered rows need no split, since their leaf is in the map, so a tree with an axis that does
  // not exist still succeeds. One walked row is enough to turn the same tree into an error.
  off_axis.splits[0].axis = 7;
  EXPECT_TRUE(update_raw_split(raw, std::nullopt, cols, off_axis, map, covered, {}).has_value());
  EXPECT_EQ(update_raw_split(raw, std::nullopt, cols, off_axis, map, covered, walk).error(),
            internal_error("tree scorer: split axis out of range"));
}

TEST(EnsembleRaw, SumsInFloat64AndHonoursTheDropMask) {
  // Row 0 has bin 1 and takes the left values 3, -1 and 1e-8; row 1 takes the right values 1, 0.25
  // and 1e-8. The third tree tests precision: row 0 sums to 1 + 0.125 + 1.5 - 2 = 0.625, and
  // adding 1e-8 to that in float32 would change nothing, so the exact match needs a float64 sum.
  std::vector<WeightedTree> trees{{0.5f, stump(1.0f, 3.0f)}, {2.0f, stump(0.25f, -1.0f)}, {1.0f, stump(1e-8f, 1e-8f)}};
  const std::vector<std::uint8_t> col{1, 2};
  const std::span<const std::uint8_t> cols[] = {col};
  const std::vector<float> off{0.125f, -0.5f};
  auto all = agbm_ensemble_raw(1.0f, std::span<const float>(off), cols, 2, trees, std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ((*all)[0], 1.0 + 0.125 + 3.0 * 0.5 + -1.0 * 2.0 + static_cast<double>(1e-8f));
  EXPECT_EQ((*all)[1], 1.0 - 0.5 + 1.0 * 0.5 + 0.25 * 2.0 + static_cast<double>(1e-8f));
  const std::uint8_t drop_first[] = {1};  // shorter than the list: later trees stay in
  auto some = agbm_ensemble_raw(1.0f, std::nullopt, cols, 2, trees, std::span<const std::uint8_t>(drop_first));
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ((*some)[0], 1.0 - 2.0 + static_cast<double>(1e-8f));
  auto f32 = ensemble_raw_f32(1.0f, std::span<const float>(off), cols, 2, trees, std::nullopt);
  ASSERT_TRUE(f32.has_value());
  EXPECT_EQ((*f32)[0], static_cast<float>((*all)[0]));

  const std::vector<float> short_off{0.0f};
  EXPECT_EQ(agbm_ensemble_raw(1.0f, std::span<const float>(short_off), cols, 2, trees, std::nullopt).error(),
            internal_error("refit offset row escaped"));
  // Weight times leaf is about 9e76: fine in the float64 sum, but past the float32 maximum of
  // about 3.4e38. Row 0 reaches leaf 1, so the total is refused as invalid input, not as an
  // internal error.
  trees[0].weight = 3e38f;
  trees[0].tree.leaves[1] = 3e38f;
  EXPECT_EQ(agbm_ensemble_raw(0.0f, std::nullopt, cols, 2, trees, std::nullopt).error(),
            CoreError::invalid_input("AGBM raw score is not finite/representable as f32"));
}

}  // namespace
}  // namespace vostrel

#include "parallel/parallel.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// A depth-2 tree over two code columns, each row's leaf map entry, and the
// rows split into walked ones (every walk_every-th) and covered ones.
struct TwoLevelRows {
  ObliviousTree tree;
  std::vector<std::uint8_t> c0, c1, map;
  std::vector<std::uint32_t> covered;
  std::vector<std::uint64_t> walk;
  // Views of c0 and c1, so they are set after both vectors have their final size. A copy of the
  // struct would keep views into the vectors of its source; fill it and pass it by reference.
  std::span<const std::uint8_t> cols[2];
};

void fill_two_level_rows(TwoLevelRows& t, std::size_t n, std::size_t walk_every, std::vector<float> leaves) {
  t.tree.depth = 2;
  t.tree.splits = {Split{0, 3, false}, Split{1, 1, true}};
  t.tree.leaves = std::move(leaves);
  t.c0.resize(n);
  t.c1.resize(n);
  t.map.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    t.c0[r] = static_cast<std::uint8_t>(r % 7);
    t.c1[r] = static_cast<std::uint8_t>((r / 7) % 3);
    // Builds the leaf index by hand, bit 0 from the first split and bit 1 from the second. The
    // splits differ on bin 0: the first sends it right, the second left. Row 0 has codes 0 and 0
    // and gets leaf 2; row 8 has 1 and 1 and gets 3; row 15 has 1 and 2 and gets 1.
    t.map[r] = static_cast<std::uint8_t>((t.c0[r] != 0 && t.c0[r] <= 3) | ((t.c1[r] == 0 || t.c1[r] <= 1) << 1));
    if (r % walk_every == 0) {
      t.walk.push_back(r);
    } else {
      t.covered.push_back(static_cast<std::uint32_t>(r));
    }
  }
  t.cols[0] = t.c0;
  t.cols[1] = t.c1;
}

// The fused plain-mode pass over several chunks equals the update followed by
// the accumulator pass, and reports the lowest failing row at any width.
TEST(AccumulateRaw, EqualsUpdateThenAccumulatorAndReportsTheLowestRow) {
  const std::size_t n = 200000;
  TwoLevelRows t;
  fill_two_level_rows(t, n, 5, {0.1f, -0.3f, 1e-7f, 2.5f, 0, 0, 0, 0});
  const ObliviousTree& tree = t.tree;
  const auto& cols = t.cols;
  const auto& map = t.map;
  const auto& covered = t.covered;
  const auto& walk = t.walk;
  std::vector<float> raw0(n);
  std::vector<double> acc0(n);
  for (std::size_t r = 0; r < n; ++r) {
    // The 1e-9 term gives the accumulator digits that float32 cannot hold. Adding the leaf to the
    // already rounded score could then round differently from rounding the new accumulator, and
    // the exact comparison below would show it.
    acc0[r] = 0.1 * static_cast<double>(r % 13) + 1e-9 * static_cast<double>(r);
    raw0[r] = static_cast<float>(acc0[r]);
  }
  // Reference: the update rule, then the accumulator pass.
  std::vector<float> want = raw0;
  std::vector<double> want_acc = acc0;
  ASSERT_TRUE(update_raw(want, std::nullopt, cols, tree, std::nullopt).has_value());
  for (std::size_t r = 0; r < n; ++r) {
    want_acc[r] += static_cast<double>(tree.leaves[map[r]]);
    want[r] = static_cast<float>(want_acc[r]);
  }
  for (std::size_t width : {1u, 4u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    parallel::install(**pool, [&] {
      for (int path = 0; path < 3; ++path) {
        std::vector<float> raw = raw0;
        std::vector<double> acc = acc0;
        Result<void> r;
        if (path == 0) r = accumulate_raw(raw, acc, std::nullopt, cols, tree, std::span<const std::uint8_t>(map));
        if (path == 1) r = accumulate_raw(raw, acc, std::nullopt, cols, tree, std::nullopt);
        if (path == 2) r = accumulate_raw_split(raw, acc, std::nullopt, cols, tree, map, covered, walk);
        ASSERT_TRUE(r.has_value()) << path;
        EXPECT_EQ(raw, want) << width << " " << path;
        EXPECT_EQ(acc, want_acc) << width << " " << path;
      }
      std::vector<std::uint8_t> bad = map;
      // Two bad rows far apart, both past the eight leaves. The pass must stop on account of row
      // 70000, and row 69999 just before it must already hold its new value at either width.
      bad[150000] = 9;
      bad[70000] = 8;
      std::vector<float> raw = raw0;
      std::vector<double> acc = acc0;
      EXPECT_EQ(accumulate_raw(raw, acc, std::nullopt, cols, tree, std::span<const std::uint8_t>(bad)).error(),
                internal_error("update_raw precomputed leaf escaped"));
      EXPECT_EQ(raw[69999], want[69999]);  // rows before the failure were updated
      const std::span<const std::uint8_t> short_map(map.data(), n - 1);
      EXPECT_EQ(accumulate_raw(raw, acc, std::nullopt, cols, tree, short_map).error(),
                internal_error("update_raw precomputed membership row escaped"));
    });
  }
}

// With the mean buffer, every path of the fused update and the unfused
// update_raw equal one row-by-row pass of the rule (float32 step, the mean's
// step from it, the accumulator's re-rounding), rows at the exponent clamp
// included, at widths 1 and 4.
TEST(AccumulateRaw, MeanBufferFollowsTheRowRuleAtEveryWidth) {
  const std::size_t n = 150000;
  TwoLevelRows t;
  fill_two_level_rows(t, n, 4, {0.25f, -0.5f, 3e-3f, 1.5f, 0, 0, 0, 0});
  const ObliviousTree& tree = t.tree;
  const auto& cols = t.cols;
  const auto& map = t.map;
  const auto& covered = t.covered;
  std::vector<float> raw0(n);
  std::vector<double> acc0(n), mean0(n);
  for (std::size_t r = 0; r < n; ++r) {
    // Rows divisible by 11 start near 29.5 and the others near -2, moved by up to 0.96 up or down.
    // Row 22 starts at 29.72 and has leaf 3, worth 1.5, so it crosses to 31.22 and its mean
    // becomes exp(30).
    acc0[r] = (r % 11 == 0 ? 29.5 : -2.0) + 0.01 * static_cast<double>(r % 97) * (r % 2 == 0 ? 1.0 : -1.0);
    raw0[r] = static_cast<float>(acc0[r]);
    mean0[r] = std::exp(static_cast<double>(raw0[r]));
  }
  std::vector<float> want_raw = raw0, want_f32 = raw0;
  std::vector<double> want_acc = acc0, want_mean = mean0;
  for (std::size_t r = 0; r < n; ++r) {
    const float leaf = tree.leaves[map[r]];
    const float old = raw0[r], now = old + leaf;
    want_f32[r] = now;
    // The bound is inclusive and looks at both ends of the step. Old and new are the float32
    // scores, also for the fused update: whether the mean is recomputed does not depend on the
    // score rounded from the accumulator.
    if (std::fabs(old) >= 30.0f || std::fabs(now) >= 30.0f) {
      want_mean[r] = static_cast<double>(std::exp(std::fmin(std::fmax(now, -30.0f), 30.0f)));
    } else {
      want_mean[r] *= std::exp(static_cast<double>(leaf));
    }
    want_acc[r] += static_cast<double>(leaf);
    want_raw[r] = static_cast<float>(want_acc[r]);
  }
  for (std::size_t width : {1u, 4u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    parallel::install(**pool, [&] {
      for (int path = 0; path < 5; ++path) {
        std::vector<float> raw = raw0;
        std::vector<double> acc = acc0, mean = mean0;
        const std::span<double> mv(mean);
        Result<void> r;
        if (path == 0) r = accumulate_raw(raw, acc, mv, cols, tree, std::span<const std::uint8_t>(map));
        if (path == 1) r = accumulate_raw(raw, acc, mv, cols, tree, std::nullopt);
        if (path == 2) r = accumulate_raw_split(raw, acc, mv, cols, tree, map, covered, t.walk);
        if (path == 3) r = update_raw(raw, mv, cols, tree, std::span<const std::uint8_t>(map));
        if (path == 4) r = update_raw_split(raw, mv, cols, tree, map, covered, t.walk);
        ASSERT_TRUE(r.has_value()) << path;
        EXPECT_EQ(raw, path >= 3 ? want_f32 : want_raw) << width << " " << path;
        EXPECT_EQ(mean, want_mean) << width << " " << path;
        if (path < 3) {
          EXPECT_EQ(acc, want_acc) << width << " " << path;
        }
      }
      std::vector<float> raw = raw0;
      std::vector<double> acc = acc0;
      std::vector<double> short_mean(n - 5);
      EXPECT_EQ(accumulate_raw(raw, acc, std::span<double>(short_mean), cols, tree, std::nullopt).error(),
                internal_error("update_raw mu walk row escaped"));
      EXPECT_EQ(accumulate_raw_split(raw, acc, std::span<double>(short_mean), cols, tree, map, covered, {}).error(),
                internal_error("update_raw_split covered mu row escaped"));
    });
  }
}

}  // namespace
}  // namespace vostrel
