// The export form of factored effects: threshold pieces and the boxes a reader
// evaluates from raw values alone.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "explain/explain_fixtures.hpp"
#include "explain/factored_export.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::expect_error;

// An axis of `cells` merged cells with borders 0.5, 1.5, ...
AxisId numeric_axis(std::uint32_t raw, std::uint32_t cells) {
  AxisId a = test::plain_axis(raw, cells);
  // Cell 0 is missing and the last cell lies above every border, so n cells need n - 2 borders: 4
  // cells give 0.5 and 1.5. Writing k + 2 < cells avoids unsigned wraparound when cells is below
  // 2.
  for (std::uint32_t k = 0; k + 2 < cells; ++k) a.borders.push_back(static_cast<float>(k) + 0.5f);
  return a;
}

AxisId joint_axis(std::uint32_t raw, std::uint32_t cells) {
  AxisId a = test::plain_axis(raw, cells);
  // Setting the channels is what makes the export list low cells for this axis instead of
  // splitting it by thresholds; no borders are needed.
  a.joint_channels = std::vector<std::uint8_t>{0, 1};
  return a;
}

// A value inside merged cell c of a numeric axis (cell 0: missing).
float value_in_cell(const AxisId& axis, std::uint32_t c) {
  if (c == 0) return std::nanf("");
  // Without borders every finite value falls in cell 1, so any number will do.
  if (axis.borders.empty()) return 7.0f;
  if (c - 1 < axis.borders.size()) return axis.borders[c - 1];  // a border lies in the lower cell
  return axis.borders.back() + 1.0f;
}

// Decides one axis the way a reader of the exported box would. A categorical axis is low when its
// cell is listed; a numeric one is turned back into a raw value first, so borders and thresholds
// are tested together.
bool low_side(const RatingBox& box, std::size_t j, const AxisId& axis, std::uint32_t cell) {
  if (box.categorical_low_cells[j]) {
    const auto& low = *box.categorical_low_cells[j];
    return std::find(low.begin(), low.end(), cell) != low.end();
  }
  const float x = value_in_cell(axis, cell);
  // NaN <= threshold is false whatever the threshold, so a missing value has to take its side from
  // the flag.
  return std::isnan(x) ? static_cast<bool>(box.missing_left[j]) : x <= box.thresholds[j];
}

double exported_value(const std::vector<RatingBox>& boxes, const FactoredEffect& e,
                      const std::vector<std::uint32_t>& cells) {
  double s = 0.0;
  for (const RatingBox& box : boxes) {
    // Bit j of the octant index is set when axis j is low, matching the corner order of
    // FactoredBox::p. Low, high, low gives 1 + 4 = 5.
    std::size_t k = 0;
    for (std::size_t j = 0; j < cells.size(); ++j)
      if (low_side(box, j, e.axes[j], cells[j])) k |= std::size_t{1} << j;
    s += box.octants[k];
  }
  return s;
}

TEST(ThresholdPieces, MasksExpandIntoPiecesThatSumToTheMask) {
  const std::vector<float> b3 = {0.5f, 1.5f, 2.5f};
  const std::vector<float> b2 = {0.5f, 1.5f};
  struct Case {
    const char* name;
    std::vector<bool> mask;
    std::vector<float> borders;
    std::vector<ThresholdPiece> pieces;
  };
  // A mask that changes side once among its finite cells, with the missing cell on either side,
  // needs one piece. Further changes add pieces whose weights of 1 and -1 cancel outside the
  // intended cells.
  const std::vector<Case> cases = {
      {"single step, missing low", {1, 1, 1, 0, 0}, b3, {{1, 0, 0, 1, 1.5f, true}}},
      {"single step, missing high", {0, 1, 0, 0, 0}, b3, {{1, 0, 0, 1, 0.5f, false}}},
      {"all low", {1, 1, 1, 1}, b2, {{0, 1, 0, 1, 0.5f, false}}},
      {"low high low, missing high",
       {0, 1, 0, 1},
       b2,
       {{0, 1, 0, 1, 0.5f, false}, {0, 0, -1, 1, 0.5f, false}, {0, 0, 1, -1, 1.5f, true}}},
      {"missing needs its own pair",
       {1, 0, 0, 0},
       b2,
       {{1, 0, 1, 0, 0.5f, false}, {0, 0, -1, 1, 0.5f, true}, {0, 0, 1, -1, 0.5f, false}}},
      {"first cell high then low", {0, 0, 1, 1}, b2, {{0, 1, 0, 1, 0.5f, false}, {0, 0, 1, -1, 0.5f, true}}},
      {"no borders", {1, 0}, {}, {{1, 0, 1, 0, 0.0f, false}, {0, 0, -1, 1, 0.0f, true}, {0, 0, 1, -1, 0.0f, false}}},
  };
  for (const Case& c : cases) {
    auto got = threshold_pieces(c.mask, c.borders);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.pieces) << c.name;
    // Low-side weight of every cell: the piece sums reproduce the mask.
    for (std::size_t cell = 0; cell < c.mask.size(); ++cell) {
      // For mask {0, 1, 0, 1} the three pieces add up per cell as 1 + 0 - 1 = 0 for missing, 1 + 1
      // - 1 = 1, 1 + 0 - 1 = 0 and 1 + 0 + 0 = 1.
      double low = 0.0;
      for (const ThresholdPiece& p : *got) {
        // Cell 0 follows the missing flag. The last cell has no upper border, so it lies above
        // every threshold; any other cell is low when its upper border does not exceed the
        // threshold.
        const bool at_or_below = cell == 0 ? p.missing_left
                                           : (c.borders.empty() || cell - 1 >= c.borders.size()
                                                  ? false
                                                  : c.borders[cell - 1] <= p.threshold);
        low += at_or_below ? p.d : p.b;
      }
      // With no borders the single finite cell holds values on both sides of threshold 0.0, so
      // only the missing cell has a definite answer to check.
      if (!c.borders.empty() || cell == 0) {
        EXPECT_EQ(low, c.mask[cell] ? 1.0 : 0.0) << c.name << " cell " << cell;
      }
    }
  }
  // Two borders describe four cells, so a mask of three cannot be matched to them.
  expect_error(threshold_pieces({1, 0, 1}, b2).error(), ErrorKind::ShapeMismatch,
               "numeric factored mask disagrees with its border grid");
}

TEST(ExportFactoredEffects, ThePaperExampleAndTheBoxProduct) {
  // Axis 0: [missing high, low, high, low] -> 3 pieces; axis 1: high then low -> 2
  // pieces; axis 2: a single step at its one border -> 1 piece.
  FactoredEffect e;
  e.u = test::support_of({0, 1, 2});
  e.axes = {numeric_axis(0, 4), numeric_axis(1, 4), numeric_axis(2, 3)};
  e.per_axis_w = {{0.25, 0.25, 0.25, 0.25}, {0.25, 0.25, 0.25, 0.25}, {0.3, 0.3, 0.4}};
  FactoredBox box;
  box.low = {{0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0}};
  // The coefficients are multiples of 0.5 from -1.0 to 2.5, so the signed sums below are exact and
  // can be compared with EXPECT_EQ.
  for (int k = 0; k < 8; ++k) box.p.push_back(0.5 * k - 1.0);
  e.boxes = {box};
  auto got = export_factored_effects(e);
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  ASSERT_EQ(got->size(), 6u);  // 3 x 2 x 1
  // Axis 0 varies slowest: each of its three pieces appears twice in a row, once for each piece of
  // axis 1.
  const std::vector<float> first = {0.5f, 0.5f, 0.5f, 0.5f, 1.5f, 1.5f};
  const std::vector<bool> first_missing = {false, false, false, false, true, true};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ((*got)[i].thresholds[0], first[i]) << i;
    EXPECT_EQ((*got)[i].missing_left[0], first_missing[i]) << i;
    EXPECT_EQ((*got)[i].thresholds[2], 0.5f);  // the single step
    EXPECT_TRUE((*got)[i].missing_left[2]);
  }
  test::for_every_tuple({4, 4, 3}, 3, {0, 1, 2}, [&](const auto& x, const auto& idx) {
    EXPECT_EQ(exported_value(*got, e, idx), e.value_at_cells(x).value());
  });
}

TEST(ExportFactoredEffects, RandomEffectsSumToTheStoredValueOnEveryTuple) {
  std::mt19937_64 gen(5);
  for (int trial = 0; trial < 20; ++trial) {
    // Axis 0 cycles through 2, 3, 4 and 5 cells; with 2 it has no borders at all.
    const std::vector<std::uint32_t> cells = {2 + static_cast<std::uint32_t>(trial % 4), 5, 3, 4};
    FactoredEffect e = test::random_effect(gen, {0, 1, 2, 3}, cells, 3);
    // random_effect makes axes without borders, which would not fit masks of more than two cells,
    // so they are replaced before the export.
    for (std::size_t j = 0; j < 4; ++j) e.axes[j] = numeric_axis(static_cast<std::uint32_t>(j), cells[j]);
    if (trial % 2 == 1) e.axes[1] = joint_axis(1, cells[1]);
    auto got = export_factored_effects(e);
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    for (const RatingBox& box : *got) {
      if (trial % 2 == 1) {
        ASSERT_TRUE(box.categorical_low_cells[1].has_value());
        // A joint axis is described by its cell list alone, and its threshold stays at 0.
        EXPECT_EQ(box.thresholds[1], 0.0f);
        EXPECT_TRUE(std::is_sorted(box.categorical_low_cells[1]->begin(), box.categorical_low_cells[1]->end()));
      }
      EXPECT_FALSE(box.categorical_low_cells[0].has_value());
    }
    test::for_every_tuple(cells, 4, {0, 1, 2, 3}, [&](const auto& x, const auto& idx) {
      // Splitting masks adds and cancels random coefficients, so rounding can differ from the
      // direct sum; hence a tolerance here.
      EXPECT_NEAR(exported_value(*got, e, idx), e.value_at_cells(x).value(), 1e-12) << trial;
    });
  }
}

TEST(ExportFactoredEffects, JointAxesAndFailures) {
  FactoredEffect e;
  e.u = test::support_of({0, 1, 2});
  e.axes = {joint_axis(0, 4), numeric_axis(1, 3), numeric_axis(2, 3)};
  e.per_axis_w = {{0.25, 0.25, 0.25, 0.25}, {0.3, 0.3, 0.4}, {0.3, 0.3, 0.4}};
  FactoredBox box;
  // The joint mask changes side twice but still yields one box, because listed cells need no
  // thresholds. The two numeric masks are single steps, so 1 x 1 x 1 box comes out with its
  // coefficients unchanged.
  box.low = {{1, 0, 1, 1}, {1, 1, 0}, {0, 1, 0}};
  box.p = {1, 2, 3, 4, 5, 6, 7, 8};
  e.boxes = {box};
  auto got = export_factored_effects(e);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].categorical_low_cells[0], (std::vector<std::uint32_t>{0, 2, 3}));
  // Cell 0 is among the low cells, and the missing flag agrees with the list.
  EXPECT_TRUE((*got)[0].missing_left[0]);
  EXPECT_EQ((*got)[0].octants, box.p);

  FactoredEffect bad_mask = e;
  bad_mask.axes[1].borders.push_back(9.0f);  // 3 cells, 2 borders
  expect_error(export_factored_effects(bad_mask).error(), ErrorKind::ShapeMismatch,
               "numeric factored mask disagrees with its border grid");
  FactoredEffect invalid = e;
  invalid.boxes[0].p.pop_back();
  // A malformed effect is reported with the same error that validate gives.
  EXPECT_EQ(export_factored_effects(invalid).error(), invalid.validate().error());
  FactoredEffect empty = e;
  empty.boxes.clear();
  // An effect without boxes is valid and exports to an empty list, not an error.
  EXPECT_TRUE(export_factored_effects(empty).value().empty());
}

}  // namespace
}  // namespace vostrel
