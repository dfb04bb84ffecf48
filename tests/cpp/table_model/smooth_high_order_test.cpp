// High-order smoothing of factored effects: the checks, the skips, the budgets
// and the diffusion against its explicit form on the whole effect.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/table_fixtures.hpp"
#include "table_model/smooth_high_order.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Success reads as "ok", so one string comparison covers both outcomes, and a call that
// unexpectedly succeeds fails the check with readable text instead of touching an absent error.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

// Eligible raw ids. Raw 3 is not an axis of the order-3 effects built here, so passing this list
// also exercises an eligible id that the effect does not use.
const std::vector<std::uint32_t> kAll = {0, 1, 2, 3};

// Cell 0 is the missing cell, so the cells - 1 others are separated by cells - 2 borders: 4 cells
// give borders 0 and 1, and 2 cells give none. Writing the test as k + 2 < cells avoids the
// unsigned wrap that cells - 2 would have below two cells.
AxisId axis_of(std::uint32_t raw, std::uint32_t cells) {
  AxisId a;
  a.raw = raw;
  a.cells = cells;
  for (std::uint32_t k = 0; k + 2 < cells; ++k) a.borders.push_back(static_cast<float>(k));
  return a;
}

// Order-3 effect over raws 0, 1, 2 with the given cell counts, equal weights, no boxes.
FactoredEffect empty_effect(std::vector<std::uint32_t> cells) {
  // The lists u, axes and per_axis_w run in parallel: position j describes the same axis in each,
  // and the weights of an axis sum to 1 up to rounding.
  FactoredEffect f;
  for (std::uint32_t r = 0; r < cells.size(); ++r) {
    f.u.push_back(FeatureId{r});
    f.axes.push_back(axis_of(r, cells[r]));
    f.per_axis_w.push_back(std::vector<double>(cells[r], 1.0 / cells[r]));
  }
  return f;
}

// Takes one mask per axis, indexed by cell with the missing cell first, and one value per
// combination of low and not low, so 8 values at order 3. The last value belongs to the corner
// that is low on all axes. An empty p becomes all zeros, for tests where the values do not matter.
FactoredBox box_of(const FactoredEffect& f, std::vector<std::vector<bool>> low, std::vector<double> p) {
  FactoredBox b;
  b.low = std::move(low);
  b.p = std::move(p);
  if (b.p.empty()) b.p.assign(std::size_t{1} << f.axes.size(), 0.0);
  return b;
}

std::vector<bool> all_low(std::uint32_t cells) { return std::vector<bool>(cells, true); }

TableBank bank_with(std::vector<FactoredEffect> effects) {
  TableBank bank;
  bank.w = RefMeasure::product_marginals(1.0f);
  bank.factored = std::move(effects);
  return bank;
}

// Every value of the effect, over the full cell grid, row-major.
std::vector<double> grid_values(const FactoredEffect& f) {
  // Counts idx like an odometer with the last axis fastest, which is the flat order that
  // strides_of assumes. It needs at least one axis, since the return sits inside the carry loop
  // and is reached when axis 0 wraps.
  std::vector<std::uint32_t> idx(f.axes.size(), 0);
  std::vector<double> out;
  while (true) {
    // Lookup is by raw id, not by axis position, so the raws of the effect must stay below 4.
    // Slots that belong to no axis keep 0.
    std::vector<std::uint32_t> cells(4, 0);
    for (std::size_t j = 0; j < f.axes.size(); ++j) cells[f.axes[j].raw] = idx[j];
    out.push_back(f.value_at_cells(cells).value());
    std::size_t j = f.axes.size();
    while (j > 0) {
      --j;
      if (++idx[j] < f.axes[j].cells) break;
      idx[j] = 0;
      if (j == 0) return out;
    }
  }
}

// Distance in the flat grid between neighbouring cells of each axis. Cell counts {4, 3, 5} give
// strides {15, 5, 1}.
std::vector<std::size_t> strides_of(const FactoredEffect& f) {
  std::vector<std::size_t> s(f.axes.size(), 1);
  for (std::size_t j = f.axes.size(); j-- > 1;) s[j - 1] = s[j] * f.axes[j].cells;
  return s;
}

// The explicit diffusion of the whole effect: every pair (k, k + 1) of
// non-missing cells of every smoothed axis, from the values before.
std::vector<double> expected_diffusion(const FactoredEffect& f, const std::vector<double>& before,
                                       const std::vector<std::size_t>& axes, double alpha) {
  // Differences are read from before and added into after, so the order in which pairs and axes
  // are visited does not change the result beyond rounding.
  std::vector<double> after = before;
  const std::vector<std::size_t> stride = strides_of(f);
  // The axes share alpha equally: with three axes and alpha 1, each one diffuses with step 1/3.
  const double step = alpha / static_cast<double>(axes.size());
  for (std::size_t flat = 0; flat < before.size(); ++flat) {
    for (std::size_t a : axes) {
      // Recovers the cell on axis a from the flat index. With strides {15, 5, 1}, flat 37 is cell
      // 2 on axis 0, cell 1 on axis 1 and cell 2 on axis 2.
      const std::size_t k = (flat / stride[a]) % f.axes[a].cells;
      // Each pair is handled from its lower cell. The missing cell exchanges nothing, and the last
      // cell has no upper neighbour.
      if (k == 0 || k + 1 >= f.axes[a].cells) continue;
      const std::vector<double>& w = f.per_axis_w[a];
      const double delta = before[flat + stride[a]] - before[flat];
      // Weighted amount exchanged by the pair. For weights 0.2 and 0.3 with step 1/3 it is delta /
      // 30, so the lower cell gains delta / 6 and the upper loses delta / 9. Equal weights with
      // step 1 move both cells to their midpoint.
      const double moved = step * std::min(w[k], w[k + 1]) / 2.0 * delta;
      // Dividing the same amount by each cell's own weight is what keeps the weighted sum along
      // the axis: what one side gains, the other loses.
      after[flat] += moved / w[k];
      after[flat + stride[a]] -= moved / w[k + 1];
    }
  }
  return after;
}

// Sum along axis a weighted by its weights, for every setting of the others.
std::vector<double> weighted_sums(const FactoredEffect& f, const std::vector<double>& values, std::size_t a) {
  const std::vector<std::size_t> stride = strides_of(f);
  std::vector<double> sums;
  for (std::size_t flat = 0; flat < values.size(); ++flat) {
    // Each line along axis a is summed once, starting from its cell 0. On a {4, 3, 5} grid, axis 0
    // gives 15 sums.
    if ((flat / stride[a]) % f.axes[a].cells != 0) continue;
    double s = 0.0;
    for (std::uint32_t c = 0; c < f.axes[a].cells; ++c) s += f.per_axis_w[a][c] * values[flat + c * stride[a]];
    sums.push_back(s);
  }
  return sums;
}

TEST(SmoothHighOrder, AlphaOutsideTheUnitIntervalFails) {
  const TableBank bank = test::fixture_bank({.factored = true});
  // NaN needs its own case because it compares false with both bounds, so a test for alpha below 0
  // or above 1 would let it through.
  for (double alpha : {1.5, -0.1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(error_of(smooth_high_order(bank, kAll, alpha, {})),
              "invalid input: higher-order smoothing alpha must be finite and in [0,1]")
        << alpha;
  }
}

TEST(SmoothHighOrder, AlphaZeroReturnsTheBankEvenUnderJoint) {
  TableBank bank = test::fixture_bank({.factored = true});
  // Zero alpha has to return before the measure is looked at: the same bank is accepted at 0.0 and
  // refused at 0.5 below.
  bank.w = RefMeasure::joint();
  auto got = smooth_high_order(bank, kAll, 0.0, {});
  ASSERT_TRUE(got) << error_of(got);
  EXPECT_EQ(got->bank, bank);
  EXPECT_TRUE(got->reports.empty());
  EXPECT_EQ(error_of(smooth_high_order(bank, kAll, 0.5, {})),
            "invalid input: higher-order smoothing requires a product reference measure");
}

TEST(SmoothHighOrder, RefusesBadEffects) {
  struct Case {
    const char* name;
    FactoredEffect effect;
    std::string message;
  };
  FactoredEffect order2 = empty_effect({3, 3});
  order2.boxes.push_back(box_of(order2, {all_low(3), all_low(3)}, {}));
  FactoredEffect unnormalised = empty_effect({3, 3, 3});
  // Positive entries, so the sum alone is at fault here.
  unnormalised.per_axis_w[2] = {0.5, 0.5, 0.5};
  FactoredEffect zero_weight = empty_effect({3, 3, 3});
  zero_weight.per_axis_w[1] = {0.0, 0.5, 0.5};
  FactoredEffect short_weights = empty_effect({3, 3, 3});
  // The first three entries already sum to 1 and so do all four; the list is still refused.
  short_weights.per_axis_w[2] = {0.5, 0.5, 0.0, 0.0};
  const std::string weights = "invalid input: higher-order smoothing requires normalized positive product weights";
  const std::vector<Case> cases = {
      {"order 2", order2, "invalid input: higher-order smoothing expects factored order 3 through 8"},
      {"weights sum to 1.5", unnormalised, weights},
      {"zero weight on an unsmoothed axis", zero_weight, weights},
      {"more weights than cells", short_weights, weights},
  };
  // Only raw 0 is eligible, while the bad weights sit on raws 1 and 2, so validation must cover
  // axes that are not smoothed. Those effects also hold no boxes, so an empty effect does not
  // escape the check.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(smooth_high_order(bank_with({c.effect}), std::vector<std::uint32_t>{0}, 1.0, {})), c.message)
        << c.name;
  }
}

TEST(SmoothHighOrder, MeetsHalfwayAcrossOneBoundaryAndKeepsWeightedSums) {
  FactoredEffect f = empty_effect({3, 3, 3});
  // Cell 1 of raw 0 on the low side, cell 2 not: 0 at cell 1, 1 at cell 2.
  std::vector<double> p(8, 1.0);
  // Index 7 is the corner low on all three axes. Raws 1 and 2 are low everywhere, so the value
  // depends on raw 0 alone.
  p[7] = 0.0;
  f.boxes.push_back(box_of(f, {{false, true, false}, all_low(3), all_low(3)}, p));
  const TableBank bank = bank_with({f});
  auto got = smooth_high_order(bank, std::vector<std::uint32_t>{0}, 1.0, {});
  ASSERT_TRUE(got) << error_of(got);
  ASSERT_EQ(got->reports.size(), 1u);
  const GraduationBoxReport& r = got->reports[0];
  EXPECT_TRUE(r.applied);
  EXPECT_FALSE(r.skipped.has_value());
  EXPECT_EQ(r.boxes_before, 1u);
  // One box plus two for its single boundary, between cells 1 and 2. The mask change between cells
  // 0 and 1 does not count because cell 0 is the missing cell.
  EXPECT_EQ(r.boxes_after, 3u);
  EXPECT_EQ(r.features, (std::vector<std::uint32_t>{0, 1, 2}));
  const FactoredEffect& s = got->bank.factored[0];
  for (std::uint32_t j = 0; j < 3; ++j) {
    for (std::uint32_t k = 0; k < 3; ++k) {
      std::vector<std::uint32_t> at1 = {1, j, k, 0};
      std::vector<std::uint32_t> at2 = {2, j, k, 0};
      EXPECT_NEAR(s.value_at_cells(at1).value(), 0.5, 1e-15);
      EXPECT_NEAR(s.value_at_cells(at2).value(), 0.5, 1e-15);
    }
  }
  // Along raw 0 the values go from 1, 0, 1 to 1, 0.5, 0.5, so the weighted sum stays 2/3.
  const std::vector<double> before = grid_values(f);
  const std::vector<double> after = grid_values(s);
  const std::vector<double> sb = weighted_sums(f, before, 0);
  const std::vector<double> sa = weighted_sums(s, after, 0);
  ASSERT_EQ(sb.size(), sa.size());
  for (std::size_t i = 0; i < sb.size(); ++i) EXPECT_NEAR(sa[i], sb[i], 1e-14) << i;
  // A tolerance of 0.0 demands equality: the stored variance must match one recomputed from the
  // smoothed boxes.
  EXPECT_NEAR(s.variance, s.compute_variance().value(), 0.0);
}

TEST(SmoothHighOrder, DiffusesEveryAxisAsTheExplicitStep) {
  // Unequal weights, three smoothable axes, two boxes with several boundaries.
  FactoredEffect f = empty_effect({4, 3, 5});
  // Uneven weights make the smaller-weight rule and the division by each cell's own weight
  // visible; with equal weights, errors in either could cancel.
  f.per_axis_w = {{0.1, 0.2, 0.3, 0.4}, {0.25, 0.5, 0.25}, {0.05, 0.3, 0.15, 0.2, 0.3}};
  f.boxes.push_back(box_of(f, {{true, true, false, true}, {false, true, false}, {true, false, true, true, false}},
                           {0.5, -0.5, 0.25, -0.25, 0.125, -0.125, 1.0, -1.0}));
  f.boxes.push_back(box_of(f, {{false, false, true, true}, all_low(3), {false, true, true, false, false}},
                           {0.3, 0.7, -0.2, 0.1, 0.9, -0.4, 0.6, -0.8}));
  const TableBank bank = bank_with({f});
  for (double alpha : {0.25, 1.0}) {
    auto got = smooth_high_order(bank, kAll, alpha, {});
    ASSERT_TRUE(got) << error_of(got);
    ASSERT_TRUE(got->reports[0].applied);
    const FactoredEffect& s = got->bank.factored[0];
    const std::vector<double> before = grid_values(f);
    const std::vector<double> after = grid_values(s);
    // All three axes are listed although kAll holds four ids, so the expected step is alpha / 3,
    // not alpha / 4.
    const std::vector<double> want = expected_diffusion(f, before, {0, 1, 2}, alpha);
    ASSERT_EQ(after.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(after[i], want[i], 1e-13) << alpha << " " << i;
    // Boxes before plus two per boundary: 2 + 1 + 2 on the first box, 1 + 0 + 1 on the second.
    EXPECT_EQ(got->reports[0].boxes_after, 2u + 2u * (5 + 2));
    EXPECT_EQ(s.boxes.size(), got->reports[0].boxes_after);
    EXPECT_TRUE(std::isfinite(s.variance));
    EXPECT_EQ(got->bank.tables, bank.tables);
    EXPECT_EQ(got->bank.f0, bank.f0);
  }
  // Smoothed along one axis alone, the weighted sums along it never move (an
  // uncentred effect keeps them only along the axis it is smoothed on).
  const std::vector<double> before = grid_values(f);
  for (std::uint32_t a = 0; a < 3; ++a) {
    auto got = smooth_high_order(bank, std::vector<std::uint32_t>{a}, 1.0, {});
    ASSERT_TRUE(got) << error_of(got);
    const std::vector<double> after = grid_values(got->bank.factored[0]);
    // Without this, smoothing that did nothing would pass the sum check below.
    EXPECT_NE(after, before);
    const std::vector<double> sb = weighted_sums(f, before, a);
    const std::vector<double> sa = weighted_sums(f, after, a);
    for (std::size_t i = 0; i < sb.size(); ++i) EXPECT_NEAR(sa[i], sb[i], 1e-13) << a << " " << i;
  }
}

TEST(SmoothHighOrder, SkipsWithTheirReasons) {
  // Raw 0 has only one non-missing cell; raw 1 is not eligible.
  FactoredEffect narrow = empty_effect({2, 3, 2});
  narrow.boxes.push_back(box_of(narrow, {{true, false}, {false, true, false}, {false, true}}, {}));
  // Masks constant along every eligible axis.
  FactoredEffect flat = empty_effect({3, 3, 3});
  // Raw 1 has a boundary but is not eligible, and the mask of raw 2 changes only between the
  // missing cell and cell 1, so no usable boundary remains.
  flat.boxes.push_back(box_of(flat, {all_low(3), {false, true, false}, {true, false, false}}, {}));
  auto got = smooth_high_order(bank_with({narrow, flat}), std::vector<std::uint32_t>{0, 2}, 0.5, {});
  ASSERT_TRUE(got) << error_of(got);
  ASSERT_EQ(got->reports.size(), 2u);
  EXPECT_EQ(got->reports[0].skipped, "no numeric axis with two finite cells");
  EXPECT_EQ(got->reports[1].skipped, "no finite numeric mask boundaries");
  for (const GraduationBoxReport& r : got->reports) {
    EXPECT_FALSE(r.applied);
    EXPECT_EQ(r.boxes_after, r.boxes_before);
  }
  // The report names the effect by its position in the bank.
  EXPECT_EQ(got->reports[1].factored_idx, 1u);
  EXPECT_EQ(got->bank.factored[1], flat);
}

TEST(SmoothHighOrder, BudgetsSkipWholeEffectsAndLeaveLaterOnesFree) {
  // 1000 boxes, 30 of them with one boundary: 60 more would pass 1024.
  FactoredEffect big = empty_effect({3, 3, 3});
  for (int i = 0; i < 1000; ++i) {
    const bool boundary = i < 30;
    std::vector<double> p(8, 0.0);
    p[7] = 0.001 * (i + 1);
    big.boxes.push_back(box_of(big, {boundary ? std::vector<bool>{false, true, false} : all_low(3), all_low(3),
                                     all_low(3)},
                               p));
  }
  FactoredEffect small = empty_effect({3, 3, 3});
  small.boxes.push_back(box_of(small, {{false, true, false}, all_low(3), all_low(3)}, {0, 0, 0, 0, 0, 0, 0, 1}));
  const std::vector<std::uint32_t> eligible = {0};
  auto got = smooth_high_order(bank_with({big, small}), eligible, 0.5, {});
  ASSERT_TRUE(got) << error_of(got);
  // The skip is all or nothing: the 1000 boxes stay as they were, even though 12 of the 30
  // boundaries would have fitted under 1024.
  EXPECT_EQ(got->reports[0].skipped, "factored smoothing expansion budget");
  EXPECT_EQ(got->reports[0].boxes_after, 1000u);
  EXPECT_TRUE(got->reports[1].applied);
  EXPECT_EQ(got->reports[1].boxes_after, 3u);

  struct Case {
    const char* name;
    SmoothingBudgets budgets;
    bool applied;
  };
  // The small effect adds 2 boxes and 2 x 9 mask entries.
  const std::vector<Case> cases = {
      {"headroom exact", {1024, 2, 18}, true},
      {"headroom short", {1024, 1, 2000000}, false},
      {"mask budget short", {1024, 4096, 17}, false},
      {"effect limit exact", {3, 4096, 2000000}, true},
      {"effect limit short", {2, 4096, 2000000}, false},
  };
  // Two identical effects share one set of budgets, so the second shows what the first left over.
  for (const Case& c : cases) {
    auto r = smooth_high_order(bank_with({small, small}), eligible, 0.5, c.budgets);
    ASSERT_TRUE(r) << error_of(r);
    // Headroom and mask entries are shared, so both effects need 4 boxes and 18 + 18 = 36 entries.
    // The effect limit applies to each one separately: a limit of 3 admits both. With headroom 2
    // and 18 entries, the first is applied and the second is not.
    EXPECT_EQ(r->reports[0].applied, c.applied) << c.name;
    // The budgets fall only by what an applied effect used.
    EXPECT_EQ(r->reports[1].applied, c.applied && c.budgets.box_headroom >= 4 && c.budgets.mask_entries >= 36) << c.name;
  }
}

}  // namespace
}  // namespace vostrel
