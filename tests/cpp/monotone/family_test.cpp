// Family projection, line starts and axis cell maps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "monotone/monotone.hpp"
#include "monotone_fixtures.hpp"

namespace vostrel::test {
namespace VOSTREL_TEST_SCOPE {

// Tests how the tables of a feature family become signed step records along one constrained axis,
// and the index helpers for line starts and cell maps. Each test builds a small bank by hand,
// selects tables by index and compares the records with values worked out separately. Step j runs
// from merged cell j + 1 to j + 2, so n cells give n - 2 steps and cell 0 takes no part. Factored
// effects are enumerated while the work is small; beyond that only a lower bound on the floor is
// given. iota_values supplies data that rises and falls, which makes a mixed-up index visible.
std::vector<double> iota_values(std::size_t n, double scale) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<double>((i * 7919) % 23) - 3.0;
  return v;
}

TEST(LineStarts, ShapesAndErrors) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::uint64_t axis;
    std::vector<std::uint64_t> want;
  };
  // A line start is the flat offset of a cell whose coordinate on the chosen axis is 0. Shape (2,
  // 3, 4) has strides 12, 4 and 1, so axis 1 gives 0 to 3 in the first block and 12 to 15 in the
  // second. A zero extent leaves no cells, and the empty list is a valid result, not an error.
  const std::vector<Case> cases = {
      {{2, 3, 4}, 1, {0, 1, 2, 3, 12, 13, 14, 15}},
      {{2, 3, 4}, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {{2, 3, 4}, 2, {0, 4, 8, 12, 16, 20}},
      {{5}, 0, {0}},
      {{1, 1}, 1, {0}},
      {{3, 0, 2}, 0, {}},
  };
  for (const Case& c : cases) {
    auto got = line_starts(c.shape, c.axis);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // Axes count from 0, so axis 2 is the first one past the end of a rank 2 shape.
  auto bad = line_starts(std::vector<std::uint64_t>{2, 3}, 2);
  ASSERT_FALSE(bad.has_value());
  expect_repair_error(bad.error(), "line axis");
}

TEST(AxisCellMap, PlainBandedAndShortBandMap) {
  EXPECT_EQ(axis_cell_map(axis_of(0, 4), 4).value(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(axis_cell_map(banded_axis(0, {0, 1, 1, 2, 2}), 5).value(), (std::vector<std::uint64_t>{0, 1, 1, 2, 2}));
  // The band map covers three merged cells while five are asked for, so cells 3 and 4 have no
  // band.
  auto short_map = axis_cell_map(banded_axis(0, {0, 1, 1}), 5);
  ASSERT_FALSE(short_map.has_value());
  expect_repair_error(short_map.error(), "merged cell outside the band map");
}

// Dense pair (constrained, other): configuration c is the other axis's cell c.
TEST(ProjectFamily, DensePairStepsAreIndexedByThePartnerCell) {
  TableBank bank = bank_of({5, 4});
  const std::vector<double> v = iota_values(20, 0.5);
  bank.tables.push_back(dense_table({axis_of(0, 5), axis_of(1, 4)}, v));
  FeatureFamily f = family_of(0, bank);
  // The entries of dense are indices into bank.tables, not raw feature ids.
  f.dense = {0};
  auto recs = project_family(f, bank);
  ASSERT_TRUE(recs.has_value()) << to_string(recs.error());
  ASSERT_EQ(recs->size(), 1u);
  const FamilyTableSteps& r = (*recs)[0];
  EXPECT_EQ(r.partners, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(r.partner_extents, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(r.partner_maps, (std::vector<std::vector<std::uint64_t>>{{0, 1, 2, 3}}));
  EXPECT_EQ(r.cost, 1u);
  ASSERT_TRUE(r.steps.has_value());
  // Storage is step first, then configuration: step j in configuration c sits at j * 4 + c.
  ASSERT_EQ(r.steps->size(), 3u * 4u);
  for (std::uint64_t j = 0; j < 3; ++j) {
    double lowest = std::numeric_limits<double>::infinity();
    for (std::uint64_t c = 0; c < 4; ++c) {
      // The constrained axis has stride 4. For j = 0 and c = 1 this is v[9] - v[5] = 5.5 - 3.0 =
      // 2.5.
      const double want = v[(j + 2) * 4 + c] - v[(j + 1) * 4 + c];
      EXPECT_EQ((*r.steps)[j * 4 + c], want) << j << "," << c;
      lowest = std::min(lowest, want);
    }
    // The floor holds one value per step, the minimum over the partner's cells.
    EXPECT_EQ(r.floor[j], lowest);
  }
}

// Table (other1, constrained, other2) with extents (2, n, 3): configuration 3 * cell(other1) + cell(other2).
TEST(ProjectFamily, MiddleAxisConfigurationIsRowMajorOverThePartners) {
  TableBank bank = bank_of({2, 6, 3});
  const std::vector<double> v = iota_values(2 * 6 * 3, 0.25);
  bank.tables.push_back(dense_table({axis_of(0, 2), axis_of(1, 6), axis_of(2, 3)}, v));
  // A decreasing family has sign -1, so a rise in the table counts as a negative step.
  FeatureFamily f = family_of(1, bank, false);
  f.dense = {0};
  const FamilyTableSteps r = project_family(f, bank).value().at(0);
  EXPECT_EQ(r.partners, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(r.partner_extents, (std::vector<std::uint64_t>{2, 3}));
  ASSERT_EQ(r.steps->size(), 4u * 6u);
  for (std::uint64_t j = 0; j < 4; ++j) {
    for (std::uint64_t a = 0; a < 2; ++a) {
      for (std::uint64_t b = 0; b < 3; ++b) {
        // The strides are 18, 3 and 1. For j = 0, a = 1, b = 2 the high value is v[26] = 2.25 and
        // the low one v[23] = -3.0, so the step at index 3 * 1 + 2 = 5 is -5.25.
        const double hi = v[a * 18 + (j + 2) * 3 + b];
        const double lo = v[a * 18 + (j + 1) * 3 + b];
        EXPECT_EQ((*r.steps)[j * 6 + 3 * a + b], -1.0 * (hi - lo)) << j << " " << a << " " << b;
      }
    }
  }
}

TEST(ProjectFamily, FloorIsTheWorstSignedStep) {
  // Constrained raw 0 (4 merged cells, 2 steps) by partner raw 1 (3 cells).
  // Step 0 rises by 0.5 / 0.2 / 0.9 except in configuration 1, where it falls by 0.3.
  TableBank bank = bank_of({4, 3});
  std::vector<double> v(12, 0.0);
  const double rise[3] = {0.5, -0.3, 0.9};
  for (int c = 0; c < 3; ++c) {
    // Row 0 stays 0, so the jump to 1.0 lies between cells 0 and 1. No step covers that pair, and
    // the jump must not show up in the floor.
    v[1 * 3 + c] = 1.0;
    v[2 * 3 + c] = 1.0 + rise[c];
    v[3 * 3 + c] = 1.0 + rise[c] + 0.25;
  }
  bank.tables.push_back(dense_table({axis_of(0, 4), axis_of(1, 3)}, v));
  FeatureFamily up = family_of(0, bank, true);
  up.dense = {0};
  const FamilyTableSteps r_up = project_family(up, bank).value().at(0);
  // Adding a rise to 1.0 and subtracting 1.0 again rounds, hence the comparison within a few units
  // in the last place.
  EXPECT_DOUBLE_EQ(r_up.floor[0], -0.3);
  EXPECT_DOUBLE_EQ(r_up.floor[1], 0.25);
  FeatureFamily down = family_of(0, bank, false);
  down.dense = {0};
  const FamilyTableSteps r_down = project_family(down, bank).value().at(0);
  // With the sign flipped, step 0 reads -0.5, 0.3 and -0.9, so the worst configuration is now 2
  // instead of 1.
  EXPECT_DOUBLE_EQ(r_down.floor[0], -0.9);
  EXPECT_DOUBLE_EQ(r_down.floor[1], -0.25);
}

TEST(ProjectFamily, BandedStepsZeroExtentAndNoSteps) {
  {
    // Merged cells 2 and 3 share band 2: step 1 is 0 everywhere, floor <= 0.
    TableBank bank = bank_of({5, 3});
    // The table has only four bands on the constrained axis, but steps follow the five merged
    // cells, which gives three of them.
    const std::vector<double> v = iota_values(4 * 3, 1.0);
    bank.tables.push_back(dense_table({banded_axis(0, {0, 1, 2, 2, 3}), axis_of(1, 3)}, v));
    FeatureFamily f = family_of(0, bank);
    f.dense = {0};
    const FamilyTableSteps r = project_family(f, bank).value().at(0);
    ASSERT_EQ(r.steps->size(), 3u * 3u);
    for (std::uint64_t c = 0; c < 3; ++c) EXPECT_EQ((*r.steps)[1 * 3 + c], 0.0);
    EXPECT_LE(r.floor[1], 0.0);
    // Step 2 goes from merged cell 3 to 4, which is band 2 to band 3, so the table rows are one
    // lower than the merged cells.
    for (std::uint64_t c = 0; c < 3; ++c) EXPECT_EQ((*r.steps)[2 * 3 + c], v[3 * 3 + c] - v[2 * 3 + c]);
  }
  {
    // A zero partner extent: no lines, floor all 0, no steps.
    TableBank bank = bank_of({5, 3});
    EffectTable t = dense_table({axis_of(0, 5), axis_of(1, 3)}, std::vector<double>(15, 1.0));
    // The shape is replaced after construction while the axis still says three cells, so the two
    // disagree on purpose. With no configuration to take a minimum over, the floor has to come out
    // as 0 and not as infinity.
    t.values.shape = {5, 0};
    t.values.data = Tensor::Dense{{}};
    bank.tables.push_back(t);
    FeatureFamily f = family_of(0, bank);
    f.dense = {0};
    auto r = project_family(f, bank);
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ((*r)[0].floor, (std::vector<double>{0, 0, 0}));
    EXPECT_TRUE((*r)[0].steps->empty());
  }
  {
    // A zero extent on the constrained axis itself: no lines either.
    TableBank bank = bank_of({5, 3});
    EffectTable t = dense_table({axis_of(0, 5), axis_of(1, 3)}, std::vector<double>(15, 1.0));
    // The step count comes from the merged grid, so the floor keeps three entries even though the
    // tensor has no cells.
    t.values.shape = {0, 3};
    t.values.data = Tensor::Dense{{}};
    bank.tables.push_back(t);
    FeatureFamily f = family_of(0, bank);
    f.dense = {0};
    auto r = project_family(f, bank);
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ((*r)[0].floor, (std::vector<double>{0, 0, 0}));
  }
  {
    // A band beyond the constrained axis's extent would read a neighbouring line.
    TableBank bank = bank_of({4, 2});
    AxisId escaping = banded_axis(0, {0, 1, 2, 3});
    // banded_axis counted four bands; cutting the extent to 3 leaves 3 x 2 values. Step 1 ends in
    // merged cell 3, whose band 3 starts at flat index 3 * 2 = 6, one past the last value.
    escaping.cells = 3;
    bank.tables.push_back(dense_table({escaping, axis_of(1, 2)}, std::vector<double>(6, 1.0)));
    FeatureFamily f = family_of(0, bank);
    f.dense = {0};
    auto r = project_family(f, bank);
    ASSERT_FALSE(r.has_value());
    expect_repair_error(r.error(), "step high value");
  }
  {
    // Two merged cells: no step at all.
    TableBank bank = bank_of({2, 3});
    bank.tables.push_back(dense_table({axis_of(0, 2), axis_of(1, 3)}, std::vector<double>(6, 1.0)));
    std::mt19937_64 gen(3);
    bank.factored.push_back(random_effect(gen, {0, 1}, {2, 3}, 2));
    FeatureFamily f = family_of(0, bank);
    f.dense = {0};
    f.factored = {0};
    const auto recs = project_family(f, bank).value();
    // Having no steps does not drop a table: the dense and the factored one still get a record
    // each, with empty contents.
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& r : recs) {
      EXPECT_TRUE(r.floor.empty());
      EXPECT_TRUE(r.steps->empty());
    }
  }
}

TEST(ProjectFamily, SparseTableReadsLikeItsDenseForm) {
  TableBank bank = bank_of({4, 3});
  EffectTable t = dense_table({axis_of(0, 4), axis_of(1, 3)}, std::vector<double>(12, 0.0));
  // Each entry pairs a flat index with a value, and cells without an entry read as 0.
  t.values.data = Tensor::Sparse{{{4, 0.5}, {7, -1.5}, {11, 2.0}}};
  bank.tables.push_back(t);
  FeatureFamily f = family_of(0, bank);
  f.dense = {0};
  const FamilyTableSteps r = project_family(f, bank).value().at(0);
  // Flat 4 = (1, 1), 7 = (2, 1), 11 = (3, 2).
  EXPECT_EQ(*r.steps, (std::vector<double>{0, -2.0, 0, 0, 1.5, 2.0}));
  // Step 0 in configuration 1 is -1.5 - 0.5 = -2.0. Step 1 rises in configurations 1 and 2, but
  // configuration 0 has no entries, so its 0 is the minimum.
  EXPECT_EQ(r.floor, (std::vector<double>{-2.0, 0.0}));
}

TEST(ProjectFamily, GuardErrors) {
  TableBank bank = bank_of({4, 3, 3});
  bank.tables.push_back(dense_table({axis_of(0, 4), axis_of(1, 3)}, std::vector<double>(12, 0.0)));
  bank.tables.push_back(dense_table({axis_of(1, 3), axis_of(2, 3)}, std::vector<double>(9, 0.0)));
  bank.tables.push_back(dense_table({banded_axis(0, {0, 1, 1}), axis_of(2, 3)}, std::vector<double>(6, 0.0)));
  std::mt19937_64 gen(5);
  bank.factored.push_back(random_effect(gen, {1, 2}, {3, 3}, 1));
  struct Case {
    std::vector<std::uint64_t> dense;
    std::vector<std::uint64_t> factored;
    std::string label;
  };
  // Index 3 is past the three dense tables, and factored index 1 is past the single effect. Dense
  // table 1 and factored effect 0 exist but cover raws 1 and 2 only. Dense table 2 maps three
  // merged cells where raw 0 has four.
  const std::vector<Case> cases = {
      {{3}, {}, "dense family table"},
      {{1}, {}, "family table without its feature"},
      {{2}, {}, "merged cell outside the band map"},
      {{0}, {1}, "factored family table"},
      {{0}, {0}, "factored family table without its feature"},
  };
  for (const Case& c : cases) {
    FeatureFamily f = family_of(0, bank);
    f.dense = c.dense;
    f.factored = c.factored;
    auto got = project_family(f, bank);
    ASSERT_FALSE(got.has_value()) << c.label;
    expect_repair_error(got.error(), c.label);
  }
  FeatureFamily f = family_of(0, bank);
  // The raw id is changed after family_of has run, because family_of itself indexes merged_grids
  // with it.
  f.raw = 7;
  f.dense = {0};
  // The table must name feature 7 too, or the lookup would stop earlier with the missing feature
  // error.
  bank.tables[0].u[0] = FeatureId{7};
  auto outside = project_family(f, bank);
  ASSERT_FALSE(outside.has_value());
  expect_repair_error(outside.error(), "raw feature outside the merged grids");
}

// T = 5, 10 steps, 3 boxes: 150 <= 25,000,000, enumerated through value_at_cells.
TEST(ProjectFamily, SmallFactoredEffectIsEnumeratedExactly) {
  TableBank bank = bank_of({12, 5});
  std::mt19937_64 gen(11);
  bank.factored.push_back(random_effect(gen, {0, 1}, {12, 5}, 3));
  for (const bool increasing : {true, false}) {
    FeatureFamily f = family_of(0, bank, increasing);
    f.factored = {0};
    const FamilyTableSteps r = project_family(f, bank).value().at(0);
    EXPECT_EQ(r.cost, 1u);
    EXPECT_EQ(r.partners, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(r.partner_maps, (std::vector<std::vector<std::uint64_t>>{{0, 1, 2, 3, 4}}));
    ASSERT_TRUE(r.steps.has_value());
    ASSERT_EQ(r.steps->size(), 10u * 5u);
    for (std::uint32_t j = 0; j < 10; ++j) {
      double lowest = std::numeric_limits<double>::infinity();
      for (std::uint32_t h = 0; h < 5; ++h) {
        // Coordinates are in axis order, with the constrained axis first.
        const std::vector<std::uint32_t> lo = {j + 1, h};
        const std::vector<std::uint32_t> hi = {j + 2, h};
        // The comparison is exact, so the sign is applied to the finished difference, as in the
        // dense tests.
        const double want = f.sign * (bank.factored[0].value_at_cells(hi).value() -
                                      bank.factored[0].value_at_cells(lo).value());
        EXPECT_EQ((*r.steps)[j * 5 + h], want);
        lowest = std::min(lowest, want);
      }
      EXPECT_EQ(r.floor[j], lowest);
    }
  }
}

// Pads every partner axis to `wide` merged cells, cell c >= cells copying the
// masks of cell c % cells: the same configurations are reachable.
FactoredEffect padded(const FactoredEffect& e, std::size_t m, std::uint32_t wide) {
  FactoredEffect out = e;
  for (std::size_t k = 0; k < out.axes.size(); ++k) {
    // The constrained axis keeps its cells, so the steps of the padded effect match those of the
    // small one.
    if (k == m) continue;
    const std::uint32_t cells = e.axes[k].cells;
    out.axes[k].cells = wide;
    out.per_axis_w[k].assign(wide, 1.0 / wide);
    for (FactoredBox& box : out.boxes) {
      std::vector<bool> mask(wide);
      // With three original cells, wide cell 7 copies cell 7 % 3 = 1. The old mask is read in full
      // before it is replaced below.
      for (std::uint32_t c = 0; c < wide; ++c) mask[c] = box.low[k][c % cells];
      box.low[k] = std::move(mask);
    }
  }
  return out;
}

TEST(ProjectFamily, BoxBoundIsALowerBoundOfTheExactFloor) {
  std::mt19937_64 gen(17);
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t order = 2 + trial % 3;  // 1 to 3 partners
    std::vector<std::uint32_t> raws, cells;
    for (std::uint32_t k = 0; k < order; ++k) {
      raws.push_back(k);
      // Six constrained cells give four steps; each partner has 2 to 4 cells, small enough for the
      // exact enumeration.
      cells.push_back(k == 0 ? 6 : 2 + (trial + k) % 3);
    }
    const std::size_t n_boxes = 1 + trial % 4;
    const FactoredEffect small = random_effect(gen, raws, cells, n_boxes);
    TableBank exact_bank = bank_of(std::vector<std::uint16_t>(cells.begin(), cells.end()));
    exact_bank.factored.push_back(small);
    FeatureFamily f = family_of(0, exact_bank, trial % 2 == 0);
    f.factored = {0};
    const FamilyTableSteps exact = project_family(f, exact_bank).value().at(0);
    ASSERT_TRUE(exact.steps.has_value());

    // 4 steps x wide^partners x boxes is far above 25,000,000 for two partners or
    // more; one partner at the widest grid still has more than 25,000,000 / 4.
    const std::uint32_t wide = 65535;
    std::vector<std::uint16_t> wide_cells(order, static_cast<std::uint16_t>(wide));
    // Keeping six cells here lets the same family, with its four steps, serve both banks.
    wide_cells[0] = 6;
    TableBank wide_bank = bank_of(wide_cells);
    wide_bank.factored.push_back(padded(small, 0, wide));
    const FamilyTableSteps bound = project_family(f, wide_bank).value().at(0);
    // One partner needs at most 4 x 65535 x 4 = 1,048,560 evaluations, so the steps are still
    // present and there is no bound to compare. Two partners already need 4 x 65535 x 65535, about
    // 17 billion.
    if (order == 2 && 4u * wide * n_boxes <= 25'000'000u) {
      EXPECT_TRUE(bound.steps.has_value());
      continue;
    }
    EXPECT_FALSE(bound.steps.has_value()) << trial;
    EXPECT_EQ(bound.cost, n_boxes);
    ASSERT_EQ(bound.floor.size(), 4u);
    // Different boxes can have their lowest change in different partner cells, so a bound may lie
    // below the exact floor but never above it. The 1e-12 allows for rounding in the sums.
    for (std::size_t j = 0; j < 4; ++j) EXPECT_LE(bound.floor[j], exact.floor[j] + 1e-12) << trial << " step " << j;
    if (n_boxes == 1) {
      EXPECT_EQ(bound.floor, exact.floor) << trial;  // one box: the bound is exact
    }
  }
}

TEST(ProjectFamily, BoxBoundSkipsBoxesFlatAcrossAStep) {
  // Four 65535-cell partners: the work product overflows 64 bits.
  TableBank bank = bank_of({5, 65535, 65535, 65535, 65535});
  // 65535 to the fourth power is just below 2^64, so multiplying by the three steps is what
  // overflows.
  FactoredEffect e;
  for (std::uint32_t k = 0; k < 5; ++k) {
    e.u.push_back(FeatureId{k});
    e.axes.push_back(axis_of(k, bank.merged_grids[k].n_bins));
  }
  // Box A: constrained low mask flips only between cells 2 and 3 (step 1);
  // box B flips between cells 1 and 2 (step 0). Partners all on the high side.
  auto box = [&](std::vector<bool> low_m, double lo_value, double hi_value) {
    FactoredBox b;
    // Five axes give 2^5 = 32 low and high patterns. As the partner masks are all false, only
    // entries 0 and 1 can be selected.
    b.p.assign(32, 0.0);
    b.p[1] = lo_value;  // constrained bit set (low side)
    b.p[0] = hi_value;
    b.low.push_back(std::move(low_m));
    for (int k = 1; k < 5; ++k) b.low.push_back(std::vector<bool>(65535, false));
    return b;
  };
  e.boxes.push_back(box({true, true, true, false, false}, 1.0, -4.0));
  e.boxes.push_back(box({true, true, false, false, false}, 0.0, 0.5));
  bank.factored.push_back(e);
  FeatureFamily f = family_of(0, bank);
  f.factored = {0};
  const FamilyTableSteps r = project_family(f, bank).value().at(0);
  EXPECT_FALSE(r.steps.has_value());
  EXPECT_EQ(r.cost, 2u);
  EXPECT_EQ(r.partner_extents, (std::vector<std::uint64_t>(4, 65535)));
  // Step 0 comes from box B alone, 0.5 - 0.0, and step 1 from box A alone, -4.0 - 1.0 = -5.0.
  // Neither mask changes between cells 3 and 4, so step 2 is 0.
  EXPECT_EQ(r.floor, (std::vector<double>{0.5, -5.0, 0.0}));
}

}  // namespace
}  // namespace vostrel::test
