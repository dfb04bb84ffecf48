/*
 * Checks the path from cut lists to bands. axis_band_map turns one axis's cuts and cell order into
 * a band number per cell; band_labels and row_band_cells combine such maps into one block number
 * per row, and band_ranges_and_cells lists what each band holds. Fixed cases pin the numbering and
 * the error messages, while seeded random layouts hold the bulk labels against the one-row path. A
 * map travels with its band count, because a band can be empty and the count cannot then be read
 * off the map.
 */
#include "banding/band_maps.hpp"

#include <gtest/gtest.h>

#include <random>

#include "banding_fixtures.hpp"

namespace vostrel::banding {
namespace VOSTREL_TEST_SCOPE {

using test::expect_internal;
using test::index_error;

// As an order, this puts cell p at position p, so the expected maps can be read by position.
std::vector<std::uint32_t> identity(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// Position 0 always forms a band of its own when more positions follow. With cut 5 over eight
// positions the bands are 0, 1..4 and 5..7, hence three. Cuts at 0 or 1 therefore add nothing.
TEST(AxisBandMap, CutsBecomeRunsOfPositions) {
  struct Case {
    // Listed by priority, not by position; `count` takes a prefix of this list, and a count above
    // its length takes it all.
    std::vector<std::uint32_t> cuts;
    std::uint64_t count;
    // order[p] is the cell at position p, while `map` is indexed by cell. In the reversed case
    // cell 7 sits at position 0 and so gets band 0.
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> map;
    std::uint64_t bands;
  };
  const Case cases[] = {
      {{5}, 1, identity(8), {0, 1, 1, 1, 1, 2, 2, 2}, 3},
      {{1, 0}, UINT64_MAX, identity(8), {0, 1, 1, 1, 1, 1, 1, 1}, 2},
      {{}, UINT64_MAX, identity(1), {0}, 1},
      {{}, UINT64_MAX, {}, {}, 1},
      {{6, 3}, 10, identity(8), {0, 1, 1, 2, 2, 2, 3, 3}, 4},     // ladder above the list: all cuts
      {{6, 3, 2}, 2, identity(8), {0, 1, 1, 2, 2, 2, 3, 3}, 4},   // only the first two
      {{3, 3}, UINT64_MAX, identity(6), {0, 1, 1, 3, 3, 3}, 4},   // a repeated cut leaves band 2 empty
      {{8, 9, 0}, UINT64_MAX, identity(8), {0, 1, 1, 1, 1, 1, 1, 1}, 2},  // cuts at or beyond P
      {{5}, 1, {7, 6, 5, 4, 3, 2, 1, 0}, {2, 2, 2, 1, 1, 1, 1, 0}, 3},    // reversed order
  };
  for (const Case& c : cases) {
    const auto got = axis_band_map(c.cuts, c.count, c.order);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->map, c.map);
    EXPECT_EQ(got->count, c.bands);
  }
}

TEST(AxisBandMap, DistinctUsableCutsGiveTwoMoreBands) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    // At least three positions, so at least one cut (position 2) exists.
    const std::uint32_t n = 3 + static_cast<std::uint32_t>(rng() % 30);
    std::vector<std::uint32_t> cuts;
    for (std::uint32_t p = 2; p < n; ++p) cuts.push_back(p);
    std::shuffle(cuts.begin(), cuts.end(), rng);
    // The + 1 lets k reach the full list as well as 0. For n = 5 the cuts are 2, 3 and 4, and
    // taking k = 2 of them gives four bands.
    const std::uint64_t k = rng() % (cuts.size() + 1);
    const auto got = axis_band_map(cuts, k, test::shuffled_order(n, rng)).value();
    EXPECT_EQ(got.count, k + 2);
  }
}

// Three positions give a map of three slots, so cell 5 has nowhere to go. The cut list is empty,
// which shows that the order itself is checked.
TEST(AxisBandMap, PositionBeyondTheOrderFails) {
  const std::vector<std::uint32_t> order = {0, 1, 5};
  expect_internal(axis_band_map({}, UINT64_MAX, order).error(), index_error("label position"));
}

TEST(BandLabels, MatchOneRowAtATimeOnRandomLayouts) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 30; ++trial) {
    const std::size_t n_raw = 5, n_rows = 200;
    std::vector<std::uint32_t> raw_cells(n_raw);
    std::vector<std::vector<std::uint32_t>> row_cells(n_raw);
    for (std::size_t r = 0; r < n_raw; ++r) {
      raw_cells[r] = 2 + static_cast<std::uint32_t>(rng() % 10);
      for (std::size_t i = 0; i < n_rows; ++i) row_cells[r].push_back(static_cast<std::uint32_t>(rng() % raw_cells[r]));
    }
    const std::size_t order = 1 + rng() % 4;
    std::vector<std::uint64_t> raws, counts;
    std::vector<std::vector<std::uint32_t>> maps;
    for (std::size_t k = 0; k < order; ++k) {
      // Axes are drawn independently, so one layout may use the same raw feature twice with
      // different maps.
      const std::uint64_t r = rng() % n_raw;
      std::vector<std::uint32_t> cuts;
      for (std::uint32_t p = 2; p < raw_cells[r]; ++p) cuts.push_back(p);
      std::shuffle(cuts.begin(), cuts.end(), rng);
      // The count of 0 to 4 may fall short of the cut list or exceed it, so both partial and full
      // prefixes occur.
      auto m = axis_band_map(cuts, rng() % 5, test::shuffled_order(raw_cells[r], rng)).value();
      raws.push_back(r);
      maps.push_back(m.map);
      counts.push_back(m.count);
    }
    const BandLayout layout{raws, maps, counts};
    const auto labels = band_labels(layout, row_cells, n_rows).value();
    ASSERT_EQ(labels.size(), n_rows);
    for (std::uint64_t i = 0; i < n_rows; ++i) EXPECT_EQ(labels[i], row_band_cells(layout, row_cells, i).value());
  }
}

TEST(BandLabels, RowMajorFirstAxisMostSignificant) {
  const std::vector<std::uint64_t> raws = {0, 1}, counts = {3, 4};
  const std::vector<std::vector<std::uint32_t>> maps = {{0, 1, 2}, {0, 1, 2, 3}};
  const std::vector<std::vector<std::uint32_t>> cells = {{1}, {2}};
  const BandLayout layout{raws, maps, counts};
  // Band 1 of 3 and band 2 of 4 give 1 * 4 + 2 = 6. If the last axis were the most significant,
  // the label would be 2 * 3 + 1 = 7.
  EXPECT_EQ(band_labels(layout, cells, 1).value(), std::vector<std::uint64_t>{6});
  EXPECT_EQ(row_band_cells(layout, cells, 0).value(), 6u);
  // No axes: label 0.
  EXPECT_EQ(band_labels(BandLayout{}, cells, 1).value(), std::vector<std::uint64_t>{0});
}

TEST(BandLabels, Failures) {
  const std::vector<std::uint64_t> raws = {0, 3}, counts = {2, 2};
  const std::vector<std::vector<std::uint32_t>> maps = {{0, 1}, {0, 1}};
  const std::vector<std::vector<std::uint32_t>> cells = {{1, 5}, {0, 0}};
  // Raw 3 has no column: fails even with zero rows.
  expect_internal(band_labels(BandLayout{raws, maps, counts}, cells, 0).error(), index_error("row cell"));
  // A short column.
  const std::vector<std::uint64_t> raws01 = {0, 1};
  // The columns hold two rows but three are asked for.
  expect_internal(band_labels(BandLayout{raws01, maps, counts}, cells, 3).error(), index_error("row cell"));
  expect_internal(row_band_cells(BandLayout{raws01, maps, counts}, cells, 2).error(), index_error("row cell"));
  // Cell 5 lies beyond the map.
  expect_internal(band_labels(BandLayout{raws01, maps, counts}, cells, 2).error(), index_error("band label"));
  // For the same cell the one-row path names the map where the bulk path names the label, so each
  // message is pinned separately.
  expect_internal(row_band_cells(BandLayout{raws01, maps, counts}, cells, 1).error(), index_error("band map"));
  // A product of band counts beyond 64 bits is refused, never wrapped.
  const std::vector<std::uint64_t> huge = {std::uint64_t{1} << 40, std::uint64_t{1} << 30};
  // The product is 2^70. With zero rows no label is computed, so the count check alone must raise
  // this error.
  expect_internal(band_labels(BandLayout{raws01, maps, huge}, cells, 0).error(),
                  "banding: block count exceeds 64 bits");
}

TEST(BandRangesAndCells, RangesAndCellListsPerBand) {
  const auto t = test::dense_table({0, 1}, {6, 3}, std::vector<double>(18, 0.0));
  BandingContext ctx = test::context_for({test::dense_source(t)}, {6, 3});
  // Set before the maps are built, because band_ranges_and_cells reads the orders from the context
  // and they must be the ones behind the maps.
  ctx.axis_orders[1] = {0, 2, 1};
  const auto a0 = axis_band_map(std::vector<std::uint32_t>{3, 3}, UINT64_MAX, ctx.axis_orders[0]).value();
  const auto a1 = axis_band_map(std::vector<std::uint32_t>{}, UINT64_MAX, ctx.axis_orders[1]).value();
  const std::vector<std::vector<std::uint32_t>> maps = {a0.map, a1.map};
  const auto got = band_ranges_and_cells(ctx, 0, maps).value();
  using R = std::pair<std::uint64_t, std::uint64_t>;
  // Ranges are half-open. The repeated cut 3 leaves band 2 with no positions, which shows as
  // kEmptyBandRange here and as an empty cell list below.
  EXPECT_EQ(got.ranges[0], (std::vector<R>{{0, 1}, {1, 3}, kEmptyBandRange, {3, 6}}));
  EXPECT_EQ(got.cells[0], (std::vector<std::vector<std::uint64_t>>{{0}, {1, 2}, {}, {3, 4, 5}}));
  EXPECT_EQ(got.ranges[1], (std::vector<R>{{0, 1}, {1, 3}}));
  // Positions 1 and 2 hold cells 2 and 1, yet the list reads 1, 2: cells come in ascending number,
  // not in axis order.
  EXPECT_EQ(got.cells[1], (std::vector<std::vector<std::uint64_t>>{{0}, {1, 2}}));

  expect_internal(band_ranges_and_cells(ctx, 1, maps).error(), index_error("table"));
  // Drops the order of raw 1, which the table's second axis needs.
  ctx.axis_orders.pop_back();
  expect_internal(band_ranges_and_cells(ctx, 0, maps).error(), index_error("axis order"));
}

}  // namespace
}  // namespace vostrel::banding
