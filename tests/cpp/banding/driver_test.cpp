// The block mass pass, the distillation and the banding driver, the driver on
// tables-only models of fitted boosters.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include "banding/band_maps.hpp"
#include "banding/block_means.hpp"
#include "banding/distil.hpp"
#include "banding/driver.hpp"
#include "banding/repurify.hpp"
#include "banding/row_draws.hpp"
#include "banding_fixtures.hpp"
#include "explain/phases_fixture.hpp"
#include "parallel/interrupt.hpp"
#include "support/interrupt_fixtures.hpp"

namespace vostrel::banding {
namespace VOSTREL_TEST_SCOPE {

using vostrel::test::at_width;

std::string error_text(const CoreError& e) { return to_string(e); }

// ---------------------------------------------------------------- block mass pass

struct BlockCase {
  std::vector<std::vector<std::uint32_t>> cells;  // per raw feature, per row
  std::vector<double> h;
};

// One 3 x 4 dense pair on raw features 0 and 1, uncut (state 0: one band past cell 0).
struct BlockFixture {
  // Values count up in row-major order, so cell (c0, c1) holds 4 * c0 + c1, for example 11 at (2,
  // 3); the expected means below use that formula in place of the table. The sources are built
  // from this member, so it has to be declared before them.
  EffectTable table = test::dense_table({0, 1}, {3, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  std::vector<BandSource> sources = {test::dense_source(table)};
  std::vector<std::vector<std::uint8_t>> states = {{1, 1}};
  std::vector<std::vector<std::uint32_t>> cuts = {{2}, {2, 3}};
  std::vector<std::vector<std::uint32_t>> orders = {{0, 1, 2}, {0, 1, 2, 3}};
  // Each measure sums to 1 over its axis, so the product of two band shares is the block's share
  // of the whole table.
  std::vector<std::vector<double>> measures = {{0.2, 0.3, 0.5}, {0.1, 0.2, 0.3, 0.4}};

  // Only the rows, their weights and the prior strength vary between calls; the rest comes from
  // the fixture's members, so a test that changes a member has to call this again.
  BlockMeanInputs inputs(const BlockCase& rows, double kappa) const {
    BlockMeanInputs in;
    in.sources = sources;
    in.states = states;
    in.master_cuts = cuts;
    in.axis_orders = orders;
    in.measures = measures;
    in.row_cells = rows.cells;
    in.row_weights = rows.h;
    in.prior_strength = kappa;
    return in;
  }
};

TEST(BlockMassPass, BlocksTakeRowMeansPulledTowardTheirPriors) {
  const BlockFixture f;
  // Axis 0: bands {0}, {1}, {2}; axis 1 (ladder 2 cuts: 2, 3): {0}, {1}, {2}, {3}... state 1 = 2 cuts.
  const BlockCase rows{{{1, 1, 2}, {1, 1, 3}}, {1.0, 3.0, 2.0}};
  const AxisBandMap m0 = axis_band_map(f.cuts[0], kBandLadder[1], f.orders[0]).value();
  const AxisBandMap m1 = axis_band_map(f.cuts[1], kBandLadder[1], f.orders[1]).value();
  // Strength 0 switches the prior off, leaving plain row means and zeros in blocks without rows;
  // 2.5 mixes the prior into each block.
  for (const double kappa : {0.0, 2.5}) {
    const auto out = block_mass_pass(f.inputs(rows, kappa), 1);
    ASSERT_TRUE(out.has_value()) << error_text(out.error());
    ASSERT_EQ(out->size(), 1u);
    const BandTable& t = (*out)[0];
    EXPECT_EQ(t.band_maps[0], m0.map);
    EXPECT_EQ(t.band_maps[1], m1.map);
    const std::uint64_t n1 = m1.count;
    // Per block: the measure-weighted value sum Q and band share product x.
    for (std::uint64_t b0 = 0; b0 < m0.count; ++b0) {
      for (std::uint64_t b1 = 0; b1 < n1; ++b1) {
        // q sums measure times value over the block's cells, and x0 and x1 are the shares of its
        // two bands. q / x is then the block's mean under the measures alone.
        double q = 0.0, x0 = 0.0, x1 = 0.0;
        for (std::uint32_t c0 = 0; c0 < 3; ++c0)
          if (m0.map[c0] == b0) x0 += f.measures[0][c0];
        for (std::uint32_t c1 = 0; c1 < 4; ++c1)
          if (m1.map[c1] == b1) x1 += f.measures[1][c1];
        for (std::uint32_t c0 = 0; c0 < 3; ++c0)
          for (std::uint32_t c1 = 0; c1 < 4; ++c1)
            if (m0.map[c0] == b0 && m1.map[c1] == b1) q += f.measures[0][c0] * f.measures[1][c1] * (c0 * 4 + c1);
        double mass = 0.0, sum = 0.0;
        for (std::size_t r = 0; r < rows.h.size(); ++r) {
          // A row counts for the block only when both of its cells fall in the block's bands.
          if (m0.map[rows.cells[0][r]] != b0 || m1.map[rows.cells[1][r]] != b1) continue;
          mass += rows.h[r];
          sum += rows.h[r] * (rows.cells[0][r] * 4.0 + rows.cells[1][r]);
        }
        const double x = x0 * x1;
        double expected = 0.0;
        // The prior acts like extra rows of weight kappa * x at the mean q / x. Were cells (1, 1)
        // and (1, 2) one block, the first two rows would give mass 4 and sum 20, the measures x =
        // 0.15 and q = 0.84, and kappa 2.5 the value 22.1 / 4.375, about 5.05: between the row
        // mean 5 and the prior mean 5.6. With no mass and no prior the division is skipped and 0
        // stays.
        if (mass + kappa * x > 0.0) expected = (sum + kappa * q) / (mass + kappa * x);
        // Unreached blocks: Q/x under a prior, 0 without one; reached blocks
        // without a prior: the rows' weighted mean.
        if (mass == 0.0) {
          EXPECT_DOUBLE_EQ(expected, kappa > 0.0 ? q / x : 0.0);
        }
        if (kappa == 0.0 && mass > 0.0) {
          EXPECT_DOUBLE_EQ(expected, sum / mass);
        }
        // Block values are row-major too, with the band of axis 1 running fastest.
        EXPECT_NEAR(t.values[b0 * n1 + b1], expected, 1e-12) << b0 << " " << b1 << " kappa " << kappa;
      }
    }
  }
}

// Twelve dense 3 x 4 pairs on raw features 0 and 1 in place of the fixture's
// table, in three states; the tables are returned, and f's sources read them.
std::vector<EffectTable> use_twelve_tables(BlockFixture& f) {
  std::vector<EffectTable> more;
  for (int i = 0; i < 12; ++i) {
    std::vector<double> v(12);
    for (int c = 0; c < 12; ++c) v[c] = std::sin(0.7 * c + i);
    more.push_back(test::dense_table({0, 1}, {3, 4}, v));
  }
  // The sources are made after the last push_back, because growing the vector could move the
  // tables they read. Returning the vector hands over the same storage, so the caller must keep
  // the result for as long as it uses f, even where it looks unused.
  f.sources.clear();
  f.states.clear();
  for (const EffectTable& t : more) {
    f.sources.push_back(test::dense_source(t));
    // The size is read before the push, so the state on axis 0 cycles 0, 1, 2, 0 and so on, while
    // axis 1 stays at state 2.
    f.states.push_back({static_cast<std::uint8_t>(f.states.size() % 3), 2});
  }
  return more;
}

// 500 rows over every cell pair.
BlockCase five_hundred_rows() {
  BlockCase rows;
  rows.cells.resize(2);
  for (int r = 0; r < 500; ++r) {
    // (r * 7) % 3 equals r % 3 and (r * 5) % 4 equals r % 4. As 3 and 4 share no factor, any
    // twelve rows in a run reach all twelve cell pairs once. The weights cycle from 0.5 to 1.1, so
    // a weighted mean differs from a plain one.
    rows.cells[0].push_back(static_cast<std::uint32_t>((r * 7) % 3));
    rows.cells[1].push_back(static_cast<std::uint32_t>((r * 5) % 4));
    rows.h.push_back(0.5 + (r % 7) * 0.1);
  }
  return rows;
}

TEST(BlockMassPass, ResultsInTableOrderAtEveryWidthAndIndexErrors) {
  BlockFixture f;
  const std::vector<EffectTable> more = use_twelve_tables(f);
  const BlockCase rows = five_hundred_rows();
  const BlockMeanInputs in = f.inputs(rows, 0.3);
  const auto one = at_width(1, [&] { return block_mass_pass(in, more.size()); });
  ASSERT_TRUE(one.has_value());
  for (std::size_t t = 0; t < more.size(); ++t) EXPECT_EQ((*one)[t].u, more[t].u);
  // Whole tables are compared with ==, with no tolerance, so the sums must be taken in an order
  // that does not depend on the number of threads.
  EXPECT_EQ(at_width(8, [&] { return block_mass_pass(in, more.size()); }).value(), *one);

  test::expect_internal(block_mass_pass(in, more.size() + 1).error(), test::index_error("table"));
  BlockMeanInputs short_states = in;
  // Two states for the three tables asked for, so the third table finds none.
  const std::vector<std::vector<std::uint8_t>> few(f.states.begin(), f.states.begin() + 2);
  short_states.states = few;
  test::expect_internal(block_mass_pass(short_states, 3).error(), test::index_error("state"));
  f.states[0] = {15, 0};
  test::expect_internal(block_mass_pass(f.inputs(rows, 0.3), 1).error(), test::index_error("schedule state"));
  // The state is made valid again before a cut list is dropped, so the error is about the missing
  // cuts of raw feature 1 and not about state 15.
  f.states[0] = {0, 0};
  f.cuts.pop_back();
  test::expect_internal(block_mass_pass(f.inputs(rows, 0.3), 1).error(), test::index_error("master cuts"));
  // One cell column ends at 499 rows while 500 are asked for; the row reader is called directly
  // here, without the pass around it.
  BlockCase short_rows = rows;
  short_rows.cells[1].pop_back();
  EXPECT_EQ(table_row_values(test::dense_source(more[0]), short_rows.cells, rows.h.size()).error().message,
            test::index_error("row cell"));
}

// A table's block means are a pass over every row, a step of the banding
// call (a tenth of a second a table on a million-row book): a flag raised
// while one table's means are taken lets that table end and begins no further
// one (on one thread; on three, those the others had begun), the pass failing
// with the interrupted error; one never raised gives what is given outside a call.
TEST(BlockMassPass, StopsWithinATableOfARaisedInterrupt) {
  BlockFixture f;
  const std::vector<EffectTable> tables = use_twelve_tables(f);  // the sources read them
  const std::size_t n_tables = tables.size();
  const BlockCase rows = five_hundred_rows();
  const BlockMeanInputs in = f.inputs(rows, 0.3);
  const std::vector<BandTable> outside = block_mass_pass(in, n_tables).value();
  for (const std::size_t width : {1u, 3u}) {
    for (const std::size_t taken : {0u, 5u}) {
      // The flag goes up at step number taken, counted from 0. The work runs inside raising, whose
      // observer records each check and whether it saw the flag.
      const auto run = at_width(width, [&] {
        return vostrel::test::raising(vostrel::test::at_step(taken), [&] { return block_mass_pass(in, n_tables); });
      });
      ASSERT_FALSE(run.result.has_value()) << width << " " << taken;
      EXPECT_EQ(error_text(run.result.error()), "internal bug: the call was interrupted");
      const std::vector<vostrel::test::Check> checks = run.observer->checks();
      const std::size_t passed = static_cast<std::size_t>(
          std::count_if(checks.begin(), checks.end(), [](const vostrel::test::Check& c) { return !c.raised; }));
      // A check that saw no flag lets its table go ahead. Besides the taken + 1 tables that one
      // thread begins, each further thread may have begun one more, hence taken + width.
      EXPECT_LE(passed, taken + width) << width << " " << taken;
      if (width == 1) {
        // On one thread the sequence is exact: for taken = 5, six checks pass, the seventh sees
        // the flag, and none follows, although there are twelve tables.
        std::vector<vostrel::test::Check> want(taken + 1, vostrel::test::Check{parallel::kStepCheck, false});
        want.push_back(vostrel::test::Check{parallel::kStepCheck, true});
        EXPECT_EQ(checks, want) << taken;
      }
    }
  }
  const auto unraised = at_width(
      3, [&] { return vostrel::test::raising(vostrel::test::never(), [&] { return block_mass_pass(in, n_tables); }); });
  EXPECT_EQ(unraised.result.value(), outside);
}

// ---------------------------------------------------------------- distillation

struct DistilRows {
  std::vector<std::vector<std::uint32_t>> cells;
  std::vector<double> h, target, mass;
  // The returned inputs are views into these vectors, so the rows must outlive them and must not
  // be resized while they are in use.
  BandingInputs view() const {
    BandingInputs in;
    in.cells = cells;
    in.h = h;
    in.target = target;
    in.mass = mass;
    return in;
  }
};

// Builds a table from its label maps. The band count of an axis is its largest label plus one, so
// the map {0, 1, 1, 2} gives 3. The number of values is not compared with the band counts, which
// lets a test build a table that is too short.
BandTable band_table_of(std::vector<std::uint64_t> raws, std::vector<std::vector<std::uint32_t>> maps,
                        std::vector<double> values) {
  BandTable t;
  for (const auto r : raws) t.u.push_back(FeatureId{static_cast<std::uint32_t>(r)});
  t.raw_ids = raws;
  for (const auto& m : maps) {
    std::uint32_t n = 0;
    for (const auto b : m) n = std::max(n, b + 1);
    t.band_counts.push_back(n);
  }
  t.band_maps = std::move(maps);
  t.values = std::move(values);
  return t;
}

// Three raw features of 4, 3 and 5 cells; rows with a smooth target.
DistilRows distil_rows(std::size_t n, std::uint32_t skip_cell0 = UINT32_MAX) {
  // Rows come from a fixed seed through plain remainders, so they repeat exactly. A row drawn on
  // skip_cell0 moves to the next cell, 2 to 3 or 3 to 0, which leaves that cell without rows; the
  // default matches no cell.
  DistilRows r;
  r.cells.resize(3);
  std::mt19937_64 rng(11);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t c0 = static_cast<std::uint32_t>(rng() % 4);
    if (c0 == skip_cell0) c0 = (c0 + 1) % 4;
    r.cells[0].push_back(c0);
    r.cells[1].push_back(static_cast<std::uint32_t>(rng() % 3));
    r.cells[2].push_back(static_cast<std::uint32_t>(rng() % 5));
    r.h.push_back(0.5 + static_cast<double>(rng() % 100) / 100.0);
    // Two main effects, a product of raw 0 and raw 2, and a noise term from 0 to 0.3, so both the
    // mains and the pair have something to fit.
    r.target.push_back(0.3 * c0 - 0.2 * r.cells[1].back() + 0.1 * c0 * r.cells[2].back() +
                       0.05 * static_cast<double>(rng() % 7));
    r.mass.push_back(1.0);
  }
  return r;
}

// One measure per raw feature, as long as its cell count (4, 3 and 5) and summing to 1.
const std::vector<std::vector<double>> kMeasures = {
    {0.1, 0.2, 0.3, 0.4}, {0.5, 0.25, 0.25}, {0.2, 0.2, 0.2, 0.2, 0.2}};

// Three main effects, a pair and a triple, several with cells sharing a band. The value counts
// follow the band counts: 3 * 2 = 6 for the pair and 2 * 2 * 2 = 8 for the triple.
BandTableMap distil_map() {
  BandTableMap map;
  for (BandTable t : {band_table_of({0}, {{0, 1, 1, 2}}, {0.1, -0.2, 0.3}),
                      band_table_of({1}, {{0, 1, 2}}, {0.0, 0.1, -0.1}),
                      band_table_of({2}, {{0, 1, 2, 3, 4}}, {0.2, 0.1, 0.0, -0.1, -0.2}),
                      band_table_of({0, 2}, {{0, 1, 1, 2}, {0, 0, 1, 1, 1}}, {0.1, 0, 0, 0.2, -0.1, 0.05}),
                      band_table_of({0, 1, 2}, {{0, 1, 1, 1}, {0, 1, 1}, {0, 1, 1, 1, 1}},
                                    {0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08})}) {
    // The key is copied out first, as the table that holds it is moved into the map in the next
    // statement.
    FeatureSet key = t.u;
    map.emplace(std::move(key), std::move(t));
  }
  return map;
}

// The plain form: every change applied to the predictions in a pass of its own,
// the predictions rebuilt from scratch after each sweep.
void reference_distil(BandTableMap& map, double& f0, const DistilRows& r, std::uint64_t sweeps, double scale) {
  std::vector<FeatureSet> order;
  // Pairs are updated before main effects, each group in map order. Tables of three or more
  // features are left out of the order and so keep their values, though they still count in the
  // predictions.
  for (const int arity : {2, 1})
    for (const auto& [key, t] : map)
      if (static_cast<int>(key.size()) == arity) order.push_back(key);
  std::map<FeatureSet, std::vector<std::uint64_t>> labels;
  std::map<FeatureSet, std::vector<double>> anchor, weight, prior;
  // -0.0 is the exact identity of floating-point addition; starting from 0.0 would turn a sum of
  // negative zeros into 0.0.
  double total = -0.0;
  for (const double v : r.h) total += v;
  for (const auto& [key, t] : map) {
    labels[key] = band_labels(BandLayout{t.raw_ids, t.band_maps, t.band_counts}, r.cells, r.h.size()).value();
    // The anchor is the value before the first sweep. It stays fixed through all sweeps, so the
    // pull does not drift along with the fitted values.
    anchor[key] = t.values;
    std::vector<double>& w = weight[key];
    w.assign(t.values.size(), 0.0);
    for (std::size_t i = 0; i < r.h.size(); ++i) w[labels[key][i]] += r.h[i];
    const std::vector<BandTable> one = {t};
    // The prior strength, a share of the total curvature, is spread over the band cells by the
    // measures; the single table in the list gives the single entry read here.
    prior[key] = band_cell_weights(one, kMeasures, scale * total).value()[0];
  }
  const auto predict = [&] {
    std::vector<double> p(r.h.size(), f0);
    for (const auto& [key, t] : map)
      for (std::size_t i = 0; i < p.size(); ++i) p[i] += t.values[labels[key][i]];
    return p;
  };
  for (std::uint64_t s = 0; s < sweeps; ++s) {
    for (const FeatureSet& key : order) {
      // Predictions are taken anew for each table, so a table sees the updates made earlier in the
      // same sweep. Using one set for the whole sweep would give different numbers.
      const std::vector<double> p = predict();
      std::vector<double>& v = map.at(key).values;
      std::vector<double> num(v.size(), 0.0);
      for (std::size_t i = 0; i < p.size(); ++i) {
        const std::uint64_t c = labels[key][i];
        // Adding v[c] back removes the table's own part from the prediction, so the cell is
        // refitted to what all the other terms leave over.
        num[c] += r.h[i] * ((r.target[i] - p[i]) + v[c]);
      }
      // A weighted mean of anchor and residuals: prior 2, anchor 0.5, weight 8 and num 8 give (1 +
      // 8) / 10 = 0.9. A cell without rows has weight and num 0 and falls back to its anchor; with
      // no prior either, it keeps its value.
      for (std::size_t c = 0; c < v.size(); ++c)
        if (weight[key][c] + prior[key][c] > 0.0)
          v[c] = (prior[key][c] * anchor[key][c] + num[c]) / (weight[key][c] + prior[key][c]);
    }
    const std::vector<double> p = predict();
    double res = -0.0;
    for (std::size_t i = 0; i < p.size(); ++i) res += r.h[i] * (r.target[i] - p[i]);
    // The intercept moves last in a sweep, by the curvature-weighted mean residual left after the
    // table updates.
    f0 += res / total;
  }
}

TEST(DistilBands, FoldedUpdatesEqualThePlainBackfitAfterOneAndManySweeps) {
  const DistilRows rows = distil_rows(20000, 2);  // cell 2 of raw 0 has no rows
  for (const std::uint64_t sweeps : {1u, 40u}) {
    BandingOptions o;
    o.distil_sweeps = sweeps;
    BandTableMap map = distil_map(), ref = distil_map();
    double f0 = 0.25, f0_ref = 0.25;
    ASSERT_TRUE(distil_bands(map, f0, rows.view(), kMeasures, o).has_value());
    // The reference gets the same prior scale that the options hold, the product of their two
    // factors.
    reference_distil(ref, f0_ref, rows, sweeps, o.unit_factor * o.pseudo_share);
    EXPECT_NEAR(f0, f0_ref, 1e-12 * std::fabs(f0_ref));
    for (const auto& [key, t] : map) {
      const std::vector<double>& want = ref.at(key).values;
      for (std::size_t c = 0; c < want.size(); ++c)
        EXPECT_NEAR(t.values[c], want[c], 1e-12 * std::max(1.0, std::fabs(want[c]))) << to_string(key) << c;
    }
    // The triple only enters the predictions; the main effect of raw 0 keeps
    // its band 1 (cells 1 and 2) fitted, and the pair's cells without rows
    // return to their anchors.
    EXPECT_EQ(map.at(test::features({0, 1, 2})).values, distil_map().at(test::features({0, 1, 2})).values);
    // Same bits at every width.
    BandTableMap wide = distil_map();
    // Tables and intercept are both updated in place, so the second run starts from a new map and
    // a new f0.
    double f0_wide = 0.25;
    ASSERT_TRUE(at_width(8, [&] { return distil_bands(wide, f0_wide, rows.view(), kMeasures, o); }).has_value());
    EXPECT_EQ(wide, map);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(f0_wide), std::bit_cast<std::uint64_t>(f0));
  }
  // One sweep differs from forty: the sweep count is not cut short.
  BandingOptions one, forty;
  // Only one of the two options sets a sweep count; the other runs with the default.
  one.distil_sweeps = 1;
  BandTableMap a = distil_map(), b = distil_map();
  double fa = 0.25, fb = 0.25;
  ASSERT_TRUE(distil_bands(a, fa, rows.view(), kMeasures, one).has_value());
  ASSERT_TRUE(distil_bands(b, fb, rows.view(), kMeasures, forty).has_value());
  EXPECT_NE(a, b);
}

TEST(DistilBands, CellsWithoutRowsGoToTheirAnchorsAndHighOrderOnlyMovesTheIntercept) {
  // Raw 0 cell 3 is its own band in the main effect; no row reaches it.
  DistilRows rows = distil_rows(3000, 3);
  BandTableMap map;
  BandTable main = band_table_of({0}, {{0, 1, 2, 3}}, {0.4, 0.3, 0.2, 0.9});
  map.emplace(main.u, main);
  BandingOptions o;
  double f0 = 0.0;
  ASSERT_TRUE(distil_bands(map, f0, rows.view(), kMeasures, o).has_value());
  // No row reaches band 3, so its value must come back as exactly 0.9, with no tolerance, while
  // band 1 has rows and must move off 0.3.
  EXPECT_EQ(map.at(main.u).values[3], 0.9);
  EXPECT_NE(map.at(main.u).values[1], 0.3);

  // Only a triple: the sweep order is empty and only f0 moves, to the
  // curvature-weighted mean residual.
  BandTableMap high;
  BandTable triple = distil_map().at(test::features({0, 1, 2}));
  high.emplace(triple.u, triple);
  double g0 = 0.0;
  ASSERT_TRUE(distil_bands(high, g0, rows.view(), kMeasures, o).has_value());
  EXPECT_EQ(high.at(triple.u).values, triple.values);
  const std::vector<std::uint64_t> labels =
      band_labels(BandLayout{triple.raw_ids, triple.band_maps, triple.band_counts}, rows.cells, rows.h.size()).value();
  // The expected intercept is computed directly: it starts from 0 and the triple stays fixed, so
  // one sweep reaches the mean residual and further sweeps add nothing beyond rounding.
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < rows.h.size(); ++i) {
    num += rows.h[i] * (rows.target[i] - triple.values[labels[i]]);
    den += rows.h[i];
  }
  EXPECT_NEAR(g0, num / den, 1e-12);

  // A key whose table holds fewer values than its bands give fails by name.
  BandTableMap broken;
  // Four bands but two values: reading the value of band 2 would run past the end, so it has to be
  // caught as an index error.
  BandTable bad = band_table_of({0}, {{0, 1, 2, 3}}, {0.0, 0.0});
  broken.emplace(bad.u, bad);
  double h0 = 0.0;
  test::expect_internal(distil_bands(broken, h0, rows.view(), kMeasures, o).error(),
                        test::index_error("distil value"));
}

// ---------------------------------------------------------------- driver

struct FittedTables {
  vostrel::test::Data data;
  TableModel model;
  std::vector<std::vector<std::uint32_t>> cells;
  std::vector<double> h, mass, target;

  // Hands out views into this object, which must therefore outlive the inputs. The default cap is
  // infinite, leaving sigma alone to set the budget.
  BandingInputs inputs(double sigma, double mse_cap = std::numeric_limits<double>::infinity()) const {
    BandingInputs in;
    in.cells = cells;
    in.h = h;
    in.mass = mass;
    in.target = target;
    in.sigma = sigma;
    in.mse_cap = mse_cap;
    return in;
  }
};

// A Poisson booster on 4 features of up to 24 bins as a tables-only model:
// order 1 gives main effects only; order 3 pairs and triples, with the
// triples factored by a small table-cell limit.
FittedTables fitted(std::uint8_t order, std::uint64_t seed) {
  FittedTables f;
  f.data = vostrel::test::make_data(3000, 4, seed, 24);
  // Counts with a pair and a triple in their mean, so the trees need both.
  std::mt19937_64 gen(seed);
  // The generated responses are replaced by Poisson counts. Clamping eta to the range -3 to 3
  // keeps their means between about 0.05 and 20. The sampling method is left to the standard
  // library, so the counts may differ between platforms.
  for (std::size_t r = 0; r < f.data.yp.size(); ++r) {
    const auto& x = f.data.x;
    const double eta = 0.3 * x[0][r] + 0.4 * x[1][r] * x[2][r] + 0.5 * x[0][r] * x[1][r] * x[3][r];
    std::poisson_distribution<int> pois(std::exp(std::clamp(eta, -3.0, 3.0)));
    f.data.yp[r] = static_cast<float>(pois(gen));
  }
  BoostConfig c;
  c.n_trees = 50;
  c.learning_rate = 0.3f;
  FitInputs in = vostrel::test::inputs_for(SingleOutputLoss::Poisson, seed);
  in.interaction.max_order = order;
  auto fit = fit_ensemble(c, f.data.design, f.data.yp, in, {});
  EXPECT_TRUE(fit.has_value());
  // ASSERT macros need a function returning void, so a failed step is recorded with EXPECT and the
  // partly filled result is returned.
  if (!fit) return f;
  OverflowPolicy policy = vostrel::test::policy_of(OverflowPolicy::Mode::Factored);
  // The limit separates the orders: at 24 bins an axis a pair has 576 cells and fits, while a
  // triple has 13,824 and is factored.
  policy.max_table_cells = 2000;
  auto phases = vostrel::test::run_phases(fit->model, f.data.design, RefMeasure::product_marginals(1.0f), policy);
  EXPECT_TRUE(phases.has_value()) << (phases ? "" : to_string(phases.error()));
  if (!phases) return f;
  TableBank bank = std::move(phases->bank);
  // The trees leave few triples; factored effects of threshold boxes stand in
  // for the high orders.
  if (order >= 3) {
    std::mt19937_64 rng(seed + 1);
    for (const std::vector<std::uint32_t>& raws : {std::vector<std::uint32_t>{0, 1, 2}, {1, 2, 3}}) {
      FactoredEffect e;
      for (const std::uint32_t r : raws) {
        // Each axis is copied from the main effect of the same raw feature, so the effect shares
        // the bank's grid; the axis weights are uniform over the merged bins.
        e.u.push_back(FeatureId{r});
        for (const EffectTable& t : bank.tables)
          if (t.u.size() == 1 && t.u[0].value == r) e.axes.push_back(t.axes[0]);
        e.per_axis_w.push_back(std::vector<double>(bank.merged_grids[r].n_bins, 1.0 / bank.merged_grids[r].n_bins));
      }
      for (int b = 0; b < 4; ++b) {
        FactoredBox box;
        for (const AxisId& a : e.axes) {
          // The cut lies between 1 and cells - 1, so both sides of the threshold hold at least one
          // cell. For ten cells it runs from 1 to 9.
          const std::uint64_t cut = 1 + rng() % (a.cells - 1);
          std::vector<bool> low(a.cells);
          for (std::uint64_t c = 0; c < a.cells; ++c) low[c] = c < cut;
          box.low.push_back(std::move(low));
        }
        // Three axes with two sides each give eight corner values, from -0.2 to 0.2 in steps of
        // 0.05. The cast to int comes before the subtraction, which would wrap around on the
        // unsigned remainder.
        for (int c = 0; c < 8; ++c) box.p.push_back(0.05 * static_cast<double>(static_cast<int>(rng() % 9) - 4));
        e.boxes.push_back(std::move(box));
      }
      bank.factored.push_back(std::move(e));
    }
  }
  f.model = build_table_model(fit->model, std::move(bank));
  EXPECT_TRUE(f.model.validate().has_value()) << to_string(f.model.validate().error());
  f.cells = f.model.merged_cell_columns(f.data.design).value();
  // The banding target is the model's own raw score, so the distance measured later is the one
  // between banded and unbanded predictions. The curvature is exp(score), the second derivative of
  // the Poisson loss under a log link, and each row has mass 1.
  const std::vector<float> raw = f.model.predict_raw(f.data.design, std::nullopt).value();
  for (const float s : raw) {
    f.target.push_back(static_cast<double>(s));
    f.h.push_back(std::exp(static_cast<double>(s)));
    f.mass.push_back(1.0);
  }
  return f;
}

// Fitted once, on first use, and shared by the tests. The reference is const, so a test that needs
// altered rows or tables works on a copy.
const FittedTables& main_only() {
  static const FittedTables f = fitted(1, 3);
  return f;
}
const FittedTables& rich() {
  static const FittedTables f = fitted(3, 8);
  return f;
}

// Fewer selection rows than the fitted 3000, and a fixed seed, so repeated calls draw the same
// rows.
BandingOptions small_options() {
  BandingOptions o;
  o.max_select_rows = 2000;
  o.pseudo_rows = 500;
  o.seed = 4;
  return o;
}

std::vector<double> predict(const TableModel& m, const BinnedMatrix& x) {
  const std::vector<float> p = m.predict_raw(x, std::nullopt).value();
  return {p.begin(), p.end()};
}

TEST(BandTableModel, BudgetAndRowChecksInTheirOrder) {
  const FittedTables& f = rich();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string tail = "): with no noise scale and no deviance cap nothing bounds the move";
  struct Case {
    double sigma, cap;
    std::string numbers;
  };
  // Infinite sigma together with an infinite cap, NaN in either place and a negative cap all end
  // in the same message, which prints both numbers as they were given.
  for (const Case& c : {Case{inf, inf, "inf, mse_cap inf"}, Case{nan, 1.0, "NaN, mse_cap 1"},
                        Case{0.1, nan, "0.1, mse_cap NaN"}, Case{0.0, -0.5, "0, mse_cap -0.5"}}) {
    // The budget comes first: even broken rows are not looked at.
    BandingInputs in = f.inputs(c.sigma, c.cap);
    in.h = in.h.first(10);
    const auto out = band_table_model(f.model, in, small_options());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(error_text(out.error()),
              "invalid input: banding needs a finite, non-negative budget (sigma " + c.numbers + tail);
  }
  const auto expect_error = [&](BandingInputs in, BandingOptions o, const std::string& text) {
    const auto out = band_table_model(f.model, in, o);
    ASSERT_FALSE(out.has_value()) << text;
    EXPECT_EQ(error_text(out.error()), text);
  };
  const std::string lengths = "shape mismatch: banding row inputs have inconsistent lengths";
  // Each case breaks one length by itself: the curvatures, then the masses, then a single cell
  // column. The fourth passes two whole columns for four raw features and gets its own message.
  BandingInputs short_h = f.inputs(0.1);
  short_h.h = short_h.h.first(short_h.h.size() - 1);
  expect_error(short_h, small_options(), lengths);
  BandingInputs short_mass = f.inputs(0.1);
  short_mass.mass = short_mass.mass.first(10);
  expect_error(short_mass, small_options(), lengths);
  std::vector<std::vector<std::uint32_t>> short_cells = f.cells;
  short_cells[1].pop_back();
  BandingInputs sc = f.inputs(0.1);
  sc.cells = short_cells;
  expect_error(sc, small_options(), lengths);
  BandingInputs few = f.inputs(0.1);
  few.cells = std::span(f.cells).first(2);
  expect_error(few, small_options(), "shape mismatch: banding cells has 2 raw features, bank 4");

  BandingOptions none = small_options();
  none.max_select_rows = 0;
  expect_error(f.inputs(0.1), none, "invalid input: banding needs max_select_rows >= 1");
  // The copy is static because the returned inputs are views into it; a local one would be gone by
  // the time they are used. Each call overwrites it, so only the latest inputs may be used.
  const auto with = [&](std::vector<double> FittedTables::*field, std::size_t row, double v) {
    static FittedTables copy;
    copy = f;
    (copy.*field)[row] = v;
    return copy.inputs(0.1);
  };
  expect_error(with(&FittedTables::h, 7, nan), small_options(),
               "invalid input: banding h row 7 must be finite and >= 0, got NaN");
  expect_error(with(&FittedTables::h, 3, -1.0), small_options(),
               "invalid input: banding h row 3 must be finite and >= 0, got -1");
  expect_error(with(&FittedTables::mass, 5, nan), small_options(),
               "invalid input: banding mass row 5 must be finite and >= 0, got NaN");
  expect_error(with(&FittedTables::mass, 6, -1.0), small_options(),
               "invalid input: banding mass row 6 must be finite and >= 0, got -1");
  // A negative sigma or tolerance squares into a valid budget; both are refused.
  expect_error(f.inputs(-1.0), small_options(), "invalid input: banding sigma must be >= 0, got -1");
  for (const double t : {-1.0, nan, inf}) {
    BandingOptions o = small_options();
    o.tolerance = t;
    expect_error(f.inputs(0.1, 1.0), o,
                 "invalid input: banding tolerance must be finite and >= 0, got " + fmt_float(t));
  }
  expect_error(with(&FittedTables::target, 9, inf), small_options(),
               "invalid input: banding target row 9 must be finite, got inf");
  // Zeros pass the row-by-row check, which allows >= 0, so it is their total that has to be
  // refused.
  FittedTables zero = f;
  std::fill(zero.h.begin(), zero.h.end(), 0.0);
  expect_error(zero.inputs(0.1), small_options(),
               "invalid input: banding needs a positive, finite curvature total on its selection rows, got 0");
}

// A pseudo-row count above the ceiling is refused after the row checks and
// before anything is drawn.
TEST(BandTableModel, PseudoRowCountsAboveTheCeilingAreRefused) {
  const FittedTables& f = rich();
  struct Case {
    std::uint64_t pseudo_rows;
    bool bad_h_row;
    std::string text;
  };
  const std::vector<Case> cases{
      {kMaxPseudoRows + 1, false, "invalid input: pseudo_rows 1048577 exceeds the largest pseudo-row count 1048576"},
      {std::uint64_t{1} << 40, false,
       "invalid input: pseudo_rows 1099511627776 exceeds the largest pseudo-row count 1048576"},
      {std::uint64_t{1} << 40, true, "invalid input: banding h row 2 must be finite and >= 0, got -1"},
  };
  // The third case breaks a row and the count together, and the row's message wins, which fixes
  // the order of the two checks.
  for (const Case& c : cases) {
    FittedTables copy = f;
    if (c.bad_h_row) copy.h[2] = -1.0;
    BandingOptions o = small_options();
    o.pseudo_rows = c.pseudo_rows;
    const auto out = band_table_model(copy.model, copy.inputs(0.1), o);
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(error_text(out.error()), c.text);
  }
  // The ceiling itself and zero are both accepted.
  EXPECT_TRUE(check_pseudo_rows(kMaxPseudoRows).has_value());
  EXPECT_TRUE(check_pseudo_rows(0).has_value());
  EXPECT_FALSE(check_pseudo_rows(kMaxPseudoRows + 1).has_value());
}

TEST(BandTableModel, MainEffectsOnlyComeBackUnchanged) {
  const FittedTables& f = main_only();
  ASSERT_TRUE(f.model.bank.factored.empty());
  for (const EffectTable& t : f.model.bank.tables) ASSERT_EQ(t.u.size(), 1u);
  const auto out = band_table_model(f.model, f.inputs(0.2, 0.01), small_options());
  ASSERT_TRUE(out.has_value()) << error_text(out.error());
  const BandingReport& r = out->report;
  EXPECT_EQ(r.tables, 0u);
  // The noise budget is (0.75 * 0.2)^2 = 0.0225 and the cap is 0.01; the smaller of the two
  // becomes the budget.
  EXPECT_DOUBLE_EQ(r.budget, 0.01);
  EXPECT_DOUBLE_EQ(r.noise_budget, 0.0225);
  EXPECT_EQ(r.deviance_budget, 0.01);
  EXPECT_EQ(r.tolerance, 0.75);
  EXPECT_TRUE(r.cells_before.empty() && r.cells_after.empty() && r.reordered.empty() && !r.skipped);
  EXPECT_EQ(r.selected_mse + r.combined_mse + r.allocation_budget, 0.0);
  EXPECT_EQ(out->model.bank, f.model.bank);
}

// The band-mass-weighted mean along every axis of every table, worst over all.
double worst_axis_mean(const TableModel& m, std::span<const std::vector<double>> measures) {
  double worst = 0.0;
  for (const EffectTable& t : m.bank.tables) {
    const BandTable b = [&] {
      BandTable x = effect_band_layout(t, measures).value();
      x.values = t.values.to_dense().value();
      return x;
    }();
    // The mass of a band is the measure summed over its cells, so a weighted sum over bands equals
    // one over the cells beneath them.
    std::vector<std::vector<double>> masses;
    for (std::size_t k = 0; k < b.raw_ids.size(); ++k)
      masses.push_back(band_mass(measures[b.raw_ids[k]], b.band_maps[k], b.band_counts[k]).value());
    const std::size_t n_axes = b.band_counts.size();
    for (std::size_t k = 0; k < n_axes; ++k) {
      // Σ over axis k of mass * value, for every cell of the other axes.
      std::map<std::vector<std::uint64_t>, double> sums;
      std::vector<std::uint64_t> idx(n_axes, 0);
      for (std::size_t flat = 0; flat < b.values.size(); ++flat) {
        // Setting the coordinate of axis k to 0 gives all cells along that axis the same key, so
        // their weighted values add up in one entry.
        std::vector<std::uint64_t> rest = idx;
        rest[k] = 0;
        sums[rest] += masses[k][idx[k]] * b.values[flat];
        // Steps the index in row-major order, in line with flat: the last axis advances first and
        // carries into the one before. For shape 2 x 3 it runs (0, 0), (0, 1), (0, 2), (1, 0).
        for (std::size_t j = n_axes; j-- > 0;) {
          if (++idx[j] < b.band_counts[j]) break;
          idx[j] = 0;
        }
      }
      for (const auto& [_, s] : sums) worst = std::max(worst, std::fabs(s));
    }
  }
  return worst;
}

TEST(BandTableModel, RichModelUnderAMetBudgetIsBandedPurifiedAndReproducible) {
  const FittedTables& f = rich();
  std::uint64_t pairs = 0, want_before = 0;
  for (const EffectTable& t : f.model.bank.tables) pairs += t.u.size() >= 2;
  ASSERT_GT(pairs, 0u);
  ASSERT_FALSE(f.model.bank.factored.empty()) << "the fixture should factor its triples";
  std::map<std::uint8_t, std::uint64_t> before;
  // Counts the full merged grid under a feature set, so dense and factored effects are measured
  // alike in the totals before banding.
  const auto cells_of = [&](const FeatureSet& u) {
    std::uint64_t n = 1;
    for (const FeatureId id : u) n *= f.model.bank.merged_grids[id.value].n_bins;
    return n;
  };
  for (const EffectTable& t : f.model.bank.tables)
    if (t.u.size() >= 2) before[static_cast<std::uint8_t>(t.u.size())] += cells_of(t.u);
  for (const FactoredEffect& e : f.model.bank.factored) before[static_cast<std::uint8_t>(e.u.size())] += cells_of(e.u);
  (void)want_before;

  const BandingInputs in = f.inputs(0.1);
  const auto run = [&](std::size_t width) {
    return at_width(width, [&] { return band_table_model(f.model, in, small_options()); });
  };
  const auto out = run(1);
  ASSERT_TRUE(out.has_value()) << error_text(out.error());
  const BandingReport& r = out->report;
  EXPECT_FALSE(r.skipped) << *r.skipped;
  EXPECT_EQ(r.tables, pairs + f.model.bank.factored.size());
  EXPECT_EQ(r.cells_before, before);
  // Sigma 0.1 with no cap: 0.75^2 * 0.01 = 0.005625.
  EXPECT_DOUBLE_EQ(r.budget, 0.75 * 0.75 * 0.01);
  EXPECT_LE(r.combined_mse, r.budget);
  EXPECT_GE(r.calibration_rounds, 2u);
  EXPECT_GT(r.selected_mse, 0.0);
  const TableModel& m = out->model;
  EXPECT_TRUE(m.validate().has_value()) << error_text(m.validate().error());
  // The high-order effects come back as dense banded tables, so none is left in factored form.
  EXPECT_TRUE(m.bank.factored.empty());
  std::uint64_t largest = 0;
  std::map<std::uint8_t, std::uint64_t> after;
  for (const EffectTable& t : m.bank.tables) {
    if (t.u.size() < 2) continue;
    const std::uint64_t n = t.values.n_cells();
    after[static_cast<std::uint8_t>(t.u.size())] += n;
    largest = std::max(largest, n);
  }
  EXPECT_EQ(r.cells_after, after);
  EXPECT_EQ(r.largest_after, largest);
  // Strict order by feature set also rules out two tables on the same set.
  for (std::size_t i = 1; i < m.bank.tables.size(); ++i) EXPECT_LT(m.bank.tables[i - 1].u, m.bank.tables[i].u);
  // Centred along every axis under the prior measures.
  const auto measures = normalised_axis_weights(f.model.bank, nullptr).value();
  // Starting at 1 keeps the tolerance at 1e-12 or more when all values are small; larger values
  // widen it in proportion.
  double scale = 1.0;
  for (const EffectTable& t : m.bank.tables)
  {
    const std::vector<double> values = t.values.to_dense().value();
    for (const double v : values) scale = std::max(scale, std::fabs(v));
  }
  EXPECT_LE(worst_axis_mean(m, measures), 1e-12 * scale);
  // Supports hold the rows' mass.
  for (const EffectTable& t : m.bank.tables) {
    // Each row adds its mass of 1 to one cell of a table, so each support sums to the number of
    // rows.
    double s = 0.0;
    const std::vector<double> support = t.support.to_dense().value();
    for (const double v : support) s += v;
    EXPECT_NEAR(s, static_cast<double>(f.h.size()), 1e-9) << to_string(t.u);
  }
  // Close to the source on the training rows; the source is untouched.
  const std::vector<double> p = predict(m, f.data.design);
  double mse = 0.0, wsum = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    mse += f.h[i] * (p[i] - f.target[i]) * (p[i] - f.target[i]);
    wsum += f.h[i];
  }
  // A loose bound, 10 * 0.005625 = 0.05625, taken over all training rows, whereas the selection
  // sees at most 2000 of them.
  EXPECT_LT(mse / wsum, 10.0 * r.budget);
  EXPECT_EQ(predict(f.model, f.data.design), f.target);
  // Every width gives the same model and report.
  for (const std::size_t width : {4u, 8u}) {
    const auto again = run(width);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->model.bank, m.bank) << width;
    // Bit patterns are compared, as == would let 0.0 and -0.0 pass as the same.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(again->report.combined_mse), std::bit_cast<std::uint64_t>(r.combined_mse));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(again->report.selected_mse), std::bit_cast<std::uint64_t>(r.selected_mse));
    EXPECT_EQ(again->report.cells_after, r.cells_after);
  }
}

TEST(BandTableModel, UnmetBudgetLeavesTheModelUnbanded) {
  const FittedTables& f = rich();
  // A budget of exactly zero is valid input, so the call succeeds; since banding still moves the
  // predictions, the report carries the reason for skipping and the model comes back as it was.
  const auto out = band_table_model(f.model, f.inputs(0.0, 0.0), small_options());
  ASSERT_TRUE(out.has_value()) << error_text(out.error());
  const BandingReport& r = out->report;
  ASSERT_TRUE(r.skipped);
  EXPECT_EQ(r.budget, 0.0);
  EXPECT_GT(r.combined_mse, 0.0);
  EXPECT_EQ(*r.skipped, "banding cannot meet its fidelity budget (" + exponent_text(r.combined_mse) +
                            " > 0.000e0) even at the finest resolution; tables left unbanded");
  // The pattern fixes the number format apart from the values: one digit, three decimals, and an
  // exponent without plus sign.
  EXPECT_TRUE(std::regex_match(*r.skipped, std::regex(R"(^banding cannot meet its fidelity budget \((\d\.\d{3}e-?\d+) > (\d\.\d{3}e-?\d+)\) even at the finest resolution; tables left unbanded$)")));
  EXPECT_EQ(out->model.bank, f.model.bank);
}

TEST(BandTableModel, ExponentText) {
  EXPECT_EQ(exponent_text(0.001234), "1.234e-3");
  EXPECT_EQ(exponent_text(2.5), "2.500e0");
  // 1.2345 lies exactly halfway between two results and goes to the even digit, 1.234. The
  // exponent has no plus sign and no padding, unlike the 1.234e+04 of printf.
  EXPECT_EQ(exponent_text(12345.0), "1.234e4");
  EXPECT_EQ(exponent_text(1e-100), "1.000e-100");
  EXPECT_EQ(exponent_text(0.0), "0.000e0");
  EXPECT_EQ(exponent_text(std::numeric_limits<double>::infinity()), "inf");
}

TEST(BandTableModel, DuplicateFeatureSetsAreRefusedAndBandedMainsBandAgain) {
  const FittedTables& f = rich();
  // A factored effect on the feature set of a dense table.
  TableModel dup = f.model;
  ASSERT_FALSE(dup.bank.factored.empty());
  const FactoredEffect& e = dup.bank.factored.front();
  // Starts from an empty table and takes over the feature set and axes of the factored effect, so
  // that the shared feature set is what gets refused; the zero tensors have the shape of those
  // axes.
  EffectTable dense = test::dense_table({}, {}, {0.0});
  dense.u = e.u;
  dense.axes = e.axes;
  std::vector<std::uint64_t> shape;
  for (const AxisId& a : e.axes) shape.push_back(a.cells);
  dense.values = Tensor::zeros(shape).value();
  dense.support = Tensor::zeros(shape).value();
  dup.bank.tables.push_back(dense);
  const auto refused = band_table_model(dup, f.inputs(0.1), small_options());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
  EXPECT_NE(refused.error().message.find("duplicates the feature set of"), std::string::npos)
      << refused.error().message;

  // Drop the main effect of a raw feature that a pair holds: purification
  // re-creates it on the pair's bands, and the result bands again.
  TableModel no_main = f.model;
  const EffectTable* pair = nullptr;
  for (const EffectTable& t : no_main.bank.tables)
    if (t.u.size() == 2) pair = &t;
  ASSERT_NE(pair, nullptr);
  // The id is copied before the erase, which shifts the tables and leaves the pair pointer no
  // longer reliable.
  const FeatureId raw = pair->u[0];
  std::erase_if(no_main.bank.tables, [&](const EffectTable& t) { return t.u.size() == 1 && t.u[0] == raw; });
  const auto once = band_table_model(no_main, f.inputs(0.1), small_options());
  ASSERT_TRUE(once.has_value()) << error_text(once.error());
  bool banded_main = false;
  // A main effect with band_of set lies on bands and not on the full grid; the second call must
  // accept such a table as input.
  for (const EffectTable& t : once->model.bank.tables) banded_main |= t.u.size() == 1 && t.axes[0].band_of.has_value();
  EXPECT_TRUE(banded_main);
  const auto twice = band_table_model(once->model, f.inputs(0.1), small_options());
  ASSERT_TRUE(twice.has_value()) << error_text(twice.error());
  EXPECT_TRUE(twice->model.validate().has_value());
}

}  // namespace
}  // namespace vostrel::banding
