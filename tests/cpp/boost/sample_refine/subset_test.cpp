// Row-subset gathering: order, repeats, presence of the optional vectors and
// the escape errors.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/boost/sample_refine/row_subset.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Each code's tens digit gives the column and its ones digit the row (13 is column 0, row 3), so
// an expected value shows where it was read from. The differing raw ids 0 and 5 let a swapped
// provenance fail the comparison.
BinnedMatrix four_rows() {
  BinnedMatrix m;
  m.n_rows = 4;
  m.columns = {{10, 11, 12, 13}, {20, 21, 22, 23}};
  m.grids = {BorderGrid{{}, 255, 0}, BorderGrid{{}, 255, 0}};
  m.provenance = {AxisProvenance{0, AxisKind::numeric()}, AxisProvenance{5, AxisKind::numeric()}};
  return m;
}

TEST(GatherRowSubset, EntriesFollowTheListWithRepeats) {
  const BinnedMatrix m = four_rows();
  const std::vector<float> y{0.5f, 1.5f, 2.5f, -0.0f};
  const std::vector<float> w{1, 2, 3, 4};
  // Row 3 is taken twice and row 0 last, so column 0 becomes 13, 13, 10. Sorting the list or
  // dropping repeats would break this.
  const std::uint32_t rows[] = {3, 3, 0};
  auto s = gather_row_subset(m, y, std::span<const float>(w), std::nullopt, rows);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->data.n_rows, 3u);
  EXPECT_EQ(s->data.columns, (std::vector<std::vector<std::uint8_t>>{{13, 13, 10}, {23, 23, 20}}));
  EXPECT_EQ(s->data.grids, m.grids);
  EXPECT_EQ(s->data.provenance, m.provenance);
  ASSERT_EQ(s->y.size(), 3u);
  // Since -0.0f == 0.0f, an ordinary comparison would pass even if the sign were lost.
  EXPECT_TRUE(std::signbit(s->y[0]));  // copied bit for bit
  EXPECT_EQ(s->y[2], 0.5f);
  EXPECT_EQ(*s->weight, (std::vector<float>{4, 4, 1}));
  EXPECT_FALSE(s->exposure.has_value());
}

TEST(GatherRowSubset, EmptyListKeepsTheShapeAndAPresentEmptyWeight) {
  const BinnedMatrix m = four_rows();
  const std::vector<float> y(4, 1.0f);
  // An empty row list must still leave the weight and exposure engaged, because an absent vector
  // means something different from one with no rows.
  auto s = gather_row_subset(m, y, std::span<const float>(y), std::span<const float>(y), {});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->data.columns.size(), 2u);
  EXPECT_TRUE(s->data.columns[0].empty());
  EXPECT_EQ(s->data.n_rows, 0u);
  ASSERT_TRUE(s->weight.has_value());
  EXPECT_TRUE(s->weight->empty());
  ASSERT_TRUE(s->exposure.has_value());
}

TEST(GatherRowSubset, EscapesNameWhatRanOut) {
  const BinnedMatrix m = four_rows();
  const std::vector<float> y(4, 1.0f);
  // Index 4 is the first past the four rows. Columns are gathered before y, so the column message
  // wins here.
  const std::uint32_t past[] = {0, 4};
  EXPECT_EQ(gather_row_subset(m, y, std::nullopt, std::nullopt, past).error(),
            internal_error("row subset escaped binned column"));
  BinnedMatrix no_cols;
  // With no columns to escape, the same list gets as far as y. The declared n_rows does not stop
  // it earlier.
  no_cols.n_rows = 4;
  auto s = gather_row_subset(no_cols, y, std::nullopt, std::nullopt, past);
  EXPECT_EQ(s.error(), internal_error("y subset escaped source rows"));
  const std::uint32_t ok_rows[] = {1, 2};
  auto none = gather_row_subset(no_cols, y, std::nullopt, std::nullopt, ok_rows);
  ASSERT_TRUE(none.has_value());
  // The row count comes from the list's length, since there is no column to measure.
  EXPECT_EQ(none->data.n_rows, 2u);
  const std::vector<float> short_w(2, 1.0f);
  EXPECT_EQ(gather_row_subset(m, y, std::span<const float>(short_w), std::nullopt, ok_rows).error(),
            internal_error("weight subset escaped source rows"));
  EXPECT_EQ(gather_row_subset(m, y, std::nullopt, std::span<const float>(short_w), ok_rows).error(),
            internal_error("exposure subset escaped source rows"));
}

}  // namespace
}  // namespace vostrel
