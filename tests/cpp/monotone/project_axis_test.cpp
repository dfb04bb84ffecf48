// Projection on one axis: band sequences, band floors and line fits.
#include <gtest/gtest.h>

#include "monotone/monotone.hpp"
#include "monotone_fixtures.hpp"

namespace vostrel::test {
namespace VOSTREL_TEST_SCOPE {

using Floors = std::vector<std::optional<double>>;
constexpr auto kNone = std::nullopt;

TEST(ProjectOnAxis, BandSequencesAndFloors) {
  // merged is the number of merged cells of raw feature 0, while values and measure have one entry
  // per table cell, which is fewer when the axis is banded. floors[k] belongs to the step from
  // merged cell k + 1 to k + 2, so there are merged - 2 of them; cell 0 takes no part.
  struct Case {
    const char* name;
    AxisId axis;
    std::uint16_t merged;
    std::vector<double> values;
    std::vector<double> measure;
    Floors floors;
    bool increasing;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      // Merged cells 1..3 are the bands; the missing cell keeps its value.
      {"plain axis, zero floors", axis_of(0, 4), 4, {9, 1, 0, 2}, {1, 1, 1, 1}, {0.0, 0.0}, true, {9, 0.5, 0.5, 2}},
      {"weights from the measure", axis_of(0, 4), 4, {9, 1, 0, 2}, {5, 1, 3, 1}, {0.0, 0.0}, true,
       {9, 0.25, 0.25, 2}},
      // The floor of step 0 acts between cells 1 and 2 only.
      {"floor on step 0", axis_of(0, 4), 4, {9, 1, 0, 2}, {1, 1, 1, 1}, {0.5, kNone}, true, {9, 0.25, 0.75, 2}},
      {"floor on step 1", axis_of(0, 4), 4, {9, 1, 0, 2}, {1, 1, 1, 1}, {kNone, 1.0}, true, {9, 1, 0, 2}},
      {"all floors absent", axis_of(0, 4), 4, {9, 3, 0, -2}, {1, 1, 1, 1}, {kNone, kNone}, true, {9, 3, 0, -2}},
      {"already rising by every floor", axis_of(0, 4), 4, {9, 0, 1, 3}, {1, 1, 1, 1}, {1.0, 2.0}, true,
       {9, 0, 1, 3}},
      {"falling", axis_of(0, 4), 4, {-5, 1, 2, 3}, {1, 1, 1, 1}, {0.0, 0.0}, false, {-5, 2, 2, 2}},
      // Merged cells 2 and 3 share band 2: the floor in front of it is step 0's.
      {"banded, shared band", banded_axis(0, {0, 1, 2, 2, 3}), 5, {9, 1, 0, 2}, {1, 1, 1, 1}, {0.5, kNone, kNone},
       true, {9, 0.25, 0.75, 2}},
      {"banded, step inside a band ignored", banded_axis(0, {0, 1, 2, 2, 3}), 5, {9, 1, 0, 2}, {1, 1, 1, 1},
       {kNone, 5.0, kNone}, true, {9, 1, 0, 2}},
      {"banded, floor of the step entering band 3", banded_axis(0, {0, 1, 2, 2, 3}), 5, {9, 1, 2, 2}, {1, 1, 1, 1},
       {kNone, kNone, 1.0}, true, {9, 1, 1.5, 2.5}},
      // One band: every line is a single value.
      {"one band", banded_axis(0, {0, 1, 1, 1}), 4, {9, -3}, {1, 1}, {0.0, 0.0}, true, {9, -3}},
      // A band map returning to band 1: both fits land on cell 1, the later one stays.
      {"band map returning", banded_axis(0, {0, 1, 2, 1}), 4, {9, 4, 0}, {1, 1, 1}, {0.0, 0.0}, true, {9, 4, 2}},
  };
  for (const Case& c : cases) {
    TableBank bank = bank_of({c.merged});
    const EffectTable t = dense_table({c.axis}, c.values);
    // The 0 names the raw feature, not the position of its axis. With bands {0, 1, 2, 2, 3}, step
    // 0 enters band 2, step 1 stays inside it and step 2 enters band 3. A floor of 1 on step 2
    // turns the band values 2, 2 into shifted 2, 1, pooled at 1.5, hence 1.5 and 2.5.
    auto got = project_on_axis(t, c.values, c.measure, 0, c.increasing, c.floors, bank.merged_grids);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << to_string(got.error());
    // The whole table is compared, so a changed missing cell fails as well.
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ProjectOnAxis, EveryLineOfAPairIsFittedOnItsOwn) {
  // Table (other: 3 cells, constrained: 4 cells); lines run along axis 1.
  TableBank bank = bank_of({4, 3});
  const std::vector<double> values = {9, 1, 0, 2, /**/ 0, 3, 2, 1, /**/ 7, 0, 1, 2};
  const std::vector<double> measure = {1, 1, 3, 1, /**/ 1, 1, 1, 1, /**/ 1, 1, 1, 1};
  const EffectTable t = dense_table({axis_of(1, 3), axis_of(0, 4)}, values);
  auto got = project_on_axis(t, values, measure, 0, true, Floors{0.0, 0.0}, bank.merged_grids);
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  EXPECT_EQ(*got, (std::vector<double>{9, 0.25, 0.25, 2, /**/ 0, 2, 2, 2, /**/ 7, 0, 1, 2}));
  // The constrained axis first: the same lines transposed.
  std::vector<double> tv(12), tm(12);
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 4; ++b) {
      // Cell (a, b) moves from a * 4 + b to b * 3 + a. A line's cells are then three entries apart
      // instead of adjacent, which exercises the stride.
      tv[b * 3 + a] = values[a * 4 + b];
      tm[b * 3 + a] = measure[a * 4 + b];
    }
  }
  const EffectTable tt = dense_table({axis_of(0, 4), axis_of(1, 3)}, tv);
  auto transposed = project_on_axis(tt, tv, tm, 0, true, Floors{0.0, 0.0}, bank.merged_grids);
  ASSERT_TRUE(transposed.has_value());
  for (int a = 0; a < 3; ++a) {
    // Both layouts feed the fit the same numbers in the same order, so the results must agree
    // exactly.
    for (int b = 0; b < 4; ++b) EXPECT_EQ((*transposed)[b * 3 + a], (*got)[a * 4 + b]);
  }
}

// Each call spoils one input and leaves the rest usable, so the message tells which check
// answered. The ASSERT before each error() keeps an unexpected success from being read as an
// error.
TEST(ProjectOnAxis, Errors) {
  TableBank bank = bank_of({4, 3});
  const std::vector<double> values = {0, 1, 2, 3};
  const std::vector<double> ones = {1, 1, 1, 1};
  const EffectTable t = dense_table({axis_of(0, 4)}, values);
  // The table has raw 0 only. Raw 1 does exist in the bank with 3 merged cells, so the single
  // floor fits it and just the table lookup can fail.
  auto missing = project_on_axis(t, values, ones, 1, true, Floors{0.0}, bank.merged_grids);
  ASSERT_FALSE(missing.has_value());
  expect_repair_error(missing.error(), "projected table without its feature");

  // The feature is still listed in the table, but with an empty shape its position lies beyond the
  // rank.
  EffectTable rank0 = t;
  rank0.values.shape.clear();
  auto axis = project_on_axis(rank0, values, ones, 0, true, Floors{0.0, 0.0}, bank.merged_grids);
  ASSERT_FALSE(axis.has_value());
  expect_repair_error(axis.error(), "projection axis");

  // Here the shape stays and the axis ids go: the feature is found and its position is valid, yet
  // there is no id to read the bands from.
  EffectTable no_axes = t;
  no_axes.axes.clear();
  auto axis_id = project_on_axis(no_axes, values, ones, 0, true, Floors{0.0, 0.0}, bank.merged_grids);
  ASSERT_FALSE(axis_id.has_value());
  expect_repair_error(axis_id.error(), "projection axis id");

  auto outside = project_on_axis(t, values, ones, 0, true, Floors{0.0, 0.0}, {});
  ASSERT_FALSE(outside.has_value());
  expect_repair_error(outside.error(), "raw feature outside the merged grids");

  // The line runs over cells 1 to 3, so three values end just before the last one it needs.
  auto short_values = project_on_axis(t, std::vector<double>{0, 1, 2}, ones, 0, true, Floors{0.0, 0.0},
                                      bank.merged_grids);
  ASSERT_FALSE(short_values.has_value());
  expect_repair_error(short_values.error(), "line value");

  auto short_measure = project_on_axis(t, values, std::vector<double>{1, 1}, 0, true, Floors{0.0, 0.0},
                                       bank.merged_grids);
  ASSERT_FALSE(short_measure.has_value());
  expect_repair_error(short_measure.error(), "line weight");

  // The map covers merged cells 0 to 2, but raw 0 has four, so cell 3 has no band.
  EffectTable short_bands = dense_table({banded_axis(0, {0, 1, 2})}, {0, 1, 2});
  auto band = project_on_axis(short_bands, values, ones, 0, true, Floors{0.0, 0.0}, bank.merged_grids);
  ASSERT_FALSE(band.has_value());
  expect_repair_error(band.error(), "merged cell outside the band map");

  // A weight the fit refuses is passed on unchanged.
  auto weight = project_on_axis(t, values, std::vector<double>{1, 1, 0, 1}, 0, true, Floors{0.0, 0.0},
                                bank.merged_grids);
  // The zero sits at cell 2, inside the fitted line; in the missing cell it would not reach the
  // fit.
  ASSERT_FALSE(weight.has_value());
  EXPECT_EQ(weight.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(weight.error().message, "shifted_pava weights must be finite and positive");
}

}  // namespace
}  // namespace vostrel::test
