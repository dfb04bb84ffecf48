// Re-weighting whole banks: recompute_under and recentre_bank on banks
// explained from fitted models and on hand-made ones.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "explain/reweight.hpp"
#include "explain/reweight_fixture.hpp"
#include "explain/bank_scoring.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Gives "ok" or the error text, so expected outcomes can be compared as plain strings.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

// The function-local static is built on first use and then shared by every test here, so the model
// is fitted once per process. It is const; a test that needs a changed bank edits its own copy.
const test::Explained& explained_pm() {
  static const test::Explained e = test::explained(2000, 5, 40, 5, 61, RefMeasure::product_marginals(1.0f));
  return e;
}

// Larger supports come first and equal sizes ascend, for example {0, 1, 2}, {0, 1}, {0, 2}, unlike
// the lexicographic order of the plain tables. The comparison is strict, so a repeated support
// fails too; a list of zero or one entries passes.
void expect_factored_order(const TableBank& bank) {
  for (std::size_t i = 1; i < bank.factored.size(); ++i) {
    const FeatureSet& a = bank.factored[i - 1].u;
    const FeatureSet& b = bank.factored[i].u;
    EXPECT_TRUE(a.size() > b.size() || (a.size() == b.size() && a < b)) << to_string(a) << " " << to_string(b);
  }
}

TEST(RecomputeUnder, ProductMarginalsToUniformKeepsEveryTupleAndIsPure) {
  const test::Explained& e = explained_pm();
  // Guards the premise: without factored entries the test would cover plain tables only.
  ASSERT_FALSE(e.bank.factored.empty());
  // Kept to show that recompute_under leaves its input bank unchanged.
  const TableBank before = e.bank;
  const auto run = [&](std::size_t width) {
    return test::at_width(width, [&] { return recompute_under(e.bank, RefMeasure::uniform()); });
  };
  const auto out = run(1);
  ASSERT_TRUE(out.has_value()) << error_of(out);
  EXPECT_EQ(e.bank, before);
  for (std::size_t width : {2u, 8u}) EXPECT_EQ(run(width).value(), *out) << width;
  EXPECT_EQ(out->w, RefMeasure::uniform());
  EXPECT_FALSE(out->joint_total_variance.has_value());
  EXPECT_EQ(out->merged_grids, e.bank.merged_grids);
  expect_factored_order(*out);
  const double tol = gate_tolerance(e.fit.model);
  test::for_every_tuple(e.grids, [&](std::span<const std::uint32_t> x) {
    ASSERT_NEAR(test::full_bank_at(*out, x), test::full_bank_at(e.bank, x), tol);
  });
  // Purity depends on the measure, so it is checked against weights recomputed for the new one and
  // not those the bank was explained with.
  const AxisWeights uniform = recompute_weights(*out, RefMeasure::uniform()).value();
  EXPECT_EQ(error_of(check_purity(e.fit.model, *out, uniform)), "ok");
  // Plain means: every order-1 table sums to ~0 over its cells.
  for (const EffectTable& t : out->tables) {
    if (t.u.size() != 1) continue;
    const std::vector<double> v = t.values.to_dense().value();
    double s = 0.0;
    for (double x : v) s += x;
    // Under the uniform measure each of the n cells weighs 1/n, so the plain mean is the weighted
    // mean that purification drives to zero.
    EXPECT_LE(std::fabs(s / static_cast<double>(v.size())), tol) << to_string(t.u);
  }
  // Supports are projected from the old ones: each table's mass is the rows'.
  for (const EffectTable& t : out->tables) {
    const std::vector<double> m = t.support.to_dense().value();
    double s = 0.0;
    for (double x : m) s += x;
    // Summing cells away preserves the total, so each table, whatever its order, must still
    // account for all 2000 rows.
    EXPECT_DOUBLE_EQ(s, static_cast<double>(e.fit.data.design.n_rows)) << to_string(t.u);
  }
}

TEST(RecomputeUnder, UniformIgnoresMarginalsAndTablesOnlyBanksStayUnfactored) {
  test::Explained e = explained_pm();
  // One cell for one feature cannot fit this five-feature bank, so equal results show that Uniform
  // never consults the marginals. The same input is refused below under product marginals.
  const Marginals wrong = {{1.0}};
  EXPECT_EQ(recompute_under(e.bank, RefMeasure::uniform(), &wrong).value(),
            recompute_under(e.bank, RefMeasure::uniform()).value());
  const Marginals too_short = {{1.0}};
  EXPECT_EQ(error_of(recompute_under(e.bank, RefMeasure::product_marginals(1.0f), &too_short)),
            "shape mismatch: raw feature 0 marginal has 1 cells, grid " +
                std::to_string(e.bank.merged_grids[0].n_bins));
  // With the factored entries removed, re-weighting must not introduce any.
  TableBank tables_only = e.bank;
  tables_only.factored.clear();
  const auto out = recompute_under(tables_only, RefMeasure::exposure_marginals(0.5f));
  ASSERT_TRUE(out.has_value()) << error_of(out);
  EXPECT_TRUE(out->factored.empty());
  EXPECT_EQ(error_of(recompute_under(e.bank, RefMeasure::joint())),
            error_of(validate_ref_measure(RefMeasure::joint())));
}

// Translates the design's binned columns into cells of the bank's merged grids. The result is
// indexed by raw feature first and row second, the layout recentre_bank takes.
std::vector<std::vector<std::uint32_t>> columns_of(const test::Explained& e) {
  const auto maps = build_cell_maps(e.bank.merged_grids, {}, e.fit.data.design.grids,
                                    e.fit.data.design.provenance).value();
  return cell_index_columns(maps, e.fit.data.design.columns, e.fit.data.design.n_rows).value();
}

TEST(RecentreBank, SupportsAreDenseAndSumToTheRowMass) {
  const test::Explained& e = explained_pm();
  const auto columns = columns_of(e);
  const std::size_t n = columns[0].size();
  std::vector<float> mass(n);
  double total = 0.0;
  // Every fourth row has mass -0.0, which must pass the >= 0 check; the others cycle through 0,
  // 0.5 and 1. These are exact in binary, so total carries no rounding: rows 0 to 11 add up to
  // 4.5.
  for (std::size_t i = 0; i < n; ++i) total += (mass[i] = (i % 4 == 0) ? -0.0f : 0.5f * static_cast<float>(i % 3));
  const RefMeasure pm = RefMeasure::product_marginals(1.0f);
  const auto out = test::at_width(4, [&] { return recentre_bank(e.bank, columns, mass, pm); });
  ASSERT_TRUE(out.has_value()) << error_of(out);
  EXPECT_EQ(test::at_width(1, [&] { return recentre_bank(e.bank, columns, mass, pm); }).value(), *out);
  for (const EffectTable& t : out->tables) {
    ASSERT_TRUE(t.support.is_dense());
    const auto& v = std::get<Tensor::Dense>(t.support.data).values;
    ASSERT_EQ(v.size(), t.values.n_cells());
    double s = 0.0;
    for (double x : v) s += x;
    EXPECT_NEAR(s, total, 1e-9 * total) << to_string(t.u);
  }
  const double tol = gate_tolerance(e.fit.model);
  test::for_every_tuple(e.grids, [&](std::span<const std::uint32_t> x) {
    ASSERT_NEAR(test::full_bank_at(*out, x), test::full_bank_at(e.bank, x), tol);
  });
  // Zero rows: every support is all zero.
  std::vector<std::vector<std::uint32_t>> empty(columns.size());
  // The five columns remain and only their rows are gone, so the column count check still passes.
  // With a total mass of zero the call must succeed all the same.
  const auto none = recentre_bank(e.bank, empty, std::nullopt, pm);
  ASSERT_TRUE(none.has_value()) << error_of(none);
  for (const EffectTable& t : none->tables) {
    const std::vector<double> v = t.support.to_dense().value();
    for (double x : v) ASSERT_EQ(x, 0.0);
  }
}

TEST(RecentreBank, RowAndColumnChecks) {
  const test::Explained& e = explained_pm();
  const auto columns = columns_of(e);
  const std::size_t n = columns[0].size();
  const RefMeasure pm = RefMeasure::product_marginals(1.0f);
  // Each bad mass sits at a known row, 3, 7 or 0, so the row number in the message is tested as
  // well.
  std::vector<float> nan_mass(n, 1.0f);
  nan_mass[3] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> neg_mass(n, 1.0f);
  neg_mass[7] = -1.0f;
  std::vector<float> inf_mass(n, 1.0f);
  inf_mass[0] = INFINITY;
  const std::vector<float> short_mass(3, 1.0f);
  auto fewer = columns;
  fewer.pop_back();
  auto ragged = columns;
  ragged[2].pop_back();
  auto outside = columns;
  // Cells run from 0 to n_bins - 1, so n_bins is the smallest value outside the grid.
  outside[1][5] = e.bank.merged_grids[1].n_bins;
  // The case points at inputs owned by the test body, which outlive the loop. A null mass stands
  // for a call without row masses.
  struct Case {
    const char* name;
    const std::vector<std::vector<std::uint32_t>>* cols;
    const std::vector<float>* mass;
    std::string want;
  };
  // Each case changes a single input and leaves the other valid, so only one check can produce the
  // message.
  const std::vector<Case> cases = {
      {"columns", &fewer, nullptr, "shape mismatch: 4 cell columns for a bank of 5 raw feature(s)"},
      {"mass len", &columns, &short_mass, "shape mismatch: recentre mass len 3 != n_rows 2000"},
      {"nan", &columns, &nan_mass, "invalid input: recentre mass row 3 must be finite and >= 0, got NaN"},
      {"negative", &columns, &neg_mass, "invalid input: recentre mass row 7 must be finite and >= 0, got -1"},
      {"inf", &columns, &inf_mass, "invalid input: recentre mass row 0 must be finite and >= 0, got inf"},
      {"ragged", &ragged, nullptr, "shape mismatch: recentre cell columns have different row counts"},
      {"outside", &outside, nullptr, "shape mismatch: recentre cell outside its merged grid"},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const float>> mass;
    if (c.mass) mass = *c.mass;
    EXPECT_EQ(error_of(recentre_bank(e.bank, *c.cols, mass, pm)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vostrel
