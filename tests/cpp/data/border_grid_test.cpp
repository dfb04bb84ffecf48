#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "data/grid/border_grid.hpp"
#include "util/float_key.hpp"
#include "grid_test_util.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using namespace testing_grid;

Result<BorderGrid> build(const std::vector<float>& v, std::optional<std::vector<float>> w = std::nullopt,
                         BinningConfig cfg = binning(), std::uint64_t seed = 0, std::uint32_t f = 0) {
  std::optional<std::span<const float>> ws;
  if (w) ws = std::span<const float>(*w);
  return build_border_grid(v, ws, cfg, seed, f);
}

std::vector<BinPair> unit_pairs(const std::vector<float>& v) {
  std::vector<BinPair> out;
  for (float x : v) out.push_back({x, 1.0f});
  return out;
}

TEST(BorderGrid, SmallColumnMidpointsAndBinRule) {
  auto g = build({1, 2, 3});
  ASSERT_TRUE(g) << error_text(g);
  EXPECT_EQ(g->borders, (std::vector<float>{1.5f, 2.5f}));
  EXPECT_EQ(g->n_bins, 4);
  EXPECT_EQ(g->missing_bin, 0);
  struct Case {
    float x;
    std::uint8_t code;
  };
  for (const Case c : {Case{2.5f, 2}, Case{2.6f, 3}, Case{kNaN, 0}, Case{-kInf, 1}, Case{kInf, 3}, Case{1.5f, 1},
                       Case{-0.0f, 1}}) {
    auto code = bin_of(c.x, *g);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.code) << c.x;
  }
}

TEST(BorderGrid, WeightChecks) {
  const std::string bad =
      "invalid input: sample weights must be finite, nonnegative, and have positive total mass";
  struct Case {
    std::vector<float> values;
    std::vector<float> weights;
    std::string expected;
  };
  const Case cases[] = {
      {{1, 2}, {-0.0f, 1.0f}, "ok"},
      {{1, 2}, {-1e-45f, 1.0f}, bad},
      {{}, {}, bad},
      {{1, 2}, {0.0f, 0.0f}, bad},
      {{1, 2}, {kNaN, 1.0f}, bad},
      {{1, 2}, {kInf, 1.0f}, bad},
      {{1, 2, 3}, {1.0f, 1.0f}, "shape mismatch: weight len 2 != column len 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(build(c.values, c.weights)), c.expected);
}

TEST(BorderGrid, NoBordersWithoutPositiveFiniteMass) {
  const std::vector<std::vector<float>> weightings = {{}, {1, 1, 1, 1}, {0, 2, 0, 3}};
  for (const auto& w : weightings) {
    // Only non-finite values, or positive weight only on non-finite rows.
    const std::vector<float> v = w.size() == 4 && w[0] == 0 ? std::vector<float>{1, kNaN, 2, kInf}
                                                            : std::vector<float>{kNaN, kInf, -kInf, kNaN};
    auto g = build(v, w.empty() ? std::nullopt : std::optional(w));
    ASSERT_TRUE(g) << error_text(g);
    EXPECT_TRUE(g->borders.empty());
    EXPECT_EQ(g->n_bins, 2);
  }
  auto one = build({4, 4, 4, -0.0f == 0.0f ? 4.0f : 0.0f});
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->borders.empty());
  // -0 and +0 are one value.
  auto zeros = build({0.0f, -0.0f, 0.0f});
  ASSERT_TRUE(zeros);
  EXPECT_TRUE(zeros->borders.empty());
  EXPECT_EQ(*bin_of(5.0f, *zeros), 1);
}

TEST(BorderGrid, NeighbouringFloatsGetTheLowerValueAsBorder) {
  const float a = std::bit_cast<float>(0x3F800001u);  // 1.0000001
  const float b = std::nextafter(a, 2.0f);            // 1.0000002
  auto g = build({b, 0.5f, a, a});
  ASSERT_TRUE(g);
  ASSERT_EQ(g->borders.size(), 2u);
  EXPECT_EQ(g->borders[1], a);
  EXPECT_EQ(to_string(CoreError::invalid_input(str_cat(g->borders[1]))), "invalid input: 1.0000001");
  EXPECT_NE(*bin_of(a, *g), *bin_of(b, *g));
  EXPECT_EQ(midpoint_border(a, b), a);
  EXPECT_EQ(midpoint_border(1.0f, 2.0f), 1.5f);
}

TEST(BorderGrid, SubsamplePathGivesExactlyMaxBinMinusOneBordersDeterministically) {
  std::vector<float> v(1000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 7919) % 1000) * 0.25f;
  const auto cfg = binning(32, 100);
  auto g0 = build(v, std::nullopt, cfg, 11, 3);
  ASSERT_TRUE(g0);
  EXPECT_EQ(g0->borders.size(), 31u);
  expect_grid_invariants(*g0, 32);
  for (int rep = 0; rep < 2; ++rep) {
    auto g = build(v, std::nullopt, cfg, 11, 3);
    ASSERT_TRUE(g);
    EXPECT_EQ(bits_of(g->borders), bits_of(g0->borders));
  }
  EXPECT_NE(binning_subsample_positions(v.size(), 100, 11, 3), binning_subsample_positions(v.size(), 100, 11, 4));
  EXPECT_NE(binning_subsample_positions(v.size(), 100, 11, 3), binning_subsample_positions(v.size(), 100, 12, 3));
}

TEST(BorderGrid, FillUpReachesMaxBinWithHeavyTies) {
  // Half of the mass sits on one value: the quantile borders collapse and the
  // fill-up pass splits the heaviest bins until max_bin - 1 borders exist.
  std::vector<float> v;
  for (int i = 0; i < 5000; ++i) v.push_back(0.0f);
  for (int i = 0; i < 5000; ++i) v.push_back(static_cast<float>(i % 300) + 1.0f);
  for (std::uint8_t max_bin : {16, 64, 254}) {
    auto g = build(v, std::nullopt, binning(max_bin));
    ASSERT_TRUE(g);
    expect_grid_invariants(*g, max_bin);
    EXPECT_EQ(g->borders.size(), std::size_t{max_bin} - 1);
  }
}

TEST(BorderGrid, MinDataInBinThinsWithoutFillUp) {
  std::vector<float> v;
  for (int i = 1; i <= 10; ++i) v.push_back(static_cast<float>(i));
  std::vector<float> borders;
  for (int i = 1; i < 10; ++i) borders.push_back(static_cast<float>(i) + 0.5f);
  auto pairs = unit_pairs(v);
  enforce_min_bin_rows(pairs, borders, 3);
  // 9.5 closes a run of 3 but leaves 1 row above it.
  EXPECT_EQ(borders, (std::vector<float>{3.5f, 6.5f}));

  // Through the builder: few distinct values, midpoints thinned, nothing refilled.
  std::vector<float> col = {1, 1, 1, 1, 2, 3, 3, 3, 3, 3};
  auto g = build(col, std::nullopt, binning(254, 200000, 4));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->borders, (std::vector<float>{1.5f}));  // 2.5 would leave a bin of 1 row
  // Row counts, not weight: a heavy single row does not satisfy the minimum.
  std::vector<float> w = {1, 1, 1, 1, 100, 1, 1, 1, 1, 1};
  auto gw = build(col, w, binning(254, 200000, 4));
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->borders, (std::vector<float>{1.5f}));
}

TEST(BorderGrid, SplitHeaviestPrefersTheRightChangeAtEqualDistance) {
  auto pairs = unit_pairs({1, 1, 2, 2, 3, 3});
  std::vector<float> borders;
  split_heaviest_bins(pairs, borders, 2);
  EXPECT_EQ(borders, (std::vector<float>{2.5f}));
  // Earliest interval wins on equal weight.
  auto p2 = unit_pairs({1, 2, 3, 4});
  std::vector<float> b2 = {2.5f};
  split_heaviest_bins(p2, b2, 3);
  EXPECT_EQ(b2, (std::vector<float>{1.5f, 2.5f}));
  // Nothing when full or too few pairs.
  std::vector<float> b3 = {1.5f};
  split_heaviest_bins(unit_pairs({1, 2, 3}), b3, 2);
  EXPECT_EQ(b3, (std::vector<float>{1.5f}));
  std::vector<float> b4;
  split_heaviest_bins(unit_pairs({1}), b4, 254);
  EXPECT_TRUE(b4.empty());
}

TEST(BorderGrid, QuantileBordersExactHitTakesTheMidpoint) {
  auto q = weighted_quantile_borders(unit_pairs({1, 2, 3, 4}), 2);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (std::vector<float>{2.5f}));
  auto q2 = weighted_quantile_borders(unit_pairs({1, 2, 2, 4}), 2);
  ASSERT_TRUE(q2);
  EXPECT_EQ(*q2, (std::vector<float>{2.0f}));  // equal neighbours give that value
  std::vector<BinPair> zero = {{1.0f, 0.0f}, {2.0f, 0.0f}};
  EXPECT_EQ(error_text(weighted_quantile_borders(zero, 4)),
            "invalid input: non-positive total weight in binning subsample");
  EXPECT_EQ(error_text(weighted_quantile_borders({}, 4)),
            "invalid input: non-positive total weight in binning subsample");
}

// The sorted pairs must be exactly those of a plain sort by (value, weight) in
// total order, bit for bit: signed zeros, ties on value with different weights,
// runs of equal pairs, non-finite values left out, short columns and long
// (bucketed) ones, the longest with its buckets sorted as tasks on a pool.
TEST(BorderGrid, SortedPairsMatchTotalOrderSortBitForBit) {
  auto key = [](const BinPair& p) {
    return (static_cast<std::uint64_t>(total_key(p.value)) << 32) | total_key(p.weight);
  };
  std::uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  };
  const float pool[] = {-0.0f, 0.0f, 1.0f, -1.0f, 1e-30f, -3.5e20f, kNaN, kInf};
  for (const std::size_t n :
       {std::size_t{1}, std::size_t{33}, std::size_t{1000}, std::size_t{70000}, std::size_t{300000}}) {
    for (const bool weighted : {false, true}) {
      std::vector<float> values, weights;
      std::vector<BinPair> want;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t r = next();
        // Half from a small pool (many ties), half spread over the whole range.
        const float v = r % 2 ? pool[r % 8] : std::ldexp(static_cast<float>(r % 1000) - 500.0f, int(r % 60) - 30);
        const float w = weighted ? static_cast<float>(next() % 4) * 0.5f : 1.0f;
        values.push_back(v);
        weights.push_back(w);
        if (std::isfinite(v)) want.push_back({v, w});
      }
      std::sort(want.begin(), want.end(), [&](const BinPair& a, const BinPair& b) { return key(a) < key(b); });
      std::optional<std::span<const float>> ws;
      if (weighted) ws = std::span<const float>(weights);
      auto got = on_pool(4, [&] { return sorted_bin_pairs(values, ws); });
      ASSERT_TRUE(got) << error_text(got);
      ASSERT_EQ(got->size(), want.size()) << "n " << n;
      for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(key((*got)[i]), key(want[i])) << "n " << n << " weighted " << weighted << " at " << i;
    }
  }
  const std::vector<float> values(5000, 2.0f), zero(5000, 0.0f);
  auto none = sorted_bin_pairs(values, std::span<const float>(zero));
  ASSERT_TRUE(none) << error_text(none);
  EXPECT_TRUE(none->empty());
}

TEST(BorderGrid, SortDedupKeepsNegativeZero) {
  std::vector<float> b = {1.0f, 0.0f, -0.0f, 1.0f, -2.0f};
  sort_dedup_borders(b);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], -2.0f);
  EXPECT_TRUE(std::signbit(b[1]) && b[1] == 0.0f);
  EXPECT_EQ(b[2], 1.0f);
  // A column whose quantile borders hit a zero run: no grid may hold both zeros.
  std::vector<float> v;
  for (int i = 0; i < 300; ++i) v.push_back(static_cast<float>(i - 150));
  for (int i = 0; i < 2000; ++i) v.push_back(i % 2 ? 0.0f : -0.0f);
  auto g = build(v, std::nullopt, binning(8));
  ASSERT_TRUE(g);
  expect_grid_invariants(*g, 8);
  EXPECT_EQ(std::count_if(g->borders.begin(), g->borders.end(), [](float x) { return x == 0.0f; }), 1);
}

TEST(BorderGrid, BinColumnMatchesBinOfOnEveryGridSize) {
  const auto col = make_column(5000, 3, 0.05, 0);
  std::vector<float> probe = col;
  probe.insert(probe.end(), {kInf, -kInf, kNaN, -0.0f, 0.0f});
  for (std::uint8_t max_bin : {2, 3, 4, 5, 17, 128, 254}) {
    auto g = build(col, std::nullopt, binning(max_bin));
    ASSERT_TRUE(g);
    expect_grid_invariants(*g, max_bin);
    probe.insert(probe.end(), g->borders.begin(), g->borders.end());
    auto codes = bin_column(probe, *g);
    ASSERT_TRUE(codes);
    for (std::size_t i = 0; i < probe.size(); ++i) {
      const float x = probe[i];
      const auto want = std::isnan(x) ? 0 : 1 + std::count_if(g->borders.begin(), g->borders.end(),
                                                              [&](float b) { return b < x; });
      ASSERT_EQ((*codes)[i], want) << i;
      ASSERT_EQ(*bin_of(x, *g), want);
    }
  }
}

TEST(BorderGrid, LargeColumnsBinExactlyLikeBinOf) {
  // Large columns take a bucketed search; it must agree with the bin rule on
  // every class of value, borders themselves and signed zeros included.
  std::vector<float> probe = make_column(300000, 21, 0.05, 0);
  const std::vector<float> specials = {kInf, -kInf, kNaN, -0.0f, 0.0f, 1e-45f, -1e-45f, 1e-38f, -3e38f, 3e38f};
  for (std::size_t i = 0; i < specials.size(); ++i) probe[i * 7] = specials[i];
  const std::vector<std::vector<float>> grids = {
      {0.5f},
      {-0.0f, 1.0f},
      {-1e-45f, 0.0f, 1e-45f},
      {-3e38f, -1.0f, -0.0f, 2.0f, 3e38f},
  };
  std::vector<BorderGrid> all;
  for (const auto& b : grids) all.push_back(BorderGrid{b, static_cast<std::uint16_t>(b.size() + 2), 0});
  for (std::uint8_t max_bin : {4, 32, 254}) {
    auto g = build(probe, std::nullopt, binning(max_bin));
    ASSERT_TRUE(g);
    all.push_back(*g);
  }
  BorderGrid dense;  // 254 borders packed into a narrow range
  for (int i = 0; i < 254; ++i) dense.borders.push_back(static_cast<float>(i) * 0.001f);
  dense.n_bins = 256;
  all.push_back(dense);
  for (const auto& g : all) {
    std::vector<float> p = probe;
    for (std::size_t i = 0; i < g.borders.size(); ++i) p[10 + 3 * i] = g.borders[i];
    auto codes = bin_column(p, g);
    ASSERT_TRUE(codes);
    for (std::size_t i = 0; i < p.size(); ++i) ASSERT_EQ((*codes)[i], *bin_of(p[i], g)) << i << " " << p[i];
  }
}

TEST(BorderGrid, HandedInGridsAboveTheCodeWidthFail) {
  BorderGrid big;
  for (int i = 0; i < 255; ++i) big.borders.push_back(static_cast<float>(i));
  big.n_bins = 257;
  EXPECT_EQ(*bin_of(254.0f, big), 255);  // 254 borders below
  EXPECT_EQ(error_text(bin_of(254.5f, big)), "internal bug: bin index exceeded u8 (borders.len() > 253?)");
  EXPECT_EQ(error_text(bin_column(std::vector<float>{0.0f, kInf}, big)),
            "internal bug: bin index exceeded u8 (borders.len() > 253?)");
  EXPECT_EQ(*bin_of(kNaN, big), 0);
  BorderGrid full;
  for (int i = 0; i < 254; ++i) full.borders.push_back(static_cast<float>(i));
  EXPECT_EQ(*bin_of(kInf, full), 255);
  EXPECT_EQ((*bin_column(std::vector<float>{kInf, -kInf, 253.0f}, full)), (std::vector<std::uint8_t>{255, 1, 254}));
}

TEST(BorderGrid, InvalidOptionsComeFirst) {
  EXPECT_EQ(error_text(build({1, 2}, std::vector<float>{1.0f}, binning(1))),
            "invalid config: max_bin must be >= 2, got 1");
}

TEST(BorderGrid, GridEqualityComparesNumbers) {
  BorderGrid a{{-0.0f, 1.0f}, 4, 0};
  BorderGrid b{{0.0f, 1.0f}, 4, 0};
  EXPECT_EQ(a, b);
  BorderGrid c{{kNaN, 1.0f}, 4, 0};
  EXPECT_FALSE(c == c);
  b.missing_bin = 1;
  EXPECT_FALSE(a == b);
}

TEST(BorderGrid, WeightedColumnsInvariantAndSubsampleIgnoredWhenMasslessDraw) {
  const auto col = make_column(20000, 9, 0.05, 0);
  const auto w = make_weights(col.size(), 4);
  auto g = build(col, w, binning(32, 1000), 5, 2);
  ASSERT_TRUE(g);
  expect_grid_invariants(*g, 32);
  EXPECT_EQ(g->borders.size(), 31u);
  // Mass only on one row: the draw of 2 almost surely misses it, and the quantile
  // pass falls back to all pairs, so the grid equals the one built without subsampling.
  std::vector<float> v(500), wz(500, 0.0f);
  for (int i = 0; i < 500; ++i) v[i] = static_cast<float>(i);
  wz[250] = 1.0f;
  auto sub = build(v, wz, binning(4, 2));
  auto all = build(v, wz, binning(4, 200000));
  ASSERT_TRUE(sub && all);
  EXPECT_EQ(bits_of(sub->borders), bits_of(all->borders));
}


// The one-read unweighted coder against the weighted builder without weights
// followed by bin_column: the same borders and codes, bit for bit, read at a
// stride as from a row-major matrix, on one thread and on a pool (where a long
// column's sort and its coding walk run as tasks).
struct CoderCase {
  const char* name;
  std::vector<float> values;
  BinningConfig cfg;
};

class UnweightedCoder : public ::testing::TestWithParam<CoderCase> {};

TEST_P(UnweightedCoder, MatchesGridThenBinColumn) {
  const CoderCase& c = GetParam();
  auto ref = build(c.values, std::nullopt, c.cfg, 5, 2);
  ASSERT_TRUE(ref) << error_text(ref);
  auto ref_codes = bin_column(c.values, *ref);
  ASSERT_TRUE(ref_codes);
  for (const std::size_t width : {1, 4}) {
    for (const std::size_t stride : {1, 3}) {
      std::vector<float> strided(c.values.size() * stride, 7.0f);
      for (std::size_t i = 0; i < c.values.size(); ++i) strided[i * stride] = c.values[i];
      auto got = on_pool(width, [&] {
        return code_unweighted_column(strided.data(), stride, c.values.size(), c.cfg, 5, 2);
      });
      ASSERT_TRUE(got) << error_text(got);
      EXPECT_EQ(bits_of(got->grid.borders), bits_of(ref->borders)) << width << " " << stride;
      EXPECT_EQ(got->grid.n_bins, ref->n_bins);
      EXPECT_EQ(got->codes, *ref_codes) << width << " " << stride;
    }
  }
}

std::vector<CoderCase> coder_cases() {
  std::vector<float> specials = make_column(50000, 3, 0.1, 0);
  for (std::size_t i = 0; i < specials.size(); i += 97) specials[i] = (i / 97) % 2 ? kInf : -kInf;
  for (std::size_t i = 5; i < specials.size(); i += 89) specials[i] = (i / 89) % 2 ? 0.0f : -0.0f;
  for (std::size_t i = 7; i < specials.size(); i += 101) specials[i] = -kNaN;
  std::vector<float> infinite(3000, kInf);
  for (std::size_t i = 0; i < infinite.size(); i += 3) infinite[i] = (i % 2) ? kNaN : -kInf;
  std::vector<float> few = make_column(9000, 4, 0.0, 7);
  // Long enough that its sort and its walk are cut into tasks: runs of many
  // sizes under a digit, a stretch of the walk starting on a tie, NaNs and
  // infinities at both ends.
  std::vector<float> long_specials = make_column(400000, 8, 0.05, 0);
  for (std::size_t i = 0; i < long_specials.size(); i += 7) long_specials[i] = static_cast<float>(i % 13);
  for (std::size_t i = 3; i < long_specials.size(); i += 211) long_specials[i] = (i / 211) % 2 ? kInf : -kInf;
  for (std::size_t i = 5; i < long_specials.size(); i += 307) long_specials[i] = (i / 307) % 2 ? -kNaN : -0.0f;
  return {
      {"empty", {}, binning()},
      {"small", {3, 1, 2, 2, kNaN, -kInf}, binning()},
      {"all_nan", std::vector<float>(5000, kNaN), binning()},
      {"only_infinities", infinite, binning()},
      {"few_levels", few, binning()},
      {"continuous_specials", specials, binning()},
      {"subsample", make_column(60000, 5, 0.02, 0), binning(254, 20000)},
      {"heavy_ties_fill_up", make_column(40000, 6, 0.05, 900), binning(254, 10000)},
      {"min_data_in_bin", make_column(40000, 7, 0.05, 0), binning(64, 10000, 700)},
      {"long_with_specials", long_specials, binning(254, 50000)},
      {"long_min_data_in_bin", long_specials, binning(32, 50000, 2000)},
  };
}

INSTANTIATE_TEST_SUITE_P(Columns, UnweightedCoder, ::testing::ValuesIn(coder_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel
