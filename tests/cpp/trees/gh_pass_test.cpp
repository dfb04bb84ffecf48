/*
 * Compares histogram passes that sum only gradients and hessians with the full passes, which also
 * fill counts and weight sums. The first suite compares the cells directly, the second feeds both
 * passes one faulty row and expects the same error text, and the third grows whole trees with the
 * cheaper passes switched on and off. Each suite repeats the cheaper pass at all the pool widths
 * in kWidths, so a result that depends on scheduling fails as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/hist/fold.hpp"
#include "engine/hist/histogram.hpp"
#include "engine/split/grow.hpp"
#include "fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using namespace testing_trees;

// Compares representations, not values: 0.0 and -0.0 differ here though == calls them equal. The
// size test comes first so memcmp never reads past the shorter vector.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct GhCase {
  std::size_t n_rows;
  std::uint64_t n_leaves;
  std::size_t n_axes;
  std::size_t every;  // the list takes every row but those with r % every == 1 (0: all)
};

class GhHistograms : public ::testing::TestWithParam<GhCase> {};

// Every g and h cell must be the full pass's, bit for bit, at every width
// (random float sums, so any other order would show); counts and weight sums
// stay zero.
// A second pass sharing the first's grouping keeps its own sums.
TEST_P(GhHistograms, SumsAreTheFullPassSums) {
  const GhCase c = GetParam();
  std::vector<std::uint16_t> bins;
  // Widths cycle through 255, 3 and 64 bins, so the axes of one pass differ in width and the
  // narrow ones leave cells unused up to the level's bin count.
  for (std::size_t a = 0; a < c.n_axes; ++a) bins.push_back(a % 3 == 0 ? 255 : (a % 3 == 1 ? 3 : 64));
  const Design d = random_design(c.n_rows, bins, 21);
  auto spread = [](std::vector<float> v) {
    // Scales row r by 2^((r * 37) % 61 - 30), a factor between 2^-30 and 2^30: row 0 gets 2^-30
    // and row 1 gets 2^7. Neighbouring rows then differ widely in magnitude, so float64 sums round
    // and a changed order of addition shows in the bits.
    for (std::size_t r = 0; r < v.size(); ++r) v[r] = std::ldexp(v[r], static_cast<int>((r * 37) % 61) - 30);
    return v;
  };
  const auto g = spread(uniform(d.n_rows, 4, -1, 1)), h = spread(uniform(d.n_rows, 5, 0, 1));
  std::vector<std::uint8_t> leaf(d.n_rows);
  // A multiplicative hash scatters the leaves instead of cycling through them. For row 1 and 8
  // leaves, 2654435761 >> 7 is 20737779, and modulo 8 that is leaf 3.
  for (std::size_t r = 0; r < leaf.size(); ++r)
    leaf[r] = static_cast<std::uint8_t>((r * 2654435761u >> 7) % c.n_leaves);
  std::vector<std::uint32_t> rows;
  // With every = 3, rows 1, 4, 7 and so on are left out, which makes the list sparse while it
  // stays ascending.
  for (std::uint32_t r = 0; r < d.n_rows; ++r)
    if (c.every == 0 || r % c.every != 1) rows.push_back(r);
  std::vector<std::uint32_t> axes, later;
  // Axes 3, 7, 11 and so on go to the second pass. Seven axes split into {0, 1, 2, 4, 5, 6} and
  // {3}; three axes leave the second set empty, which the loop below skips.
  for (std::size_t a = 0; a < c.n_axes; ++a) (a % 4 == 3 ? later : axes).push_back(static_cast<std::uint32_t>(a));
  const HistRows in{g, h, {}, rows, leaf, c.n_leaves, true};
  for (std::size_t width : kWidths) {
    // One share serves both axis sets at this width, which fits because their rows and leaf map
    // are the same. The reference pass gets no share, so a wrong grouping cannot spoil both sides
    // of the comparison alike.
    hist_fold::ScanShare share;
    for (const std::vector<std::uint32_t>* ax : {&axes, &later}) {
      if (ax->empty()) continue;
      auto want = in_pool(width, [&] { return assemble_histograms(d.view(), in, *ax); });
      auto got = in_pool(width, [&] { return assemble_gh_histograms(d.view(), in, *ax, &share); });
      ASSERT_TRUE(want.has_value());
      ASSERT_TRUE(got.has_value()) << to_string(got.error());
      EXPECT_TRUE(same_bits(got->g, want->g) && same_bits(got->h, want->h))
          << "rows " << rows.size() << " leaves " << c.n_leaves << " axes " << ax->size() << " width " << width;
      // The unused vectors must still have the full record's length, filled with zeros, not be
      // left empty.
      EXPECT_EQ(got->count, std::vector<std::uint32_t>(want->count.size(), 0));
      EXPECT_EQ(got->wsum, std::vector<double>(want->wsum.size(), 0.0));
      EXPECT_EQ(got->n_leaves, want->n_leaves);
      EXPECT_EQ(got->n_axes, want->n_axes);
      EXPECT_EQ(got->n_bins, want->n_bins);
      // A design whose codes were checked once gives the same cells without
      // checking each code.
      HistDesign checked = d.view();
      // The flag set next is a promise about the codes, so it may be raised only after this check
      // has passed.
      ASSERT_TRUE(codes_below_bins(checked));
      checked.codes_checked = true;
      auto full = in_pool(width, [&] { return assemble_histograms(checked, in, *ax, &share); });
      auto gh = in_pool(width, [&] { return assemble_gh_histograms(checked, in, *ax, &share); });
      ASSERT_TRUE(full.has_value() && gh.has_value());
      EXPECT_TRUE(same_bits(full->g, want->g) && same_bits(full->h, want->h) && full->count == want->count &&
                  same_bits(full->wsum, want->wsum));
      EXPECT_TRUE(same_bits(gh->g, want->g) && same_bits(gh->h, want->h));
    }
  }
}

// The first shape has no rows at all and must still give a record of the full pass's dimensions.
// The others vary list length, leaf count from 1 to 64, and dense against sparse lists.
INSTANTIATE_TEST_SUITE_P(Shapes, GhHistograms,
                         ::testing::Values(GhCase{0, 1, 3, 0}, GhCase{1000, 1, 5, 0}, GhCase{20000, 8, 7, 3},
                                           GhCase{90000, 1, 9, 0}, GhCase{90000, 2, 6, 3},
                                           GhCase{90000, 32, 11, 0}, GhCase{70000, 64, 4, 5}));

// One fault planted in an otherwise valid input, with the error text both passes must give.
struct GhFault {
  std::size_t n_rows;
  std::uint64_t n_leaves;
  std::uint32_t row;  // the faulty row, or a row appended past the map
  std::uint8_t leaf;
  std::uint8_t code;
  const char* text;
};

class GhHistogramFaults : public ::testing::TestWithParam<GhFault> {};

// The faults of a full pass fail this one with the same texts, in short and
// chunked lists, at every width.
TEST_P(GhHistogramFaults, ReportTheFullPassTexts) {
  const GhFault f = GetParam();
  // Axis 1 takes the faulty code. It has 17 bins, so codes 0 to 16 are valid and 17 is the first
  // one out of range.
  Design d = random_design(f.n_rows, {255, 17, 255}, 3);
  std::vector<std::uint8_t> leaf(d.n_rows);
  for (std::size_t r = 0; r < leaf.size(); ++r) leaf[r] = static_cast<std::uint8_t>(r % f.n_leaves);
  std::vector<std::uint32_t> rows = iota_rows(d.n_rows);
  if (f.row < d.n_rows) {
    leaf[f.row] = f.leaf;
    // The view sees this write because its spans point into the same column storage; replacing or
    // copying the column would need new spans.
    d.cols[1][f.row] = f.code;
  } else {
    // A row at or past n_rows has no leaf or code to overwrite, so the list itself names it: row
    // 25 in a design of 20 rows.
    rows.push_back(f.row);
  }
  const auto g = uniform(d.n_rows, 1, 0.5f, 1), h = uniform(d.n_rows, 2, 0.5f, 1);
  const std::vector<std::uint32_t> axes{0, 1, 2};
  const HistRows in{g, h, {}, rows, leaf, f.n_leaves, true};
  auto want = assemble_histograms(d.view(), in, axes);
  ASSERT_FALSE(want.has_value());
  // The full pass is held to the literal text first, so the comparison below cannot succeed on a
  // wording that both passes got wrong.
  ASSERT_EQ(to_string(want.error()), f.text);
  // A code past its axis's bins keeps the design's passes checking.
  EXPECT_EQ(codes_below_bins(d.view()), f.row >= d.n_rows || f.code < d.n_bins[1]);
  for (std::size_t width : kWidths) {
    auto got = in_pool(width, [&] { return assemble_gh_histograms(d.view(), in, axes); });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(to_string(got.error()), f.text) << "width " << width;
  }
}

// Each case breaks one bound and keeps the other fields valid: leaf 100 of 128 is allowed, so only
// code 255 can fail there. Leaf ids equal to the leaf count, 1 of 1 and 2 of 2, test the edge
// itself.
INSTANTIATE_TEST_SUITE_P(Texts, GhHistogramFaults,
                         ::testing::Values(GhFault{20, 1, 12, 0, 17, "internal bug: bin id out of histogram range"},
                                           GhFault{20, 1, 12, 1, 2, "internal bug: leaf id out of histogram range"},
                                           GhFault{20, 2, 12, 2, 1, "internal bug: leaf id out of histogram range"},
                                           GhFault{20, 1, 25, 0, 0, "internal bug: row out of leaf map"},
                                           GhFault{40000, 8, 39000, 1, 200, "internal bug: bin id out of histogram range"},
                                           GhFault{40000, 8, 39000, 9, 1, "internal bug: leaf id out of histogram range"},
                                           GhFault{40000, 128, 39000, 100, 255,
                                                   "internal bug: bin id out of histogram range"}));

// Settings of one growth. A floor left at zero is off, and the name becomes the test's suffix.
struct GhGrowCase {
  const char* name;
  bool subtraction;
  std::uint8_t depth;
  std::uint8_t order;
  std::uint32_t min_data_in_leaf = 0;
  float min_sum_hessian_in_leaf = 0.0f;
  float min_weight_sum_in_leaf = 0.0f;
  bool weighted = false;
};

class GhOnlyLevels : public ::testing::TestWithParam<GhGrowCase> {};

// A growth whose level passes sum only g and h grows the tree, leaf map and
// first gain of the full passes, at every width, with and without sibling
// subtraction (whose parent records then hold no counts); with any
// credibility floor, which reads a side's count or weight sum, it keeps the
// full passes. Each floor here changes the tree it bounds.
TEST_P(GhOnlyLevels, GrowTheTreesOfTheFullPasses) {
  const GhGrowCase c = GetParam();
  Problem pr;
  pr.d = random_design(50000, {30, 255, 4, 2, 64, 17, 9, 255}, 8);
  // Axis 6 maps to raw feature 1, as axis 1 does, so the eight axes come from seven raw features
  // and the interaction order has a shared feature to deal with.
  pr.raw = {FeatureId{0}, FeatureId{1}, FeatureId{2}, FeatureId{3},
            FeatureId{4}, FeatureId{5}, FeatureId{1}, FeatureId{6}};
  const Design& d = pr.d;
  const auto noise = uniform(d.n_rows, 9, -1, 1);
  pr.g.resize(d.n_rows);
  // Plants an interaction for the splits to find: axis 1 sets the sign and axis 4 the size. Codes
  // 150 and 10 add 2.0 to the noise, 150 and 40 add 0.5, and 50 and 10 subtract 2.0. Axis 7 adds a
  // weaker effect of 0.7 on codes divisible by 7.
  for (std::size_t r = 0; r < d.n_rows; ++r)
    pr.g[r] = noise[r] + (d.cols[1][r] > 100 ? 1.0f : -1.0f) * (d.cols[4][r] < 20 ? 2.0f : 0.5f) +
              (d.cols[7][r] % 7 == 0 ? 0.7f : 0.0f);
  pr.h = uniform(d.n_rows, 10, 0.5f, 1.5f);
  pr.w = uniform(d.n_rows, 11, 0.2f, 3.0f);
  // Every fourth row stays out of the sample, leaving 37500 of 50000, so the leaf maps compared
  // later also cover rows the growth was not given.
  for (std::uint32_t r = 0; r < d.n_rows; ++r)
    if (r % 4 != 0) pr.rows.push_back(r);
  pr.axes = {0, 1, 2, 3, 4, 5, 6, 7};
  GrowParams gp;
  gp.sibling_subtraction = c.subtraction;
  gp.max_depth = c.depth;
  gp.max_interaction_order = c.order;
  // Must agree with the weights argument passed to grow_tree below: both follow c.weighted.
  gp.unit_weights = !c.weighted;
  // The two switches are independent: the first picks the kind of level pass, the second applies
  // the case's floors. All other settings stay the same, so a difference between trees comes from
  // these alone.
  auto grow = [&](bool gh_only, bool floors) {
    GrowParams p = gp;
    p.gh_only_levels = gh_only;
    if (floors) {
      p.credibility.min_data_in_leaf = c.min_data_in_leaf;
      p.credibility.min_sum_hessian_in_leaf = c.min_sum_hessian_in_leaf;
      p.credibility.min_weight_sum_in_leaf = c.min_weight_sum_in_leaf;
    }
    return grow_tree(d.view(), pr.raw, pr.g, pr.h, pr.rows, pr.axes, p, {},
                     c.weighted ? std::optional<std::span<const float>>(pr.w) : std::nullopt);
  };
  auto want = in_pool(1, [&] { return grow(false, true); });
  // The outer result carries an error, the inner optional is empty when no tree was grown; both
  // must hold before the tree is read.
  ASSERT_TRUE(want.has_value() && want->has_value());
  // Reaching the full depth shows that no level was cut short, so the comparison covers all of
  // them.
  EXPECT_EQ((*want)->tree.depth, c.depth);
  const bool floored = c.min_data_in_leaf > 0 || c.min_sum_hessian_in_leaf > 0.0f || c.min_weight_sum_in_leaf > 0.0f;
  if (floored) {
    // Grows once more without the floor. If the tree came out the same, the floor would have had
    // no effect and the case would prove nothing about it.
    auto free = in_pool(1, [&] { return grow(false, false); });
    ASSERT_TRUE(free.has_value() && free->has_value());
    EXPECT_NE((*free)->tree, (*want)->tree) << "the floor bounds no split here";
  }
  for (std::size_t width : kWidths) {
    auto got = in_pool(width, [&] { return grow(true, true); });
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->tree, (*want)->tree) << "width " << width;
    EXPECT_EQ((*got)->leaf_of_row, (*want)->leaf_of_row);
    // Compares the gain's bytes, so even a difference in the last bit fails.
    EXPECT_EQ(std::memcmp(&(*got)->first_split_gain, &(*want)->first_split_gain, sizeof(double)), 0);
  }
}

// Order 8 exceeds the seven raw features, so that case has no effective interaction limit, while
// order 3 does restrict the depth 6 trees. The weight floor runs both with unit weights and with
// real ones.
INSTANTIATE_TEST_SUITE_P(
    Settings, GhOnlyLevels,
    ::testing::Values(GhGrowCase{.name = "sub_d6_order3", .subtraction = true, .depth = 6, .order = 3},
                      GhGrowCase{.name = "nosub_d6_order3", .subtraction = false, .depth = 6, .order = 3},
                      GhGrowCase{.name = "sub_d8_order8", .subtraction = true, .depth = 8, .order = 8},
                      GhGrowCase{.name = "floor_d6_order3", .subtraction = true, .depth = 6, .order = 3,
                                 .min_data_in_leaf = 20},
                      GhGrowCase{.name = "hessian_floor_d6_order3", .subtraction = true, .depth = 6, .order = 3,
                                 .min_sum_hessian_in_leaf = 20.0f},
                      GhGrowCase{.name = "weight_floor_d6_order3", .subtraction = true, .depth = 6, .order = 3,
                                 .min_weight_sum_in_leaf = 20.0f},
                      GhGrowCase{.name = "weighted_weight_floor_d6_order3", .subtraction = true, .depth = 6,
                                 .order = 3, .min_weight_sum_in_leaf = 20.0f, .weighted = true}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace VOSTREL_TEST_SCOPE
}  // namespace vostrel
