// Band tables: band masses, block-mean purification with its pushes, refinement
// and regridding, and the band-mass products.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "banding/band_tables.hpp"
#include "banding/records.hpp"
#include "banding_fixtures.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::banding {
namespace VOSTREL_TEST_SCOPE {

using test::expect_internal;
using test::features;
using test::index_error;

// Axis k of maps and counts belongs to the k-th entry of raws, which also supplies both the
// feature set and the raw ids. Nothing checks that the shapes agree, which lets tests build
// inconsistent tables on purpose.
BandTable band(std::initializer_list<std::uint32_t> raws, std::vector<std::vector<std::uint32_t>> maps,
               std::vector<std::uint64_t> counts, std::vector<double> values) {
  BandTable t;
  t.u = features(raws);
  for (const auto r : raws) t.raw_ids.push_back(r);
  t.band_maps = std::move(maps);
  t.band_counts = std::move(counts);
  t.values = std::move(values);
  return t;
}

// The table is keyed by its own feature set, so putting a second table with the same u replaces
// the first.
void put(BandTableMap& map, BandTable t) { map.insert_or_assign(t.u, std::move(t)); }

// The table's value at a tuple of merged cells (x[r] is the cell of raw r).
double value_at(const BandTable& t, const std::vector<std::uint32_t>& x) {
  // Row-major index built axis by axis, with the last axis fastest. With counts {3, 2}, bands (2,
  // 1) give 2 * 2 + 1 = 5. Neither the cells nor the resulting index is range-checked.
  std::uint64_t flat = 0;
  for (std::size_t k = 0; k < t.raw_ids.size(); ++k)
    flat = flat * t.band_counts[k] + t.band_maps[k][x[t.raw_ids[k]]];
  return t.values[flat];
}

// A prediction is the intercept plus one value from each table. Tests evaluate it before and after
// band_table to show that mass moved between tables and intercept without changing the sum.
double model_at(const BandTableMap& map, double intercept, const std::vector<std::uint32_t>& x) {
  double s = intercept;
  for (const auto& [key, t] : map) s += value_at(t, x);
  return s;
}

// Counts through the tuples like an odometer whose last digit turns fastest. f runs on the
// all-zero tuple before any count is looked at, so every entry of cells must be at least 1. An
// empty cells calls f once with an empty tuple.
template <class F>
void for_every_tuple(const std::vector<std::uint32_t>& cells, F&& f) {
  std::vector<std::uint32_t> x(cells.size(), 0);
  for (;;) {
    f(x);
    std::size_t k = x.size();
    // A digit that reaches its count goes back to 0 and carries into the digit on its left; the
    // break leaves k at the digit that was raised without a carry.
    while (k-- > 0) {
      if (++x[k] < cells[k]) break;
      x[k] = 0;
    }
    // When every digit has carried, the last k-- wraps k around to the largest size_t, which marks
    // the end of the walk.
    if (k == static_cast<std::size_t>(-1)) return;
  }
}

// The band-mass-weighted mean of the table along axis j, worst line.
double worst_axis_mean(const BandTable& t, std::size_t j, const std::vector<std::vector<double>>& measures) {
  // Values are stored per band while measures are per merged cell, so the cell masses are first
  // summed into bands. They come back as shares of the total, which makes the weighted sum below a
  // mean.
  const std::vector<double> m = band_mass(measures[t.raw_ids[j]], t.band_maps[j], t.band_counts[j]).value();
  // outer counts the index combinations before axis j and inner those after it, so band c of a
  // line sits at (o * count + c) * inner + i. With counts {3, 2} and j = 0, inner is 2, and band 2
  // with i = 1 is value 5.
  std::uint64_t outer = 1, inner = 1;
  for (std::size_t k = 0; k < j; ++k) outer *= t.band_counts[k];
  for (std::size_t k = j + 1; k < t.band_counts.size(); ++k) inner *= t.band_counts[k];
  double worst = 0.0;
  for (std::uint64_t o = 0; o < outer; ++o)
    for (std::uint64_t i = 0; i < inner; ++i) {
      double s = 0.0;
      for (std::uint64_t c = 0; c < t.band_counts[j]; ++c) s += m[c] * t.values[(o * t.band_counts[j] + c) * inner + i];
      worst = std::max(worst, std::fabs(s));
    }
  return worst;
}

// Divides by the sum, so the entries must not add up to zero. {1, 1, 2, 1} becomes {0.2, 0.2, 0.4,
// 0.2}.
std::vector<double> normalised(std::vector<double> m) {
  double s = 0.0;
  for (double x : m) s += x;
  for (double& x : m) x /= s;
  return m;
}

TEST(BandMass, SharesOfTheTotalPerBand) {
  const std::vector<double> m = {1.0, 2.0, 3.0, 4.0};
  // The total is 10; band 0 holds cells 0 and 3 (1 + 4) and band 1 holds cells 1 and 2 (2 + 3), so
  // each has half.
  EXPECT_EQ(band_mass(m, std::vector<std::uint32_t>{0, 1, 1, 0}, 2).value(), (std::vector<double>{0.5, 0.5}));
  // A band without cells has mass 0; a map shorter than the measure covers only its cells.
  const std::vector<double> flat = {1.0, 1.0, 1.0, 1.0};
  // The divisor is still the whole measure, 4, although the map covers only two cells. Band 2
  // therefore gets 2 / 4 and not 1.
  EXPECT_EQ(band_mass(flat, std::vector<std::uint32_t>{2, 2}, 3).value(), (std::vector<double>{0.0, 0.0, 0.5}));
  // Band 2 is one past the end when there are two bands.
  expect_internal(band_mass(m, std::vector<std::uint32_t>{0, 2, 0, 0}, 2).error(), index_error("band mass"));
  const std::vector<double> massless = {0.0, 0.0};
  // A zero total is not reported as an error: the call succeeds and the division leaves a
  // non-finite share, which callers have to expect.
  const auto nan = band_mass(massless, std::vector<std::uint32_t>{0, 0}, 1).value();
  EXPECT_FALSE(std::isfinite(nan[0]));
}

TEST(MapRefines, CommonLengthOnly) {
  // A refines B when cells that share a band in A also share one in B; the band numbers themselves
  // need not match or be in order.
  struct Case {
    std::vector<std::uint32_t> a, b;
    bool refines;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2, 3}, {0, 0, 1, 1}, true},
      {{0, 0, 1, 1}, {0, 1, 1, 1}, false},
      {{0, 0, 0}, {5, 5, 5}, true},
      {{2, 0, 2}, {1, 0, 1}, true},
      {{2, 0, 2}, {1, 0, 0}, false},
      {{0, 0}, {0, 0, 1, 2}, true},  // beyond A's length nothing is compared
      {{}, {3}, true},
  };
  // In the second case cells 0 and 1 share band 0 of A but lie in bands 0 and 1 of B, so A does
  // not refine B. In {2, 0, 2} against {1, 0, 1}, A's band 2 lies wholly in B's band 1, and that
  // passes.
  for (const Case& c : cases) EXPECT_EQ(map_refines(c.a, c.b), c.refines) << ::testing::PrintToString(c.a);
}

TEST(RegridTable, NewPiecesTakeTheirOldBandsValue) {
  const BandTable t = band({0, 1}, {{0, 0, 1}, {0, 1}}, {2, 2}, {1.0, 2.0, 3.0, 4.0});
  // Cells 0 and 1 shared old band 0, so new pieces 0 and 1 both copy its row {1, 2}. Cell 2 was in
  // old band 1, and piece 2 copies {3, 4}.
  const BandTable g = regrid_table(t, {{0, 1, 2}, {0, 1}}, {3, 2}).value();
  EXPECT_EQ(g.values, (std::vector<double>{1.0, 2.0, 1.0, 2.0, 3.0, 4.0}));
  EXPECT_EQ(g.u, t.u);
  EXPECT_EQ(g.band_counts, (std::vector<std::uint64_t>{3, 2}));
  // Zero new counts give no values; a map entry at or beyond its count fails.
  const BandTable none = band({0}, {{}}, {1}, {5.0});
  EXPECT_TRUE(regrid_table(none, {{}}, {0}).value().values.empty());
  expect_internal(regrid_table(t, {{0, 3, 1}, {0, 1}}, {3, 2}).error(), index_error("regrid map"));
  // With three values left in a 2 by 2 table, the cell at old bands (1, 1) would read index 3, so
  // the lookup fails instead of reading past the end.
  BandTable short_values = t;
  short_values.values.pop_back();
  expect_internal(regrid_table(short_values, {{0, 1, 2}, {0, 1}}, {3, 2}).error(), index_error("regrid value"));
}

TEST(BandTable, OrderOneTablesSendTheirMeansToTheIntercept) {
  const std::vector<std::vector<double>> measures = {{0.25, 0.75}, {0.5, 0.25, 0.25}};
  BandTableMap map;
  put(map, band({0}, {{0, 1}}, {2}, {4.0, 8.0}));
  put(map, band({1}, {{0, 0, 1}}, {2}, {2.0, -2.0}));
  double f0 = 1.0;
  // Axis 0 has mean 0.25 * 4 + 0.75 * 8 = 7, leaving {-3, 1}. Raw 1 has band masses 0.75 and 0.25,
  // so its mean is 1.5 - 0.5 = 1, leaving {1, -3}. These numbers are exact in binary, which is why
  // the checks below compare for equality.
  ASSERT_TRUE(band_table(map, f0, measures).has_value());
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, features({0}));
  EXPECT_EQ(map.at(features({0})).values, (std::vector<double>{-3.0, 1.0}));
  EXPECT_EQ(map.at(features({1})).values, (std::vector<double>{1.0, -3.0}));
  EXPECT_EQ(f0, 1.0 + 7.0 + 1.0);
}

TEST(BandTable, PairWithoutMainsCreatesThemOnThePairsBands) {
  const std::vector<std::vector<double>> measures = {normalised({1, 1, 2, 1}), normalised({3, 1, 1})};
  // Axis 0 bands in cell order 2, 2, 0, 1: the created main numbers them by first appearance.
  const BandTable pair = band({0, 1}, {{2, 2, 0, 1}, {0, 1, 1}}, {3, 2}, {1.0, 2.0, 5.0, -1.0, 0.5, 4.0});
  BandTableMap map;
  put(map, pair);
  // band_table rewrites the map and the intercept in place, so the old predictions have to be kept
  // in a copy.
  const BandTableMap before = map;
  double f0 = 0.0;
  ASSERT_TRUE(band_table(map, f0, measures).has_value());
  // The pair stays and one main per raw feature is added to take the means pushed out of it.
  ASSERT_EQ(map.size(), 3u);
  const BandTable& m0 = map.at(features({0}));
  const BandTable& m1 = map.at(features({1}));
  EXPECT_EQ(m0.band_maps[0], (std::vector<std::uint32_t>{0, 0, 1, 2}));
  EXPECT_EQ(m0.band_counts[0], 3u);
  EXPECT_EQ(m1.band_maps[0], (std::vector<std::uint32_t>{0, 1, 1}));
  EXPECT_EQ(m1.band_counts[0], 2u);
  // After purification each table, the new mains included, has a mass-weighted mean of zero along
  // every one of its axes, up to rounding.
  for (const auto& [key, t] : map)
    for (std::size_t j = 0; j < t.raw_ids.size(); ++j) EXPECT_LE(worst_axis_mean(t, j, measures), 1e-15);
  for_every_tuple({4, 3}, [&](const std::vector<std::uint32_t>& x) {
    EXPECT_NEAR(model_at(map, f0, x), model_at(before, 0.0, x), 1e-14);
  });
  // The intercept is the pair's overall weighted mean.
  double mean = 0.0;
  for_every_tuple({4, 3}, [&](const std::vector<std::uint32_t>& x) {
    // The sum runs over merged cells, so it does not depend on how bands are numbered. By bands it
    // is 0.4 * 1.4 + 0.2 * 2.6 + 0.4 * 1.9 = 1.84.
    mean += measures[0][x[0]] * measures[1][x[1]] * value_at(pair, x);
  });
  EXPECT_NEAR(f0, mean, 1e-15);
}

TEST(BandTable, CoarserSubTableIsRegriddedFinerIsNot) {
  const std::vector<std::vector<double>> measures = {normalised({1, 2, 3, 4}), normalised({1, 1})};
  // The two runs differ only in the main already present for raw 0: one is too coarse to hold the
  // pair's means, the other is fine enough as it is.
  for (const bool coarse : {true, false}) {
    BandTableMap map;
    put(map, band({0, 1}, {{0, 0, 1, 1}, {0, 1}}, {2, 2}, {1.0, 3.0, -2.0, 6.0}));
    // A coarse main has one piece for cells {0, 1, 2} across the pair's bands.
    const BandTable main = coarse ? band({0}, {{0, 0, 0, 1}}, {2}, {0.5, -0.5})
                                  : band({0}, {{0, 1, 2, 3}}, {4}, {0.1, 0.2, 0.3, -0.6});
    put(map, main);
    const BandTableMap before = map;
    double f0 = 0.0;
    ASSERT_TRUE(band_table(map, f0, measures).has_value());
    const BandTable& got = map.at(features({0}));
    if (coarse) {
      // The main's {0, 1, 2}{3} and the pair's {0, 1}{2, 3} have {0, 1}{2}{3} as common
      // refinement, so cell 2 gets a piece of its own.
      EXPECT_EQ(got.band_maps[0], (std::vector<std::uint32_t>{0, 0, 1, 2}));
      EXPECT_EQ(got.band_counts[0], 3u);  // more pieces than before
    } else {
      // Each cell already has its own band, which refines the pair's bands. The pushed means fit
      // without new pieces, so the map and count must stay as they were.
      EXPECT_EQ(got.band_maps[0], main.band_maps[0]);
      EXPECT_EQ(got.band_counts[0], 4u);
    }
    for_every_tuple({4, 2}, [&](const std::vector<std::uint32_t>& x) {
      EXPECT_NEAR(model_at(map, f0, x), model_at(before, 0.0, x), 1e-14);
    });
  }
}

TEST(BandTable, TwoParentsPushInAscendingKeyOrder) {
  const std::vector<std::vector<double>> measures = {normalised({1, 2, 3, 4, 5, 6}), normalised({1, 1}),
                                                     normalised({2, 1})};
  BandTableMap map;
  // {0, 1} bands raw 0 as {0,1,2}{3,4,5}; {0, 2} as {0,1}{2,3}{4,5}.
  put(map, band({0, 2}, {{0, 0, 1, 1, 2, 2}, {0, 1}}, {3, 2}, {1.0, 2.0, 3.0, 5.0, 8.0, 13.0}));
  // Put in second although its key comes first: the order of the pushes follows the keys and not
  // the order of insertion.
  put(map, band({0, 1}, {{0, 0, 0, 1, 1, 1}, {0, 1}}, {2, 2}, {1.0, -1.0, 4.0, 2.0}));
  const BandTableMap before = map;
  double f0 = 0.0;
  ASSERT_TRUE(band_table(map, f0, measures).has_value());
  // The first push ({0, 1}) gives pieces {0,1,2}{3,4,5}; the second refines them to the pairs' common refinement.
  const BandTable& m0 = map.at(features({0}));
  // Cell 2 is cut off from cells 0 and 1 by the {0, 2} bands and from cell 3 by the {0, 1} bands,
  // so it stands alone, and so does cell 3. That gives {0, 1}{2}{3}{4, 5}.
  EXPECT_EQ(m0.band_maps[0], (std::vector<std::uint32_t>{0, 0, 1, 2, 3, 3}));
  EXPECT_EQ(m0.band_counts[0], 4u);
  for (const auto& [key, t] : map)
    for (std::size_t j = 0; j < t.raw_ids.size(); ++j) EXPECT_LE(worst_axis_mean(t, j, measures), 1e-14);
  for_every_tuple({6, 2, 2}, [&](const std::vector<std::uint32_t>& x) {
    EXPECT_NEAR(model_at(map, f0, x), model_at(before, 0.0, x), 1e-13);
  });
}

// Random band tables of orders 1 to 3 over four raw features, some keys absent.
struct RandomMap {
  BandTableMap map;
  std::vector<std::vector<double>> measures;
  // Merged cells per raw feature, in step with measures; random_map uses the same counts for every
  // seed.
  std::vector<std::uint32_t> cells;
};

RandomMap random_map(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  RandomMap r;
  r.cells = {5, 3, 4, 6};
  for (const std::uint32_t n : r.cells) {
    std::vector<double> m(n);
    // Some cells massless, to exercise bands of zero mass.
    for (double& x : m) x = (rng() % 4 == 0) ? 0.0 : std::uniform_real_distribution<double>(0.1, 2.0)(rng);
    // Keeps the total positive even when every draw above was 0, so normalised does not divide by
    // zero.
    m[0] += 0.5;
    r.measures.push_back(normalised(m));
  }
  const std::vector<std::vector<std::uint32_t>> sets = {{0}, {2}, {0, 1}, {1, 3}, {0, 2}, {2, 3}, {0, 1, 3}, {0, 2, 3}};
  for (const auto& set : sets) {
    // Leaves out about one set in five, so that some maps lack sub-tables that band_table then has
    // to create.
    if (rng() % 5 == 0) continue;
    BandTable t;
    for (const std::uint32_t raw : set) {
      t.u.push_back(FeatureId{raw});
      t.raw_ids.push_back(raw);
      const std::uint64_t n_bands = 1 + rng() % r.cells[raw];
      std::vector<std::uint32_t> map(r.cells[raw]);
      // Bands are drawn freely per cell, so they need not be contiguous or in order, and some of
      // the n_bands may hold no cell.
      for (auto& b : map) b = static_cast<std::uint32_t>(rng() % n_bands);
      t.band_maps.push_back(map);
      t.band_counts.push_back(n_bands);
    }
    std::uint64_t n = 1;
    for (auto c : t.band_counts) n *= c;
    std::normal_distribution<double> value(0.0, 3.0);
    for (std::uint64_t i = 0; i < n; ++i) t.values.push_back(value(rng));
    put(r.map, std::move(t));
  }
  return r;
}

TEST(BandTable, RandomMapsAreCentredAndKeepEveryPrediction) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    RandomMap r = random_map(seed);
    const BandTableMap before = r.map;
    // Rounding errors grow with the size of the values, so the tolerances below are multiplied by
    // the largest input magnitude, with a floor of 1.
    double scale = 1.0;
    for (const auto& [key, t] : before)
      for (double v : t.values) scale = std::max(scale, std::fabs(v));
    double f0 = 0.5;
    ASSERT_TRUE(band_table(r.map, f0, r.measures).has_value()) << seed;
    for (const auto& [key, t] : r.map) {
      EXPECT_EQ(key, t.u);
      // Regridding can change the band counts, so the number of values is checked against their
      // product before the values are indexed.
      ASSERT_EQ(t.values.size(), checked_block_count(t.band_counts).value());
      for (std::size_t j = 0; j < t.raw_ids.size(); ++j)
        EXPECT_LE(worst_axis_mean(t, j, r.measures), 1e-12 * scale) << seed << " " << to_string(key) << " " << j;
    }
    for_every_tuple(r.cells, [&](const std::vector<std::uint32_t>& x) {
      // ASSERT returns from the lambda only, so after a failure the walk still goes on to the next
      // tuple.
      ASSERT_NEAR(model_at(r.map, f0, x), model_at(before, 0.5, x), 1e-12 * scale) << seed;
    });
  }
}

TEST(BandTable, InconsistentTablesFail) {
  const std::vector<std::vector<double>> measures = {{0.5, 0.5}, {0.5, 0.5}};
  struct Case {
    BandTable table;
    std::string name;
  };
  BandTable no_raw = band({0, 1}, {{0, 1}, {0, 1}}, {2, 2}, {1, 2, 3, 4});
  // Two features but a single raw id: the lookup for axis 1 must fail as "raw" before any band is
  // read.
  no_raw.raw_ids.pop_back();
  const std::vector<Case> cases = {
      {band({0, 5}, {{0, 1}, {0, 1}}, {2, 2}, {1, 2, 3, 4}), "measure"},
      // A missing band map on axis 1 is met while pushing axis 0's means.
      {band({0, 1}, {{0, 1}}, {2, 2}, {1, 2, 3, 4}), "band"},
      {band({0, 1}, {{0, 1}, {0, 1}}, {}, {1, 2, 3, 4}), "band count"},
      {band({0, 1}, {{0, 1}, {0, 1}}, {2}, {1, 2, 3, 4}), "band table shape"},
      {band({0, 1}, {{0, 1}, {0, 1}}, {2, 2}, {1, 2, 3}), "band table shape"},
      {band({0, 1}, {{0, 1}, {0, 1}}, {2, 0}, {}), "band table shape"},
      {band({0, 1}, {{0, 2}, {0, 1}}, {2, 2}, {1, 2, 3, 4}), "band mass"},
      {no_raw, "raw"},
  };
  // Each table goes in alone, so the name in the error can only come from its own defect. Raw 5
  // with two measures gives "measure", and band 2 against a count of 2 gives "band mass".
  for (const Case& c : cases) {
    BandTableMap map;
    put(map, c.table);
    double f0 = 0.0;
    const auto got = band_table(map, f0, measures);
    ASSERT_FALSE(got.has_value()) << c.name;
    expect_internal(got.error(), index_error(c.name));
  }
}

TEST(BlockPriorMass, RowMajorProductsOfBandMasses) {
  const std::vector<std::vector<double>> masses = {{0.25, 0.75}, {0.5, 0.125, 0.375}};
  const std::vector<std::uint64_t> counts = {2, 3};
  // The first row is 0.25 times {0.5, 0.125, 0.375} and the second is 0.75 times the same, with
  // the last axis fastest.
  EXPECT_EQ(block_prior_mass(masses, counts).value(),
            (std::vector<double>{0.125, 0.03125, 0.09375, 0.375, 0.09375, 0.28125}));
  // With no axes there is one block, and its mass is the empty product 1.
  EXPECT_EQ(block_prior_mass({}, std::vector<std::uint64_t>{}).value(), (std::vector<double>{1.0}));
  // Axis 1 has three masses, so a count of 4 asks for one that does not exist.
  expect_internal(block_prior_mass(masses, std::vector<std::uint64_t>{2, 4}).error(), index_error("band mass"));
  // These counts exceed the masses as well, yet the overflow of their product is what gets
  // reported.
  expect_internal(block_prior_mass(masses, std::vector<std::uint64_t>{UINT64_MAX, 3}).error(),
                  "banding: block count exceeds 64 bits");

  const std::vector<double> m0 = {1.0, 3.0}, m1 = {4.0, 1.0, 3.0};
  const std::vector<std::uint32_t> b0 = {0, 1}, b1 = {0, 1, 2};
  const std::vector<AxisBands> axes = {{m0, b0, 2}, {m1, b1, 3}};
  // Shares are 1/4 and 3/4 on axis 0, and 4/8, 1/8 and 3/8 on axis 1, which are exactly the masses
  // used above.
  EXPECT_EQ(axis_band_masses(axes).value(), masses);
}

TEST(BandCellWeights, SameAtEveryPoolWidthAndScaled) {
  std::vector<BandTable> tables;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    RandomMap r = random_map(seed);
    for (auto& [key, t] : r.map) tables.push_back(t);
  }
  // Measures of another seed fit these tables because the number of cells per raw feature does not
  // depend on the seed.
  const std::vector<std::vector<double>> measures = random_map(99).measures;
  const auto at = [&](std::size_t width) {
    auto pool = parallel::build_pool(width);
    // EXPECT and not ASSERT, since a lambda that returns a value cannot hold ASSERT's bare return.
    EXPECT_TRUE(pool.has_value());
    return parallel::install(**pool, [&] { return band_cell_weights(tables, measures, 2.5); });
  };
  const auto one = at(1);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), tables.size());
  // Compared for exact equality: spreading the work over more threads must not change a single bit
  // or the order of the results.
  for (std::size_t width : {2u, 8u}) EXPECT_EQ(at(width).value(), *one) << width;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const BandTable& t = tables[i];
    std::vector<AxisBands> axes;
    for (std::size_t k = 0; k < t.raw_ids.size(); ++k)
      axes.push_back({measures[t.raw_ids[k]], t.band_maps[k], t.band_counts[k]});
    std::vector<double> expected = block_prior_mass(axis_band_masses(axes).value(), t.band_counts).value();
    // The scale is applied once, after the product of band masses. The exact comparison below
    // depends on this order of multiplications.
    for (double& w : expected) w = w * 2.5;
    EXPECT_EQ((*one)[i], expected);
  }
  std::vector<BandTable> bad = tables;
  // There are only four measures, so raw 9 has none. One bad table among many must fail the whole
  // call, also when it runs on several threads.
  bad[5].raw_ids[0] = 9;
  const auto failed = parallel::install(**parallel::build_pool(4), [&] { return band_cell_weights(bad, measures, 1.0); });
  ASSERT_FALSE(failed.has_value());
  expect_internal(failed.error(), index_error("measure"));
}

}  // namespace
}  // namespace vostrel::banding
