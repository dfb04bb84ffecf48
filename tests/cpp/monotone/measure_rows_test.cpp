// Measure aggregation and the per-family main collections.
#include <gtest/gtest.h>

#include <cmath>

#include "monotone/monotone.hpp"
#include "monotone_fixtures.hpp"

namespace vostrel::test {
namespace VOSTREL_TEST_SCOPE {

using Rows = OwnedRows;

// Tests how row weights are summed into the cells of a table and how the main tables of several
// families are collected. A cell's measure starts as the product of its axis marginals times H *
// 0.01, and the weight of each row that falls into it is added. Cells left at zero then get a tiny
// positive floor, or 1 when the whole table is empty. The collection tests reuse this aggregation
// as their reference, with results in family order. Most comparisons are exact, so the expected
// values repeat the order of the arithmetic.
TEST(AggregateMeasureRows, MainTablePriorRowsAndFloor) {
  TableBank bank = bank_of({3});
  bank.tables.push_back(dense_table({axis_of(0, 3)}, {0, 0, 0}));
  const std::vector<std::vector<double>> marginals = {{0.0, 0.5, 0.5}};
  const Rows rows{{{1, 2}}, {4.0, 6.0}};
  const auto got = aggregate_measure_rows(bank.tables[0], bank, marginals, rows.view(), 10.0);
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  // The marginal 0.5 with H = 10 gives 0.5 * 0.1 = 0.05, so cells 1 and 2 hold 4.05 and 6.05. Cell
  // 0 has neither marginal nor rows and gets a millionth of 4.05, the smaller of the two.
  const double filled = 0.5 * (10.0 * 0.01);
  EXPECT_EQ(*got, (std::vector<double>{(filled + 4.0) * 0.000001, filled + 4.0, filled + 6.0}));
  EXPECT_DOUBLE_EQ((*got)[1], 4.05);

  // No rows and no marginal mass: every cell weighs 1.
  const Rows none{{{}}, {}};
  // The marginals are present but all zero, so there is no positive cell from which a floor could
  // be scaled.
  const std::vector<std::vector<double>> zero = {{0.0, 0.0, 0.0}};
  EXPECT_EQ(aggregate_measure_rows(bank.tables[0], bank, zero, none.view(), 0.0).value(),
            (std::vector<double>{1.0, 1.0, 1.0}));
  // H = 0: the rows' weights, the floor in empty cells.
  EXPECT_EQ(aggregate_measure_rows(bank.tables[0], bank, marginals, rows.view(), 0.0).value(),
            (std::vector<double>{4.0 * 0.000001, 4.0, 6.0}));
  // A short marginal list reads 0 past its end.
  const std::vector<std::vector<double>> short_marginal = {{0.25}};
  // Cell 0 gets 0.25 * 0.04 = 0.01 from the marginal alone. Cells 1 and 2 have no marginal entry
  // and hold just their row weights, without an error.
  EXPECT_EQ(aggregate_measure_rows(bank.tables[0], bank, short_marginal, rows.view(), 4.0).value(),
            (std::vector<double>{0.25 * (4.0 * 0.01), 4.0, 6.0}));
}

TEST(AggregateMeasureRows, PairWithABandedAxisAddsSharedBands) {
  // Raw 0 plain (3 cells), raw 1 banded: merged cells 1 and 2 share band 1.
  TableBank bank = bank_of({3, 4});
  bank.tables.push_back(dense_table({axis_of(0, 3), banded_axis(1, {0, 1, 1, 2})}, std::vector<double>(9, 0.0)));
  const std::vector<std::vector<double>> marginals = {{0.2, 0.3, 0.5}, {0.1, 0.2, 0.3, 0.4}};
  // Rows: (2, 2) weight 1 -> band cell (2, 1); (1, 3) weight 2 -> (1, 2); (0, 1) weight 0.5 -> (0, 1).
  const Rows rows{{{2, 1, 0}, {2, 3, 1}}, {1.0, 2.0, 0.5}};
  const double h = 3.5;
  const auto got = aggregate_measure_rows(bank.tables[0], bank, marginals, rows.view(), h);
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  const double q0[3] = {0.2, 0.3, 0.5};
  // Band 1 collects the marginals of merged cells 1 and 2. The leading 0.0 mirrors a sum that
  // starts at zero.
  const double q1[3] = {0.1, 0.0 + 0.2 + 0.3, 0.4};
  std::vector<double> want(9);
  for (int a = 0; a < 3; ++a) {
    // Cell (2, 1) starts at 0.5 * 0.5 * 0.035 = 0.00875 and reaches 1.00875 with its row. All nine
    // cells are positive, so no floor applies.
    for (int b = 0; b < 3; ++b) want[a * 3 + b] = (q0[a] * q1[b]) * (h * 0.01);
  }
  want[2 * 3 + 1] += 1.0;
  want[1 * 3 + 2] += 2.0;
  want[0 * 3 + 1] += 0.5;
  EXPECT_EQ(*got, want);
}

TEST(AggregateMeasureRows, GuardErrors) {
  TableBank bank = bank_of({3, 4});
  bank.tables.push_back(dense_table({axis_of(0, 3), axis_of(1, 4)}, std::vector<double>(12, 0.0)));
  AxisId escaping = banded_axis(0, {0, 1, 5});
  escaping.cells = 3;  // band 5 lies beyond the table's three cells
  bank.tables.push_back(dense_table({escaping}, std::vector<double>(3, 0.0)));
  const std::vector<std::vector<double>> marginals = {{0.2, 0.3, 0.5}, {0.25, 0.25, 0.25, 0.25}};
  struct Case {
    std::size_t table;
    Rows rows;
    std::size_t n_marginals;
    std::string label;
  };
  // In order: one column for two raw features, one marginal for a table with two axes, a band past
  // the extent, a second column shorter than the weights, and cell 4 on an axis whose cells end at
  // 3.
  const std::vector<Case> cases = {
      {0, Rows{{{0}}, {1.0}}, 2, "row cells"},
      {0, Rows{{{0}, {0}}, {1.0}}, 1, "measure axis"},
      {1, Rows{{{0}, {0}}, {1.0}}, 2, "band outside the table"},
      {0, Rows{{{0, 1}, {0}}, {1.0, 1.0}}, 2, "row cell"},
      {0, Rows{{{1}, {4}}, {1.0}}, 2, "row coord"},
  };
  for (const Case& c : cases) {
    const std::span<const std::vector<double>> m(marginals.data(), c.n_marginals);
    auto got = aggregate_measure_rows(bank.tables[c.table], bank, m, c.rows.view(), 1.0);
    ASSERT_FALSE(got.has_value()) << c.label;
    expect_repair_error(got.error(), c.label);
  }
  // The table also uses raw 1, while this bank has a merged grid for raw 0 only.
  TableBank narrow = bank_of({3});
  auto outside = aggregate_measure_rows(bank.tables[0], narrow, marginals, Rows{{{0}, {0}}, {1.0}}.view(), 1.0);
  ASSERT_FALSE(outside.has_value());
  expect_repair_error(outside.error(), "raw feature outside the merged grids");
}

TEST(MainCollections, FamilyOrderDensifiedAndMainChecked) {
  TableBank bank = bank_of({3, 3});
  bank.tables.push_back(dense_table({axis_of(0, 3)}, {1, 2, 3}));
  EffectTable sparse = dense_table({axis_of(1, 3)}, {0, 0, 0});
  // The single entry sets cell 2; the collected values must be dense, so the two zeros have to
  // appear as well.
  sparse.values.data = Tensor::Sparse{{{2, -4.0}}};
  bank.tables.push_back(sparse);
  FeatureFamily f0 = family_of(0, bank);
  FeatureFamily f1 = family_of(1, bank);
  f1.main = 1;
  // The families are listed against table order, so a result ordered by table index would fail the
  // checks below.
  const std::vector<FeatureFamily> families = {f1, f0};
  const auto values = collect_main_values(families, bank);
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ(std::vector<double>((*values)[0].values().begin(), (*values)[0].values().end()),
            (std::vector<double>{0, 0, -4.0}));
  EXPECT_EQ(std::vector<double>((*values)[1].values().begin(), (*values)[1].values().end()),
            (std::vector<double>{1, 2, 3}));
  const std::vector<std::vector<double>> marginals = {{0, 0.5, 0.5}, {0.5, 0.5, 0}};
  const Rows rows{{{1}, {2}}, {2.0}};
  const auto measures = collect_main_measures(families, bank, marginals, rows.view(), 2.0);
  ASSERT_TRUE(measures.has_value());
  // Position 0 belongs to f1, whose main is table 1. Its marginals 0.5, 0.5, 0 with H = 2 and the
  // row in cell 2 give 0.01, 0.01 and 2.0.
  EXPECT_EQ((*measures)[0], aggregate_measure_rows(bank.tables[1], bank, marginals, rows.view(), 2.0).value());
  EXPECT_EQ((*measures)[1], aggregate_measure_rows(bank.tables[0], bank, marginals, rows.view(), 2.0).value());

  FeatureFamily bad = f0;
  // The bank has two tables, so 2 is the first invalid main index.
  bad.main = 2;
  const std::vector<FeatureFamily> with_bad = {f0, bad};
  auto v = collect_main_values(with_bad, bank);
  ASSERT_FALSE(v.has_value());
  expect_repair_error(v.error(), "main");
  // The main check comes before the rows are read.
  auto m = collect_main_measures(with_bad, bank, marginals, Rows{}.view(), 1.0);
  // Families are handled in turn: f0 has a valid main and fails on the empty rows before the bad
  // index of the second family is reached.
  ASSERT_FALSE(m.has_value());
  expect_repair_error(m.error(), "row cells");
  // With the bad family alone, its index is reported although the rows are empty too.
  auto m2 = collect_main_measures(std::vector{bad}, bank, marginals, Rows{}.view(), 1.0);
  ASSERT_FALSE(m2.has_value());
  expect_repair_error(m2.error(), "main");
}

}  // namespace
}  // namespace vostrel::test
