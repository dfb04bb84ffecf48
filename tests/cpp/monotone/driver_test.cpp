// The projection driver on hand-made banks.
#include <gtest/gtest.h>

#include <cmath>

#include "monotone/projection.hpp"
#include "projection_fixtures.hpp"

namespace vostrel::test {
namespace VOSTREL_TEST_SCOPE {

// Pins the complete report string, so the key order, the number formatting and the nested table
// lists are all under test, not only the values.
TEST(ProjectMonotone, PassingFeatureReportText) {
  // A rising feature 2 whose main effect passes with worst step 0.25, through the driver.
  TableBank bank = bank_of({3, 3, 4});
  // Only steps between neighbouring cells from cell 1 upwards count. The fall of 0.25 from cell 0
  // to cell 1 is ignored, while 1 to 2 and 2 to 3 both rise by 0.25, which gives the worst step of
  // 0.25.
  bank.tables.push_back(dense_table({axis_of(2, 4)}, {0.0, -0.25, 0.0, 0.25}));
  const OwnedRows rows = one_row_per_cell(bank);
  const MonotoneProjection p = project_ok(bank, {{2, true}}, rows);
  EXPECT_EQ(write_monotone_report_json(p.report).value(),
            "{\"features\":[{\"feature\":2,\"sign\":1,\"tables\":[[2]],\"certificate\":\"exact\","
            "\"worst_step_before\":0.25,\"worst_step_after\":0.25,\"main_change\":0.0,\"clipped\":[],"
            "\"clip_change\":0.0}],\"certified\":true}");
}

TEST(FeatureReports, TablesListEveryHolderSortedAndAbsentFeaturesKeepZeros) {
  // Feature 3 in [3], [1, 3], [3, 5] and the factored [1, 3, 5]; feature 0 nowhere.
  TableBank bank = bank_of({3, 3, 3, 4, 3, 3});
  // The tables go in as [3, 5], [3], [1, 3], so the report can only come out in the expected order
  // if the driver sorts it.
  bank.tables.push_back(dense_table({axis_of(3, 4), axis_of(5, 3)}, std::vector<double>(12, 0.0)));
  bank.tables.push_back(dense_table({axis_of(3, 4)}, {0.0, 0.0, 1.0, 2.0}));
  bank.tables.push_back(dense_table({axis_of(1, 3), axis_of(3, 4)}, std::vector<double>(12, 0.0)));
  FactoredEffect f;
  f.u = {FeatureId{1}, FeatureId{3}, FeatureId{5}};
  f.axes = {axis_of(1, 3), axis_of(3, 4), axis_of(5, 3)};
  FactoredBox box;
  // With zero box values the factored effect adds nothing to a step. It is here for its feature
  // list, and the main effect alone decides the worst step.
  box.p = std::vector<double>(8, 0.0);
  for (const AxisId& a : f.axes) box.low.push_back(std::vector<bool>(a.cells, true));
  f.boxes.push_back(box);
  bank.factored.push_back(f);
  const OwnedRows rows = one_row_per_cell(bank);
  const MonotoneProjection p = project_ok(bank, {{0, true}, {3, false}}, rows);
  ASSERT_EQ(p.report.features.size(), 2u);
  const MonotoneFeatureReport& absent = p.report.features[0];
  // Raw 0 has a merged grid but appears in no table. The comparison is with a default-constructed
  // report, so its sign and certificate must stay at their defaults as well as its numbers.
  EXPECT_EQ(absent, (MonotoneFeatureReport{}));
  const MonotoneFeatureReport& f3 = p.report.features[1];
  // Lists compare element by element and a prefix sorts first, so {1, 3} precedes {1, 3, 5} and
  // {3} precedes {3, 5}. The factored effect is listed among the tables.
  EXPECT_EQ(f3.tables, (std::vector<std::vector<std::uint32_t>>{{1, 3}, {1, 3, 5}, {3}, {3, 5}}));
  EXPECT_EQ(f3.sign, -1);
  // Falling constraint on a rising main: certified false, the worst step before is -1.
  EXPECT_EQ(f3.worst_step_before, -1.0);
  EXPECT_FALSE(p.report.certified);
}

TEST(ProjectMonotone, MainOnlyIsPooledThenRecentred) {
  TableBank bank = bank_of({4});
  bank.f0 = 0.125;
  // The only wrong-way step is 1.0 to 0.8, between cells 1 and 2. The rise from 0.3 in cell 0 is
  // not a step, and 0.8 to 1.2 already goes the right way.
  bank.tables.push_back(dense_table({axis_of(0, 4)}, {0.3, 1.0, 0.8, 1.2}));
  // One row in each of cells 1 and 2: their measures are equal.
  const OwnedRows rows{{{1, 2}}, {1.0, 1.0}};
  const TableBank original = bank;
  const MonotoneProjection p = project_ok(bank, {{0, true}}, rows);
  EXPECT_EQ(bank, original);  // never edited in place
  ASSERT_EQ(p.report.features.size(), 1u);
  const MonotoneFeatureReport& r = p.report.features[0];
  // 0.8 - 1.0 does not round to exactly -0.2 in binary, hence the comparison within a few units in
  // the last place.
  EXPECT_DOUBLE_EQ(r.worst_step_before, -0.2);
  // Cells pooled together hold the same value, so their step is exactly zero and needs no
  // tolerance.
  EXPECT_EQ(r.worst_step_after, 0.0);
  EXPECT_FALSE(p.report.certified);
  EXPECT_TRUE(r.clipped.empty());
  // Pooled to (0.3, 0.9, 0.9, 1.2), then the marginal mean moved into f0.
  const double mean = p.bank.f0 - bank.f0;
  const std::vector<double> v = values_of(p.bank.tables[0]);
  const double pooled[4] = {0.3, 0.9, 0.9, 1.2};
  double change = 0.0;
  // Recentring subtracts one constant from every cell, so adding the mean back must recover the
  // pooled values. The same loop collects the largest move of a cell, measured after recentring.
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_NEAR(v[j] + mean, pooled[j], 1e-15) << j;
    change = std::max(change, std::fabs(v[j] - original.tables[0].values.to_dense().value()[j]));
  }
  // 0.3 is the lowest pooled value, so a mean above it shows that the higher cells carry weight.
  EXPECT_GT(mean, 0.3);
  // The reported change therefore includes the shift that went into f0, not just the effect of
  // pooling.
  EXPECT_EQ(r.main_change, change);
  EXPECT_GT(p.bank.tables[0].variance, 0.0);
}

TEST(ProjectMonotone, UnchangedBanksComeBackCertified) {
  struct Case {
    const char* name;
    std::vector<MonotoneConstraint> constraints;
  };
  TableBank bank = bank_of({4, 3});
  bank.tables.push_back(dense_table({axis_of(0, 4)}, {0.0, 0.0, 1.0, 2.0}));
  // Feature 1 falls from 1.0 to 0.5, but none of the cases constrains it, so the bank must still
  // pass and come back unchanged.
  bank.tables.push_back(dense_table({axis_of(1, 3)}, {0.0, 1.0, 0.5}));
  const OwnedRows rows = one_row_per_cell(bank);
  for (const Case& c : {Case{"no constraint", {}}, Case{"passing", {{0, true}}},
                        Case{"outside the bank", {{9, false}}}}) {
    SCOPED_TRACE(c.name);
    const MonotoneProjection p = project_ok(bank, c.constraints, rows);
    EXPECT_TRUE(p.report.certified);
    EXPECT_EQ(p.bank, bank);
    // Each constraint gets a report entry, even the one on raw 9, which the two-feature bank does
    // not hold.
    EXPECT_EQ(p.report.features.size(), c.constraints.size());
  }
  // A Joint bank that passes is never re-weighted.
  TableBank joint = bank;
  joint.w = RefMeasure::joint();
  EXPECT_TRUE(project_ok(joint, {{0, true}}, rows).report.certified);
  // A feature of two merged cells has no step: +infinity reads 0.0.
  TableBank two = bank_of({2});
  // The fall of 3 lies between cell 0 and cell 1, which is not a step, so the rising constraint is
  // not broken.
  two.tables.push_back(dense_table({axis_of(0, 2)}, {0.0, -3.0}));
  const MonotoneProjection q = project_ok(two, {{0, true}}, one_row_per_cell(two));
  EXPECT_TRUE(q.report.certified);
  EXPECT_EQ(q.report.features[0].worst_step_before, 0.0);
  EXPECT_EQ(q.report.features[0].worst_step_after, 0.0);
}

TEST(ProjectMonotone, RefusedBanks) {
  struct Case {
    const char* name;
    TableBank bank;
    ErrorKind kind;
    std::string text;
  };
  TableBank banded = bank_of({4});
  // Cells 1 and 2 share a band, so the steps are 0 and 1. The main already rises and is refused
  // all the same: passing does not excuse a banded main.
  banded.tables.push_back(dense_table({banded_axis(0, {0, 1, 1, 2})}, {0.0, 1.0, 2.0}));  // passes
  TableBank pair_only = bank_of({4, 3});
  // All steps are zero here, so it is the missing main effect and not a wrong-way step that causes
  // the refusal.
  pair_only.tables.push_back(dense_table({axis_of(0, 4), axis_of(1, 3)}, std::vector<double>(12, 0.0)));
  TableBank joint = bank_of({4});
  joint.w = RefMeasure::joint();
  // The fall from 1.0 to 0.5 is needed to reach this error. A Joint bank that passes is returned
  // as it is, and only one that needs repair is refused.
  joint.tables.push_back(dense_table({axis_of(0, 4)}, {0.0, 1.0, 0.5, 2.0}));
  const Case cases[] = {
      {"banded main", banded, ErrorKind::Internal, "internal bug: monotone repair: a constrained main effect is banded"},
      {"pair only", pair_only, ErrorKind::Internal,
       "internal bug: monotone repair: a constrained feature has interactions but no main effect"},
      {"joint", joint, ErrorKind::InvalidConfig,
       "invalid config: Joint reference measure is a v1.5 fork; v1 supports "
       "ProductMarginals/ExposureMarginals/Uniform"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OwnedRows rows = one_row_per_cell(c.bank);
    const auto got = project_monotone(c.bank, std::vector<MonotoneConstraint>{{0, true}}, rows.view());
    ASSERT_FALSE(got.has_value());
    // The kind separates a broken internal rule, for the first two banks, from a setting the
    // caller chose, for the Joint one.
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(to_string(got.error()), c.text);
  }
}

TEST(ProjectMonotone, FactoredWrongWayStepsAreChargedToTheMain) {
  // Raw 0 rises by 0.5 then 1 in its main; an order-3 effect falls by 0.8 at step 0.
  TableBank bank = bank_of({4, 3, 3});
  // Step 0 is cell 1 to cell 2: the main's 0.5 plus the effect's -0.8 gives the -0.3 expected
  // below.
  bank.tables.push_back(dense_table({axis_of(0, 4)}, {0.0, 0.0, 0.5, 1.5}));
  // Their supports give the partners' marginals.
  bank.tables.push_back(dense_table({axis_of(1, 3)}, {0.0, 0.0, 0.0}));
  bank.tables.push_back(dense_table({axis_of(2, 3)}, {0.0, 0.0, 0.0}));
  bank.factored.push_back(falling_factored(0.8));
  const OwnedRows rows = one_row_per_cell(bank);
  const MonotoneProjection p = project_ok(bank, {{0, true}}, rows);
  const MonotoneFeatureReport& r = p.report.features[0];
  EXPECT_NEAR(r.worst_step_before, -0.3, 1e-15);
  EXPECT_GE(r.worst_step_after, -1e-9);
  EXPECT_TRUE(r.clipped.empty());
  // The factored effect is left alone and nothing is clipped, so the main has to absorb the whole
  // correction.
  EXPECT_EQ(p.bank.factored, bank.factored);
  const std::vector<double> v = values_of(p.bank.tables[0]);
  // At step 0 the main must now rise by at least the 0.8 that the effect can take away. At step 1
  // the effect does not fall, so it is enough that the main does not fall either.
  EXPECT_GE(v[2] - v[1], 0.8 - 1e-12);
  EXPECT_GE(v[3] - v[2], -1e-12);
}

TEST(ProjectMonotone, BoundedFamiliesReportABoundCertificate) {
  // A factored effect too large to enumerate (248 steps x 250 x 250 configurations x 2 boxes) is only bounded.
  TableBank bank = bank_of({250, 250, 250});
  // Every step of the main is 0.01 up to rounding, well clear of zero.
  std::vector<double> rising(250);
  for (std::size_t c = 0; c < rising.size(); ++c) rising[c] = 0.01 * static_cast<double>(c);
  bank.tables.push_back(dense_table({axis_of(0, 250)}, rising));
  FactoredEffect f;
  f.u = {FeatureId{0}, FeatureId{1}, FeatureId{2}};
  f.axes = {axis_of(0, 250), axis_of(1, 250), axis_of(2, 250)};
  for (const AxisId& a : f.axes) f.per_axis_w.push_back(std::vector<double>(a.cells, 1.0 / a.cells));
  for (int b = 0; b < 2; ++b) {
    FactoredBox box;
    // Zero box values make the effect's contribution to the bound zero, so the worst step reported
    // is the main's own 0.01.
    box.p = std::vector<double>(8, 0.0);
    for (const AxisId& a : f.axes) {
      std::vector<bool> low(a.cells, false);
      for (std::size_t c = 0; c < 100; ++c) low[c] = true;
      box.low.push_back(std::move(low));
    }
    f.boxes.push_back(std::move(box));
  }
  bank.factored.push_back(f);
  const MonotoneProjection p = project_ok(bank, {{0, true}}, one_row_per_cell(bank));
  // A bound can lie below the true worst step but not above it, so a bound that is not negative is
  // still proof, and the certificate field records the weaker method.
  EXPECT_TRUE(p.report.certified);
  EXPECT_EQ(p.report.features[0].certificate, "bound");
  EXPECT_NEAR(p.report.features[0].worst_step_before, 0.01, 1e-12);
}

}  // namespace
}  // namespace vostrel::test
