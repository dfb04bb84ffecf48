// The cell sums report: per-cell sums in row order, no filtering, the
// length and range checks, and equality across pool widths.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "report/cell_grid.hpp"
#include "report/cell_sums.hpp"
#include "report/report_fixtures.hpp"

namespace vostrel::report {
namespace VOSTREL_TEST_SCOPE {

using Vec = std::vector<double>;
using Cells = std::vector<std::uint32_t>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Rows {
  Vec y, pred, weight, exposure;
  std::optional<Vec> variance;
  CellSumRows view() const {
    CellSumRows r{y, pred, weight, exposure, std::nullopt};
    if (variance) r.variance = std::span<const double>(*variance);
    return r;
  }
};

TEST(CellSums, SumsWeightedTermsPerCell) {
  // Two features over three rows; feature 1 has a cell no row falls in.
  const Cells cells{0, 2, 1, 0, 0, 2};
  const Cells n_cells{2, 3};
  const Rows rows{{1, 2, 3}, {0.5, 1, 1.5}, {2, 3, 4}, {1, 0.5, 0.25}, Vec{1, 4, 9}};
  auto r = cell_sums(cells, n_cells, rows.view());
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_EQ(r->size(), 2u);
  const CellSums& f0 = (*r)[0];
  EXPECT_EQ(f0.actual, (Vec{2 * 1 + 4 * 3, 3 * 2}));
  EXPECT_EQ(f0.expected, (Vec{2 * 0.5 + 4 * 1.5, 3 * 1}));
  EXPECT_EQ(f0.mass, (Vec{2 * 1 + 4 * 0.25, 3 * 0.5}));
  EXPECT_EQ(f0.rows, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(f0.variance, (Vec{2 * 1 + 4 * 9, 3 * 4}));
  const CellSums& f1 = (*r)[1];
  EXPECT_EQ(f1.actual, (Vec{3 * 2, 0, 2 * 1 + 4 * 3}));
  EXPECT_EQ(f1.rows, (std::vector<std::uint64_t>{1, 0, 2}));

  // Without variances the array is there, all 0.0.
  Rows plain = rows;
  plain.variance.reset();
  auto p = cell_sums(cells, n_cells, plain.view());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)[0].variance, (Vec{0.0, 0.0}));
  EXPECT_EQ((*p)[0].actual, f0.actual);
}

TEST(CellSums, NoValueIsFilteredOrRefused) {
  // Row 0 NaN y, row 1 weight 0 with an infinite y, row 2 a negative weight.
  const Cells cells{0, 1, 1, 2};
  const Rows rows{{kNaN, kInf, 1, 5}, {1, 1, 1, 1}, {1, 0, -2, 1}, {1, 1, 1, 1}, std::nullopt};
  auto r = cell_sums(cells, Cells{3}, rows.view());
  ASSERT_TRUE(r.has_value());
  const CellSums& s = (*r)[0];
  EXPECT_TRUE(std::isnan(s.actual[0]));
  EXPECT_EQ(s.expected[0], 1.0);
  EXPECT_TRUE(std::isnan(s.actual[1]));  // 0 * inf
  EXPECT_EQ(s.expected[1], -2.0);
  EXPECT_EQ(s.mass[1], -2.0);
  EXPECT_EQ(s.rows[1], 2u);
  EXPECT_EQ(s.actual[2], 5.0);
}

TEST(CellSums, EmptyShapes) {
  // No features: an empty list whatever the row count.
  const Rows three{{1, 2, 3}, {1, 2, 3}, {1, 1, 1}, {1, 1, 1}, std::nullopt};
  auto none = cell_sums({}, {}, three.view());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // No rows: zero-filled arrays of each feature's cell count, a 0-cell feature
  // included.
  const Rows empty{};
  auto zero = cell_sums({}, Cells{3, 0}, empty.view());
  ASSERT_TRUE(zero.has_value());
  ASSERT_EQ(zero->size(), 2u);
  EXPECT_EQ((*zero)[0].actual, (Vec{0, 0, 0}));
  EXPECT_EQ((*zero)[0].rows, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_TRUE((*zero)[1].actual.empty());
}

TEST(CellSums, LengthMismatchIsCheckedFirst) {
  struct LenCase {
    std::size_t cells, y, pred, weight, exposure;
    std::optional<std::size_t> variance;
    std::size_t n_raw;
    const char* text;
  };
  const std::vector<LenCase> cases{
      {10, 5, 5, 5, 4, 5, 3,
       "shape mismatch: cell_sums: 10 cell indices for 5 rows x 3 features, and per-row arrays of 5/5/4/5 values"},
      {14, 5, 5, 5, 5, std::nullopt, 3,
       "shape mismatch: cell_sums: 14 cell indices for 5 rows x 3 features, and per-row arrays of 5/5/5/5 values"},
      {15, 5, 5, 5, 5, 6, 3,
       "shape mismatch: cell_sums: 15 cell indices for 5 rows x 3 features, and per-row arrays of 5/5/5/6 values"},
      {15, 5, 4, 5, 5, std::nullopt, 3,
       "shape mismatch: cell_sums: 15 cell indices for 5 rows x 3 features, and per-row arrays of 4/5/5/5 values"},
  };
  for (const LenCase& c : cases) {
    // Out-of-range cells everywhere: the length check must come first.
    const Cells cells(c.cells, 99);
    const Cells n_cells(c.n_raw, 1);
    const Vec y(c.y, 1.0), pred(c.pred, 1.0), weight(c.weight, 1.0), exposure(c.exposure, 1.0);
    std::optional<Vec> variance;
    if (c.variance) variance = Vec(*c.variance, 1.0);
    const Rows rows{y, pred, weight, exposure, variance};
    auto r = cell_sums(cells, n_cells, rows.view());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::ShapeMismatch);
    EXPECT_EQ(to_string(r.error()), c.text);
  }
}

// Cell counts whose total exceeds the ceiling are refused after the length
// check and before any feature's arrays exist.
TEST(CellSums, CellCountsAboveTheCeilingAreRefused) {
  struct SizeCase {
    Cells n_cells;
    std::size_t weight_len;
    const char* text;
  };
  constexpr std::uint32_t kMax = static_cast<std::uint32_t>(kMaxReportCells);
  const std::vector<SizeCase> cases{
      {{kMax, 1}, 0, "invalid input: n_cells total 4194305 exceeds the largest cell count 4194304"},
      {{kMax / 2, kMax / 2, 0, 1}, 0, "invalid input: n_cells total 4194305 exceeds the largest cell count 4194304"},
      {{UINT32_MAX, UINT32_MAX}, 0, "invalid input: n_cells total 8589934590 exceeds the largest cell count 4194304"},
      {{UINT32_MAX}, 1, "shape mismatch: cell_sums: 0 cell indices for 0 rows x 1 features, and per-row arrays of 0/1/0/0 values"},
  };
  for (const SizeCase& c : cases) {
    const Vec none, weight(c.weight_len, 1.0);
    auto r = cell_sums({}, c.n_cells, CellSumRows{none, none, weight, none, std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), c.text);
  }
}

// The ceilings themselves: a total at the ceiling passes, one more is refused.
TEST(CellReports, CeilingsAdmitTheirOwnValue) {
  constexpr std::uint32_t kMax = static_cast<std::uint32_t>(kMaxReportCells);
  struct CellCase {
    Cells n_cells;
    bool ok;
  };
  for (const CellCase& c : std::vector<CellCase>{{{}, true}, {{kMax}, true}, {{kMax - 1, 1, 0}, true},
                                                 {{kMax, 1}, false}, {{UINT32_MAX, UINT32_MAX, UINT32_MAX}, false}})
    EXPECT_EQ(checked_report_cells(c.n_cells).has_value(), c.ok) << c.n_cells.size();
  struct QuantileCase {
    std::uint64_t cells, levels;
    bool ok;
  };
  for (const QuantileCase& c : std::vector<QuantileCase>{{kMaxReportCells, 4, true},
                                                         {kMaxReportCells, 5, false},
                                                         {0, UINT64_MAX, true},
                                                         {1, kMaxReportQuantiles, true},
                                                         {2, UINT64_MAX / 2 + 1, false}})
    EXPECT_EQ(check_report_quantiles(c.cells, c.levels).has_value(), c.ok) << c.cells << " x " << c.levels;
}

TEST(CellSums, CellOutsideItsGridFailsTheCall) {
  // Feature 1 holds cell 3 of a 3-cell grid on row 1; row 2 holds 5.
  const Cells cells{0, 0, 0, 1, 3, 1, 2, 5, 1};
  const Rows rows{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, std::nullopt};
  auto r = cell_sums(cells, Cells{4, 3, 5}, rows.view());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "invalid input: cell 3 of feature 1 is outside its 3-cell grid");
  // A 0-cell feature fails on its first row.
  auto z = cell_sums(Cells{0}, Cells{0}, Rows{{1}, {1}, {1}, {1}, std::nullopt}.view());
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(to_string(z.error()), "invalid input: cell 0 of feature 0 is outside its 0-cell grid");
}

// Several failing features: on one thread the features run in order, so the
// first feature's error is the one returned.
TEST(CellSums, FirstErrorWinsOnOneThread) {
  const Cells cells{7, 8, 9, 0, 0, 0};
  const Rows rows{{1, 1}, {1, 1}, {1, 1}, {1, 1}, std::nullopt};
  auto r = test::at_width(1, [&] { return cell_sums(cells, Cells{1, 1, 1}, rows.view()); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "invalid input: cell 7 of feature 0 is outside its 1-cell grid");
  // On many threads some feature's error comes back, never a result.
  for (int k = 0; k < 20; ++k) {
    auto w = test::at_width(4, [&] { return cell_sums(cells, Cells{1, 1, 1}, rows.view()); });
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind, ErrorKind::InvalidInput);
  }
}

// The bins of a real design as cells, the scores of a real fit as
// predictions: every width gives the same bits, and the cells of each feature
// account for every row.
TEST(CellSums, FittedRowsAreBitwiseEqualAcrossPoolWidths) {
  const test::ScoredRows& s = test::scored_rows();
  Vec weight(s.n_rows), variance(s.n_rows);
  for (std::size_t i = 0; i < s.n_rows; ++i) {
    weight[i] = 0.5 + static_cast<double>(i % 5) * 0.3;
    variance[i] = s.rate[i] * s.exposure[i];
  }
  const CellSumRows rows{s.y, s.rate, weight, s.exposure, std::span<const double>(variance)};
  const std::vector<CellSums> one = test::same_at_widths(
      [&] { return cell_sums(s.cells, s.n_cells, rows); },
      [](const CellSums& wide, const CellSums& narrow) {
        EXPECT_EQ(test::bits_of(wide.actual), test::bits_of(narrow.actual));
        EXPECT_EQ(test::bits_of(wide.expected), test::bits_of(narrow.expected));
        EXPECT_EQ(test::bits_of(wide.mass), test::bits_of(narrow.mass));
        EXPECT_EQ(wide.rows, narrow.rows);
        EXPECT_EQ(test::bits_of(wide.variance), test::bits_of(narrow.variance));
      });
  ASSERT_EQ(one.size(), s.n_cells.size());
  for (const CellSums& f : one) {
    std::uint64_t rows_total = 0;
    for (std::uint64_t r : f.rows) rows_total += r;
    EXPECT_EQ(rows_total, s.n_rows);
  }
}

}  // namespace
}  // namespace vostrel::report
