// Per-row effect and feature contributions of tables-only models.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "explain/phases_fixture.hpp"
#include "explain/reweight.hpp"
#include "support/table_fixtures.hpp"
#include "table_model/table_model.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Gives "ok" on success, so comparing against an expected message also fails when a call that
// should be refused goes through.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

BinnedMatrix rows_of(const TableModel& m) { return test::fixture_rows(m); }

// The row sums against predict_raw, and the feature split against the effects.
void expect_exact_rows(const TableModel& m, const BinnedMatrix& x) {
  // Rows are laid out flat, with the dense tables' columns before the factored effects' columns;
  // the feature matrix has one column per merged grid instead.
  const std::size_t n_eff = m.bank.tables.size() + m.bank.factored.size();
  const std::size_t n_feat = m.bank.merged_grids.size();
  const auto raw = m.predict_raw(x, std::nullopt).value();
  const auto eff = m.effect_contributions(x);
  const auto feat = m.feature_contributions(m.bank, x);
  ASSERT_TRUE(eff.has_value()) << error_of(eff);
  ASSERT_TRUE(feat.has_value()) << error_of(feat);
  ASSERT_EQ(eff->size(), x.n_rows * n_eff);
  ASSERT_EQ(feat->size(), x.n_rows * n_feat);
  for (std::size_t r = 0; r < x.n_rows; ++r) {
    // The sum starts at f0, runs in double in bank order and is narrowed to float once. The match
    // with predict_raw is bit for bit, so a change of summation order or an earlier narrowing can
    // break it.
    double s = m.bank.f0;
    for (std::size_t e = 0; e < n_eff; ++e) s += (*eff)[r * n_eff + e];
    ASSERT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(s)), std::bit_cast<std::uint32_t>(raw[r])) << r;
    double fs = 0.0;
    for (std::size_t f = 0; f < n_feat; ++f) fs += (*feat)[r * n_feat + f];
    // The feature split divides effects among their features, which rounds, so this sum gets a
    // small tolerance that grows with the total.
    ASSERT_NEAR(fs, s - m.bank.f0, 1e-9 * (1.0 + std::fabs(s - m.bank.f0))) << r;
  }
  // Exact equality here means that results must not depend on how many threads share the rows.
  for (std::size_t width : {1u, 2u, 8u}) {
    EXPECT_EQ(test::at_width(width, [&] { return m.effect_contributions(x); }).value(), *eff) << width;
    EXPECT_EQ(test::at_width(width, [&] { return m.feature_contributions(m.bank, x); }).value(), *feat) << width;
  }
}

TEST(TableContributions, RowsSumToTheRawScoreOnEveryFixtureVariant) {
  // The second set turns on the factored, sparse, banded and joint options together, which the
  // plain fixture leaves out.
  for (const test::TableFixtureOptions opt : {test::TableFixtureOptions{}, test::TableFixtureOptions{true, true, true, true}}) {
    const TableModel m = test::fixture_table_model(opt);
    expect_exact_rows(m, rows_of(m));
  }
}

TEST(TableContributions, FittedModelBankRowsSumToTheRawScore) {
  const test::Fitted f = test::fitted(1500, 4, 30, 3, 10, 77);
  auto p = test::run_phases(f.model, f.data.design, RefMeasure::product_marginals(1.0f),
                            test::policy_of(OverflowPolicy::Mode::Error));
  ASSERT_TRUE(p.has_value()) << error_of(p);
  expect_exact_rows(build_table_model(f.model, p->bank), f.data.design);
}

TEST(TableContributions, PairsSplitInHalvesFactoredInThirdsUnusedFeaturesGetZero) {
  TableModel m = test::fixture_table_model({.factored = true});
  m.bank.tables.erase(m.bank.tables.begin());  // {0} gone
  // With {0} gone, {0, 1} stands first and everything after it is dropped. Each row then has two
  // effects: column 0 is the pair and column 1 the three-way effect.
  m.bank.tables.erase(m.bank.tables.begin() + 1, m.bank.tables.end());  // keep {0,1} only
  const BinnedMatrix x = rows_of(m);
  const auto eff = m.effect_contributions(x).value();
  const auto feat = m.feature_contributions(m.bank, x).value();
  EXPECT_EQ(TableModel::effect_feature_sets(m.bank), (std::vector<std::vector<std::uint32_t>>{{0, 1}, {0, 1, 2}}));
  for (std::size_t r = 0; r < x.n_rows; ++r) {
    const double pair = eff[r * 2], third = eff[r * 2 + 1];
    // Equality is exact because the expected value adds the shares in bank order, pair first.
    // Feature 2 is outside the pair and gets a third of the factored effect alone.
    EXPECT_EQ(feat[r * 3 + 0], pair / 2 + third / 3);
    EXPECT_EQ(feat[r * 3 + 1], pair / 2 + third / 3);
    EXPECT_EQ(feat[r * 3 + 2], third / 3);
  }
  // The rows built for m still fit, since the factored option changes the bank but not the grids.
  TableModel lonely = test::fixture_table_model();
  lonely.bank.tables.resize(1);  // {0} only
  const auto only = lonely.feature_contributions(lonely.bank, x).value();
  for (std::size_t r = 0; r < x.n_rows; ++r) {
    EXPECT_EQ(only[r * 3 + 1], 0.0);
    EXPECT_EQ(only[r * 3 + 2], 0.0);
  }
}

TEST(TableContributions, EmptyBanksForeignGridsAndBadFeatureIds) {
  // The default options add no factored effect, so clearing the tables leaves no effect at all.
  // The effect matrix is then empty, while the feature matrix keeps its 60 x 3 shape, filled with
  // zeros.
  TableModel none = test::fixture_table_model();
  none.bank.tables.clear();
  const BinnedMatrix x = rows_of(none);
  const auto eff = none.effect_contributions(x);
  ASSERT_TRUE(eff.has_value()) << error_of(eff);
  EXPECT_TRUE(eff->empty());
  EXPECT_EQ(none.feature_contributions(none.bank, x).value(), std::vector<double>(x.n_rows * 3, 0.0));

  const TableModel m = test::fixture_table_model();
  TableBank other = m.bank;
  // Moves one border to the next float above -1, which shows that the grids are compared exactly.
  other.merged_grids[2].borders[0] = std::nextafter(-1.0f, 0.0f);
  EXPECT_EQ(error_of(m.feature_contributions(other, x)), "shape mismatch: the bank's merged grids are not this model's");
  TableBank bad_id = m.bank;
  bad_id.factored.push_back(FactoredEffect{});
  // The grids still match here, so the call gets past that check and stops at feature id 7.
  bad_id.factored.back().u = {FeatureId{0}, FeatureId{1}, FeatureId{7}};
  EXPECT_EQ(error_of(m.feature_contributions(bad_id, x)), "internal bug: effect feature 7 outside the 3 features");
  BinnedMatrix wrong = x;
  wrong.columns.pop_back();
  EXPECT_EQ(error_of(m.effect_contributions(wrong)),
            "shape mismatch: matrix has 2 columns, tables model has 3 features");
}

// A bank re-expressed under another measure explains the same rows with the
// same totals.
TEST(TableContributions, ReweightedBankKeepsTheRowTotals) {
  const test::Fitted f = test::fitted(1500, 4, 30, 3, 10, 79);
  auto p = test::run_phases(f.model, f.data.design, RefMeasure::product_marginals(1.0f),
                            test::policy_of(OverflowPolicy::Mode::Error));
  ASSERT_TRUE(p.has_value()) << error_of(p);
  const TableModel m = build_table_model(f.model, p->bank);
  // The new measure moves amounts between f0 and the effects. Single columns may therefore differ,
  // and only f0 plus the row's contributions can be compared.
  const TableBank uniform = recompute_under(m.bank, RefMeasure::uniform()).value();
  const BinnedMatrix& x = f.data.design;
  const auto own = m.feature_contributions(m.bank, x).value();
  const auto re = m.feature_contributions(uniform, x).value();
  const std::size_t n = m.bank.merged_grids.size();
  for (std::size_t r = 0; r < x.n_rows; ++r) {
    double a = m.bank.f0, b = uniform.f0;
    for (std::size_t j = 0; j < n; ++j) {
      a += own[r * n + j];
      b += re[r * n + j];
    }
    ASSERT_NEAR(a, b, 1e-9 * (1.0 + std::fabs(a))) << r;
  }
}

}  // namespace
}  // namespace vostrel
