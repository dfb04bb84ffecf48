// The cell quantiles report: accepted rows, the stable (cell, value) order,
// lower weighted quantiles without interpolation, the checks and equality
// across pool widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "report/cell_grid.hpp"
#include "report/cell_quantiles.hpp"
#include "report/report_fixtures.hpp"
#include "util/float_key.hpp"

namespace vostrel::report {
namespace VOSTREL_TEST_SCOPE {

using Vec = std::vector<double>;
using Cells = std::vector<std::uint32_t>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

CellQuantiles one_feature(const Cells& cells, std::uint32_t n, const Vec& values, const Vec& weight, const Vec& qs) {
  auto r = cell_quantiles(cells, Cells{n}, values, weight, qs);
  EXPECT_TRUE(r.has_value()) << to_string(r.error());
  if (!r || r->size() != 1) return {};
  return std::move((*r)[0]);
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

struct QCase {
  const char* name;
  Vec values, weight, qs;
  double total, mean;
  Vec quantiles;
};

class QuantileCases : public ::testing::TestWithParam<QCase> {};

// One cell: the lower weighted quantile is the first value whose cumulative
// weight reaches q * W.
TEST_P(QuantileCases, OneCell) {
  const QCase& c = GetParam();
  const CellQuantiles q = one_feature(Cells(c.values.size(), 0), 1, c.values, c.weight, c.qs);
  ASSERT_EQ(q.weight.size(), 1u);
  EXPECT_EQ(q.weight[0], c.total);
  EXPECT_TRUE(same_bits(q.mean[0], c.mean)) << q.mean[0];
  ASSERT_EQ(q.quantiles.size(), c.quantiles.size());
  for (std::size_t k = 0; k < c.quantiles.size(); ++k)
    EXPECT_TRUE(same_bits(q.quantiles[k], c.quantiles[k])) << "level " << k << ": " << q.quantiles[k];
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuantileCases,
    ::testing::Values(
        QCase{"two_values", {2.0, 1.0}, {1, 1}, {0, 0.5, 0.75, 1}, 2.0, 1.5, {1.0, 1.0, 2.0, 2.0}},
        QCase{"two_values_other_order", {1.0, 2.0}, {1, 1}, {0, 0.5, 0.75, 1}, 2.0, 1.5, {1.0, 1.0, 2.0, 2.0}},
        QCase{"weighted", {1.0, 2.0}, {3, 1}, {0.75, 0.76}, 4.0, 1.25, {1.0, 2.0}},
        QCase{"no_levels", {1.0, 2.0}, {1, 1}, {}, 2.0, 1.5, {}},
        QCase{"levels_in_any_order", {1.0, 2.0, 3.0}, {1, 1, 1}, {0.9, 0.1, 0.9}, 3.0, 2.0, {3.0, 1.0, 3.0}},
        QCase{"signed_zeros", {0.0, -0.0}, {1, 1}, {0, 1}, 2.0, 0.0, {-0.0, 0.0}},
        // Rows left out: zero, negative, NaN and infinite weights, non-finite values.
        QCase{"left_out_rows", {1.0, 9.0, 9.0, 9.0, 9.0, kNaN, kInf, 3.0}, {1, 0, -1, kNaN, kInf, 1, 1, 1},
              {0, 1}, 2.0, 2.0, {1.0, 3.0}},
        // Level 1 stops where the cumulative weight stops growing.
        QCase{"tail_below_rounding", {1.0, 2.0}, {1e17, 1.0}, {1}, 1e17, 1.0, {1.0}}),
    [](const ::testing::TestParamInfo<QCase>& info) { return std::string(info.param.name); });

TEST(CellQuantiles, CellsWithoutAcceptedRowsAreNaN) {
  // Cell 1 only holds a zero-weight row, cell 2 holds none.
  const CellQuantiles q = one_feature(Cells{0, 1, 0}, 3, Vec{1, 5, 3}, Vec{1, 0, 1}, Vec{0.5, 1});
  EXPECT_EQ(q.weight, (Vec{2.0, 0.0, 0.0}));
  EXPECT_EQ(q.mean[0], 2.0);
  EXPECT_TRUE(std::isnan(q.mean[1]) && std::isnan(q.mean[2]));
  ASSERT_EQ(q.quantiles.size(), 6u);
  EXPECT_EQ(q.quantiles[0], 1.0);
  EXPECT_EQ(q.quantiles[1], 3.0);
  for (std::size_t k = 2; k < 6; ++k) EXPECT_TRUE(std::isnan(q.quantiles[k]));
}

// Entries equal in cell and value keep their row order, which fixes the
// rounding of the cumulative weights: checked against sums built in that
// order, value group by value group, on many rows an unstable sort would move.
TEST(CellQuantiles, EqualValuesKeepRowOrder) {
  const std::size_t n_rows = 20000;
  std::mt19937_64 gen(5);
  const Vec pool_values{-0.0, 0.0, 1.0, 2.0};
  Cells cells(n_rows);
  Vec values(n_rows), weight(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) {
    cells[i] = static_cast<std::uint32_t>(gen() % 3);
    values[i] = pool_values[gen() % 4];
    weight[i] = std::ldexp(1.0 + static_cast<double>(gen() % 1000) / 1000.0, static_cast<int>(gen() % 80) - 40);
  }
  const CellQuantiles q = one_feature(cells, 3, values, weight, Vec{0.5});
  for (std::uint32_t c = 0; c < 3; ++c) {
    std::map<std::uint64_t, std::vector<std::size_t>> by_value;  // total-order key -> rows in row order
    for (std::size_t i = 0; i < n_rows; ++i)
      if (cells[i] == c) by_value[total_key(values[i])].push_back(i);
    double w = 0.0, t = 0.0;
    for (const auto& [key, rows] : by_value)
      for (std::size_t i : rows) {
        w += weight[i];
        t += values[i] * weight[i];
      }
    EXPECT_TRUE(same_bits(q.weight[c], w)) << "cell " << c;
    EXPECT_TRUE(same_bits(q.mean[c], t / w)) << "cell " << c;
  }
}

TEST(CellQuantiles, ChecksInOrder) {
  struct CheckCase {
    std::size_t cells, values, weight, n_raw;
    Vec qs;
    const char* text;
  };
  const std::vector<CheckCase> cases{
      {12, 12, 5, 3, {0.5}, "shape mismatch: cell_quantiles: 12 cell indices and 12 values for 5 rows x 3 features"},
      {15, 14, 5, 3, {2.0}, "shape mismatch: cell_quantiles: 15 cell indices and 14 values for 5 rows x 3 features"},
      {15, 15, 5, 3, {0.5, 1.5, -0.1}, "invalid input: cell_quantiles: quantile 1.5 is outside [0, 1]"},
      {15, 15, 5, 3, {-0.1}, "invalid input: cell_quantiles: quantile -0.1 is outside [0, 1]"},
      {15, 15, 5, 3, {kNaN}, "invalid input: cell_quantiles: quantile NaN is outside [0, 1]"},
      {15, 15, 5, 3, {2.0}, "invalid input: cell_quantiles: quantile 2 is outside [0, 1]"},
      {15, 15, 5, 3, {kInf}, "invalid input: cell_quantiles: quantile inf is outside [0, 1]"},
  };
  for (const CheckCase& c : cases) {
    // Out-of-range cells everywhere: both checks come before any feature.
    const Cells cells(c.cells, 99);
    const Vec values(c.values, 1.0), weight(c.weight, 1.0);
    auto r = cell_quantiles(cells, Cells(c.n_raw, 1), values, weight, c.qs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), c.text);
  }
}

// Result sizes above the ceilings are refused after the specified checks and
// before any feature's arrays exist.
TEST(CellQuantiles, SizesAboveTheCeilingsAreRefusedAfterTheOtherChecks) {
  constexpr std::uint32_t kMax = static_cast<std::uint32_t>(kMaxReportCells);
  struct SizeCase {
    std::size_t weight_len;
    Cells n_cells;
    Vec qs;
    const char* text;
  };
  const std::vector<SizeCase> cases{
      {0, {kMax, 1}, {}, "invalid input: n_cells total 4194305 exceeds the largest cell count 4194304"},
      {0, {kMax / 2, kMax / 2}, {0.1, 0.2, 0.3, 0.4, 0.5},
       "invalid input: n_cells total 4194304 times 5 levels in qs exceeds the largest quantile count 16777216"},
      {0, {kMax, 1}, {2.0}, "invalid input: cell_quantiles: quantile 2 is outside [0, 1]"},
      {1, {kMax, 1}, {0.5}, "shape mismatch: cell_quantiles: 0 cell indices and 0 values for 1 rows x 2 features"},
  };
  for (const SizeCase& c : cases) {
    const Vec weight(c.weight_len, 1.0);
    auto r = cell_quantiles({}, c.n_cells, {}, weight, c.qs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), c.text);
  }
}

TEST(CellQuantiles, CellOutOfRangeCountsRowsThatAreLeftOut) {
  // Row 1 has weight 0 and would be left out; its cell is still checked.
  auto r = cell_quantiles(Cells{0, 0, 0, 3}, Cells{1, 3}, Vec{1, 1, 1, 1}, Vec{1, 0}, Vec{0.5});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "invalid input: cell 3 of feature 1 is outside its 3-cell grid");
  auto zero = cell_quantiles(Cells{}, Cells{0, 2}, Vec{}, Vec{}, Vec{0.5});
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE((*zero)[0].weight.empty() && (*zero)[0].quantiles.empty());
  EXPECT_EQ((*zero)[1].quantiles.size(), 2u);
}

// The bins of a real design as cells and its raw values as the per-feature
// values: every width gives the same bits, each quantile is a value of its
// own cell, and levels ascend with the values.
TEST(CellQuantiles, FittedRowsAreBitwiseEqualAcrossPoolWidths) {
  const test::ScoredRows& s = test::scored_rows();
  const Vec qs{0.0, 0.1, 0.5, 0.9, 1.0};
  const std::vector<CellQuantiles> one = test::same_at_widths(
      [&] { return cell_quantiles(s.cells, s.n_cells, s.values, s.exposure, qs); },
      [](const CellQuantiles& wide, const CellQuantiles& narrow) {
        EXPECT_EQ(test::bits_of(wide.weight), test::bits_of(narrow.weight));
        EXPECT_EQ(test::bits_of(wide.mean), test::bits_of(narrow.mean));
        EXPECT_EQ(test::bits_of(wide.quantiles), test::bits_of(narrow.quantiles));
      });
  ASSERT_EQ(one.size(), s.n_cells.size());
  const std::size_t n_raw = s.n_cells.size();
  for (std::size_t j = 0; j < n_raw; ++j) {
    for (std::uint32_t c = 0; c < s.n_cells[j]; ++c) {
      if (one[j].weight[c] == 0.0) continue;
      double lo = kInf, hi = -kInf;
      for (std::size_t i = 0; i < s.n_rows; ++i) {
        if (s.cells[i * n_raw + j] != c) continue;
        lo = std::min(lo, s.values[i * n_raw + j]);
        hi = std::max(hi, s.values[i * n_raw + j]);
      }
      const double* q = &one[j].quantiles[c * qs.size()];
      EXPECT_EQ(q[0], lo);
      EXPECT_EQ(q[4], hi);
      EXPECT_TRUE(std::is_sorted(q, q + qs.size()));
      EXPECT_GE(one[j].mean[c], lo);
      EXPECT_LE(one[j].mean[c], hi);
    }
  }
}

}  // namespace
}  // namespace vostrel::report
