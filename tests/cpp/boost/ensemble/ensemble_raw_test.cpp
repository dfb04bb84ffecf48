// The whole-ensemble recomputation and the dropout increment against a plain
// row-by-row reference (f0, offset, then every tree in order, float64), bit
// for bit at several pool widths, on trees and bins that reach every split
// edge; the checked path for trees the block kernel refuses; and dropout fits
// over several row chunks that stay bit-identical across pool widths.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/fit_fixtures.hpp"
#include "engine/boost/ensemble/dart.hpp"
#include "engine/boost/ensemble/ensemble_raw.hpp"
#include "engine/boost/round/round_loop.hpp"
#include "parallel/parallel.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

constexpr std::size_t kCols = 5;

// cols owns the bin bytes and views holds spans into those same buffers. An in-place write to cols
// shows through views, which the range test relies on, while a copied Bins would still view the
// buffers of its source.
struct Bins {
  std::vector<std::vector<std::uint8_t>> cols;
  std::vector<std::span<const std::uint8_t>> views;
};

// Bins 0..255 with the edges (0, 1, 254, 255) over-represented.
Bins random_bins(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  Bins b;
  b.cols.assign(kCols, std::vector<std::uint8_t>(n));
  const std::uint8_t edges[] = {0, 1, 254, 255};
  for (auto& c : b.cols) {
    // One draw in four takes an edge bin and the rest are uniform over 0..255. Bin 0 matters most,
    // since leaf_of routes it by missing_left and not by the threshold.
    for (auto& v : c) v = gen() % 4 == 0 ? edges[gen() % 4] : static_cast<std::uint8_t>(gen() % 256);
  }
  b.views.assign(b.cols.begin(), b.cols.end());
  return b;
}

// Leaves of mixed magnitude and sign, so that another order of the float64
// additions would show in the low bits.
float random_leaf(std::mt19937_64& gen) {
  // The magnitude is 1.000 to 1.999 times a power of two from 2^-12 to 2^11: a draw of 500 with
  // exponent 3 gives 1.5 * 8 = 12.
  const float mag = std::ldexp(1.0f + static_cast<float>(gen() % 1000) / 1000.0f, static_cast<int>(gen() % 24) - 12);
  return gen() % 2 == 0 ? mag : -mag;
}

ObliviousTree random_tree(std::mt19937_64& gen, std::size_t depth) {
  ObliviousTree t;
  t.depth = static_cast<std::uint8_t>(depth);
  const std::uint8_t edges[] = {0, 1, 254, 255};
  for (std::size_t i = 0; i < depth; ++i) {
    // Thresholds favour the edges too: bin_le 0 sends no non-missing bin left and bin_le 255 sends
    // them all left, so a level can become a pure test for missing bins.
    const std::uint8_t le = gen() % 3 == 0 ? edges[gen() % 4] : static_cast<std::uint8_t>(gen() % 256);
    t.splits.push_back(Split{static_cast<std::uint32_t>(gen() % kCols), le, gen() % 2 == 0});
  }
  t.leaves.resize(leaf_slots(static_cast<std::uint32_t>(depth)));
  for (float& l : t.leaves) l = random_leaf(gen);
  return t;
}

// Weights run from 0.05 to about 2.05 and depths from 0 to max_depth inclusive, so constant trees
// without splits appear among the deeper ones.
std::vector<WeightedTree> random_trees(std::size_t n_trees, std::size_t max_depth, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<WeightedTree> trees;
  for (std::size_t j = 0; j < n_trees; ++j) {
    const float w = 0.05f + static_cast<float>(gen() % 1000) / 500.0f;
    trees.push_back(WeightedTree{w, random_tree(gen, gen() % (max_depth + 1))});
  }
  return trees;
}

// Level i sets bit i of the index when the row goes left, so the answers left, right, left give 1
// + 4 = 5. The leaf table is not read here, which lets the short-table test call this for rows
// whose leaf does not exist.
std::uint32_t leaf_of(const ObliviousTree& t, const Bins& b, std::size_t r) {
  std::uint32_t idx = 0;
  for (std::size_t i = 0; i < t.splits.size(); ++i) {
    const Split& s = t.splits[i];
    const std::uint8_t bin = b.cols[s.axis][r];
    // Bin 0 is the missing bin and must be tested first: 0 <= bin_le holds for every threshold, so
    // without this case missing rows would always go left.
    const bool left = bin == 0 ? s.missing_left : bin <= s.bin_le;
    if (left) idx |= 1u << i;
  }
  return idx;
}

// Both factors are widened before the product. Two 24-bit float32 significands need at most 48
// bits, so the float64 product is exact and only the additions in the callers round.
double addend(const WeightedTree& t, const Bins& b, std::size_t r) {
  return static_cast<double>(t.tree.leaves[leaf_of(t.tree, b, r)]) * static_cast<double>(t.weight);
}

// The recomputation written out row by row.
std::vector<double> reference_raw(float f0, const std::vector<float>* offsets, const Bins& b, std::size_t n,
                                  const std::vector<WeightedTree>& trees, const std::vector<std::uint8_t>* mask) {
  std::vector<double> out(n);
  for (std::size_t r = 0; r < n; ++r) {
    double v = static_cast<double>(f0);
    if (offsets) v += static_cast<double>((*offsets)[r]);
    for (std::size_t j = 0; j < trees.size(); ++j) {
      // A mask shorter than the tree list drops nothing past its end: trees without a mask entry
      // are added.
      if (mask && j < mask->size() && (*mask)[j] != 0) continue;
      // Adding one tree at a time to the running sum fixes the rounding order that the code under
      // test has to reproduce; summing the trees first and adding f0 later could differ in the low
      // bits.
      v += addend(trees[j], b, r);
    }
    out[r] = v;
  }
  return out;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  // memcmp tells 0.0 from -0.0 and accepts a NaN with the same bits, neither of which == would do.
  // Empty vectors skip it because their data() may be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// A failed ASSERT here or inside f leaves only that function and not the calling test, so a caller
// that collects results must check how many it got.
template <class F>
void at_width(std::size_t width, F&& f) {
  auto pool = parallel::build_pool(width);
  ASSERT_TRUE(pool.has_value());
  parallel::install(**pool, f);
}

// EveryThird drops trees 1, 4, 7 and so on, Shorter has entries for just the first half of the
// trees and drops those, and None passes no mask at all.
enum class MaskKind { None, EveryThird, Shorter, All };

struct RecomputeCase {
  const char* name;
  std::size_t n_rows;
  std::size_t n_trees;
  std::size_t max_depth;
  bool offsets;
  MaskKind mask;
};

void PrintTo(const RecomputeCase& c, std::ostream* os) { *os << c.name; }

class Recompute : public ::testing::TestWithParam<RecomputeCase> {};

TEST_P(Recompute, EqualsTheRowByRowSumAtEveryWidth) {
  const RecomputeCase& c = GetParam();
  const Bins b = random_bins(c.n_rows, 11 + c.n_rows);
  const std::vector<WeightedTree> trees = random_trees(c.n_trees, c.max_depth, 17 + c.n_trees);
  std::vector<float> offsets(c.n_rows);
  std::mt19937_64 gen(5);
  for (float& o : offsets) o = random_leaf(gen);
  std::vector<std::uint8_t> mask;
  if (c.mask == MaskKind::EveryThird || c.mask == MaskKind::All) {
    for (std::size_t j = 0; j < trees.size(); ++j) mask.push_back(c.mask == MaskKind::All || j % 3 == 1 ? 1 : 0);
  } else if (c.mask == MaskKind::Shorter) {
    // For 23 trees this is 11 ones: trees 0 to 10 are dropped and 11 to 22 must still be added.
    mask.assign(trees.size() / 2, 1);
  }
  const std::vector<float>* off = c.offsets ? &offsets : nullptr;
  const std::vector<std::uint8_t>* m = c.mask == MaskKind::None ? nullptr : &mask;
  const std::vector<double> want = reference_raw(0.375f, off, b, c.n_rows, trees, m);
  // The float32 entry point is held to the float64 sum rounded once at the end; accumulating in
  // float32 would round at each tree and could miss these bits.
  std::vector<float> want_f32(want.begin(), want.end());
  const std::optional<std::span<const float>> off_view =
      c.offsets ? std::optional<std::span<const float>>(offsets) : std::nullopt;
  const std::optional<std::span<const std::uint8_t>> mask_view =
      m ? std::optional<std::span<const std::uint8_t>>(mask) : std::nullopt;
  for (std::size_t width : {1u, 3u, 8u}) {
    at_width(width, [&] {
      auto wide = agbm_ensemble_raw(0.375f, off_view, ColumnViews(b.views), c.n_rows, trees, mask_view);
      ASSERT_TRUE(wide.has_value()) << to_string(wide.error());
      EXPECT_TRUE(same_bits(*wide, want)) << c.name << " width " << width;
      auto narrow = ensemble_raw_f32(0.375f, off_view, ColumnViews(b.views), c.n_rows, trees, mask_view);
      ASSERT_TRUE(narrow.has_value()) << to_string(narrow.error());
      EXPECT_TRUE(same_bits(*narrow, want_f32)) << c.name << " width " << width;
    });
  }
}

// The odd row counts leave a partial last block for any power-of-two block size above 1: 2049 is
// 2048 + 1 and 4099 is 4096 + 3. With every tree dropped the result must be f0 plus the offset,
// and with no rows an empty vector and not an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, Recompute,
    ::testing::Values(RecomputeCase{"no_trees", 3000, 0, 0, true, MaskKind::None},
                      RecomputeCase{"stumps_and_constants", 5037, 40, 1, false, MaskKind::None},
                      RecomputeCase{"deep_with_offsets", 5037, 37, 8, true, MaskKind::None},
                      RecomputeCase{"mixed_depths_masked", 6151, 50, 6, true, MaskKind::EveryThird},
                      RecomputeCase{"mask_shorter_than_trees", 4099, 23, 5, false, MaskKind::Shorter},
                      RecomputeCase{"every_tree_dropped", 2049, 9, 4, true, MaskKind::All},
                      RecomputeCase{"fewer_rows_than_a_block", 77, 13, 8, true, MaskKind::EveryThird},
                      RecomputeCase{"no_rows", 0, 5, 3, false, MaskKind::None}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DartIncrement, EqualsTheRowByRowSumAtEveryWidth) {
  const std::size_t n = 5037;
  const Bins b = random_bins(n, 3);
  std::vector<WeightedTree> trees = random_trees(30, 8, 4);
  std::mt19937_64 gen(6);
  const ObliviousTree new_tree = random_tree(gen, 6);
  std::vector<float> start(n);
  for (float& v : start) v = random_leaf(gen);
  for (float rate : {0.1f, 0.5f}) {
    const auto mask = *dart_drop_mask(rate, 9, 4, trees.size());
    std::vector<WeightedTree> work = trees;
    // Normalising comes before the reference, because the expected sum and the increment both read
    // the dropped trees' new weights from work. Each rate takes a fresh copy of trees, or the
    // scaling of the previous rate would compound.
    const float w = *dart_normalize(work, mask, true);
    std::vector<float> want(n);
    for (std::size_t r = 0; r < n; ++r) {
      double v = static_cast<double>(start[r]);
      for (std::size_t j = 0; j < work.size(); ++j) {
        // Only dropped trees are added back, so start stands for raw scores without them. The new
        // tree follows after all of these, and the sum is rounded to float32 once.
        if (mask[j] != 0) v += addend(work[j], b, r);
      }
      v += addend(WeightedTree{w, new_tree}, b, r);
      want[r] = static_cast<float>(v);
    }
    for (std::size_t width : {1u, 3u, 8u}) {
      at_width(width, [&] {
        std::vector<float> raw = start;
        auto ok = dart_incremental_raw(raw, ColumnViews(b.views), work, mask, new_tree, w);
        ASSERT_TRUE(ok.has_value()) << to_string(ok.error());
        EXPECT_TRUE(same_bits(raw, want)) << "rate " << rate << " width " << width;
      });
    }
  }
}

// A depth-4 tree whose leaf table has only 8 slots: the block kernel refuses
// it, and the checked path sums the rows that stay below leaf 8 and names the
// first row's leaf that does not.
TEST(RecomputeChecked, ShortLeafTableSumsOrNamesTheFirstEscapingLeaf) {
  const std::size_t n = 4500;
  const Bins b = random_bins(n, 21);
  std::vector<WeightedTree> trees = random_trees(6, 5, 22);
  std::mt19937_64 gen(23);
  ObliviousTree short_table = random_tree(gen, 4);
  short_table.leaves.resize(8);
  // Level 3 is bit 3 of the leaf index, worth 8. While it stays clear the index lies in 0..7, so 8
  // slots are enough although the tree has four levels.
  short_table.splits[3] = Split{2, 0, false};  // sends no row left
  trees.insert(trees.begin() + 2, WeightedTree{0.75f, short_table});
  const std::vector<double> want = reference_raw(-1.5f, nullptr, b, n, trees, nullptr);
  for (std::size_t width : {1u, 8u}) {
    at_width(width, [&] {
      auto got = agbm_ensemble_raw(-1.5f, std::nullopt, ColumnViews(b.views), n, trees, std::nullopt);
      ASSERT_TRUE(got.has_value()) << to_string(got.error());
      EXPECT_TRUE(same_bits(*got, want));
    });
  }
  // Now level 3 sends the rows with bin 200 or less on axis 2 left.
  trees[2].tree.splits[3] = Split{2, 200, false};
  std::size_t first = n;
  // Scans in row order and stops at the first leaf of 8 or more; first stays n if there is none.
  // The message must name this row's leaf at both widths, even if later rows escape with other
  // indices.
  for (std::size_t r = 0; r < n && first == n; ++r) {
    if (leaf_of(trees[2].tree, b, r) >= 8) first = r;
  }
  ASSERT_LT(first, n);
  const std::string text =
      "internal bug: tree scorer: leaf index " + std::to_string(leaf_of(trees[2].tree, b, first)) + " escaped 0..8";
  for (std::size_t width : {1u, 8u}) {
    at_width(width, [&] {
      auto got = agbm_ensemble_raw(-1.5f, std::nullopt, ColumnViews(b.views), n, trees, std::nullopt);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(to_string(got.error()), text);
    });
  }
}

TEST(RecomputeChecked, OffsetsShorterThanTheRowsAreAnInternalError) {
  const Bins b = random_bins(3000, 31);
  const std::vector<WeightedTree> trees = random_trees(4, 3, 32);
  const std::vector<float> offsets(2999, 0.5f);
  auto got = agbm_ensemble_raw(0.0f, std::span<const float>(offsets), ColumnViews(b.views), 3000, trees, std::nullopt);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(to_string(got.error()), "internal bug: refit offset row escaped");
}

// One row beyond float32 in the last chunk fails the whole recomputation,
// whatever the width; the same for the dropout increment.
TEST(RecomputeRange, ARowBeyondFloat32FailsAtEveryWidth) {
  const std::size_t n = 6001;
  Bins b = random_bins(n, 41);
  std::vector<WeightedTree> trees = random_trees(5, 4, 42);
  ObliviousTree spike;
  spike.depth = 1;
  // Of the bins written below, 7 goes left to leaf 1 and 200 goes right to leaf 0. Leaf 1 fits in
  // float32, but with weight 2 it adds 6.0e38, beyond the float32 maximum of about 3.4e38 and
  // still finite in float64.
  spike.splits = {Split{0, 7, false}};
  spike.leaves = std::vector<float>(8, 0.0f);
  spike.leaves[1] = 3.0e38f;
  // Row 5998 alone reaches the large leaf. Writing into cols is enough, as the views share its
  // storage.
  for (std::size_t r = 0; r < n; ++r) b.cols[0][r] = r == n - 3 ? 7 : 200;
  trees.push_back(WeightedTree{2.0f, spike});
  for (std::size_t width : {1u, 8u}) {
    at_width(width, [&] {
      auto got = ensemble_raw_f32(0.0f, std::nullopt, ColumnViews(b.views), n, trees, std::nullopt);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(to_string(got.error()), "invalid input: AGBM raw score is not finite/representable as f32");
      std::vector<float> raw(n, 0.0f);
      // With an all-zero mask no dropped tree is added back, so the spike, passed as the new tree
      // and left out of before, is what pushes the row out of range.
      const std::vector<std::uint8_t> none(trees.size() - 1, 0);
      const std::vector<WeightedTree> before(trees.begin(), trees.end() - 1);
      auto inc = dart_incremental_raw(raw, ColumnViews(b.views), before, none, spike, 2.0f);
      ASSERT_FALSE(inc.has_value());
      EXPECT_EQ(to_string(inc.error()), "invalid input: DART incremental raw is not finite/representable as f32");
    });
  }
}

struct DartFitCase {
  const char* name;
  float rate;
  float decay;
  bool mvs;
  SingleOutputLoss loss;
};

void PrintTo(const DartFitCase& c, std::ostream* os) { *os << c.name; }

class DartFitWidths : public ::testing::TestWithParam<DartFitCase> {};

// Fits over several row chunks: trees and raw scores identical at widths 1, 3
// and 8, and the final raw scores are the row-by-row sum of the fitted trees.
TEST_P(DartFitWidths, IdenticalAtEveryWidthAndEqualToTheRowByRowSum) {
  const DartFitCase& c = GetParam();
  static const test::Data d = test::make_data(7000, 4, 4242);
  BoostConfig config;
  config.n_trees = 20;
  config.learning_rate = 0.3f;
  config.learning_rate_decay = c.decay;
  if (c.mvs) config.mvs = MvsConfig{0.5f, 1};
  config.pipeline.dart = DartConfig{c.rate, true};
  const FitInputs in = test::inputs_for(c.loss, 7);
  const std::vector<float>& y = c.loss == SingleOutputLoss::Poisson ? d.yp : d.y;
  std::vector<BoosterResult> runs;
  for (std::size_t width : {1u, 3u, 8u}) {
    at_width(width, [&] {
      auto fit = run_booster(config, d.design, y, in);
      ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
      runs.push_back(std::move(*fit));
    });
  }
  // A failed fit leaves only the lambda, so this count must stop the test before runs[0] is read.
  ASSERT_EQ(runs.size(), 3u);
  for (std::size_t k = 1; k < runs.size(); ++k) {
    EXPECT_EQ(runs[k].trees, runs[0].trees);
    EXPECT_TRUE(same_bits(runs[k].raw, runs[0].raw));
  }
  Bins b;
  b.cols = d.design.columns;
  b.views.assign(b.cols.begin(), b.cols.end());
  // The sum uses the final tree weights, so equality means the returned raw scores carry no
  // rounding left over from the rounds in between.
  const std::vector<double> want = reference_raw(runs[0].f0, nullptr, b, y.size(), runs[0].trees, nullptr);
  EXPECT_TRUE(same_bits(runs[0].raw, std::vector<float>(want.begin(), want.end())));
  bool rescaled = false;
  // With every weight at 1 the checks above could pass without dropout having rescaled a single
  // tree.
  for (const WeightedTree& t : runs[0].trees) rescaled = rescaled || t.weight != 1.0f;
  EXPECT_TRUE(rescaled);
}

INSTANTIATE_TEST_SUITE_P(Cases, DartFitWidths,
                         ::testing::Values(DartFitCase{"squared_rate_0_1", 0.1f, 0.0f, false,
                                                       SingleOutputLoss::SquaredError},
                                           DartFitCase{"squared_rate_0_5_decay_mvs", 0.5f, 0.05f, true,
                                                       SingleOutputLoss::SquaredError},
                                           DartFitCase{"poisson_rate_0_3_mvs", 0.3f, 0.0f, true,
                                                       SingleOutputLoss::Poisson}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel
