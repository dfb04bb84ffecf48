// Certificates, feature reports and the report text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "monotone/projection.hpp"
#include "projection_fixtures.hpp"

namespace vostrel::test {
namespace VOSTREL_TEST_SCOPE {

// Checks how monotone certificates are computed and reported, from the steps of one main table up
// to the JSON text. Steps run between neighbouring cells after the first, which is the missing
// cell, and are negated for a falling feature, so a negative number is a violation in either
// direction. A family certificate is the lowest total step over its main table and its pairs.
// Indices outside the bank or the reports must come back as repair errors, not as out-of-range
// reads.
TEST(MainSteps, SignedStepsSkipTheMissingCellAndGuardTheirCells) {
  TableBank bank = bank_of({4});
  bank.tables.push_back(dense_table({axis_of(0, 4)}, {0.0, 1.0, 2.0, 1.5}));
  FeatureFamily rising = family_of(0, bank, true);
  EXPECT_EQ(main_steps(bank.tables[0], rising).value(), (std::vector<double>{1.0, -0.5}));
  FeatureFamily falling = family_of(0, bank, false);
  EXPECT_EQ(main_steps(bank.tables[0], falling).value(), (std::vector<double>{-1.0, 0.5}));

  // A family asking for more steps than the values hold.
  FeatureFamily wide = rising;
  // Four cells hold two steps. A third would run from cell 3 to cell 4, so its upper end is the
  // one out of range; in the one-cell table below, the lower end already is.
  wide.n_steps = 3;
  expect_repair_error(main_steps(bank.tables[0], wide).error(), "main high");
  TableBank tiny = bank_of({4});
  tiny.tables.push_back(dense_table({axis_of(0, 1)}, {0.0}));
  expect_repair_error(main_steps(tiny.tables[0], rising).error(), "main low");
}

TEST(CertifyFamily, WorstTotalStepByDirectionAndGrid) {
  struct Case {
    std::vector<double> values;
    bool increasing;
    double worst;
  };
  // The rising case has steps 1 and -0.5; falling negates them to -1 and 0.5. Counting the missing
  // cell in the last case would give 1 - 5 = -4.
  const Case cases[] = {
      {{0.0, 1.0, 2.0, 1.5}, true, -0.5},
      {{0.0, 1.0, 2.0, 1.5}, false, -1.0},
      {{5.0, 1.0, 2.0, 3.0}, true, 1.0},  // the missing cell takes part in no step
  };
  for (const Case& c : cases) {
    TableBank bank = bank_of({4});
    bank.tables.push_back(dense_table({axis_of(0, 4)}, c.values));
    const FamilyCertificate cert = certify_family(family_of(0, bank, c.increasing), bank).value();
    EXPECT_EQ(cert.worst, c.worst);
    EXPECT_TRUE(cert.exact);
  }
  // Two cells or fewer: no step, +infinity.
  TableBank two = bank_of({2});
  two.tables.push_back(dense_table({axis_of(0, 2)}, {0.0, 3.0}));
  // The minimum over no steps stays at infinity, so a feature that cannot move never counts as a
  // violation.
  EXPECT_EQ(certify_family(family_of(0, two), two).value().worst, std::numeric_limits<double>::infinity());

  // A pair adds its lowest step per step: the main rises by 1 at both steps,
  // the pair falls by 1.5 at step 1 in partner cell 1.
  TableBank pair = bank_of({4, 2});
  pair.tables.push_back(dense_table({axis_of(0, 4)}, {0.0, 0.0, 1.0, 2.0}));
  // Cells run with the partner axis fastest, so 1.5 sits at cell (2, 1). The pair's lowest steps
  // are 0 and -1.5, and the totals are 1 + 0 = 1 and 1 - 1.5 = -0.5.
  pair.tables.push_back(dense_table({axis_of(0, 4), axis_of(1, 2)}, {0, 0, 0, 0, 0, 1.5, 0, 0}));
  FeatureFamily f = family_of(0, pair);
  f.dense = {1};
  EXPECT_EQ(certify_family(f, pair).value().worst, -0.5);
  f.main = 7;
  expect_repair_error(certify_family(f, pair).error(), "main table");
}

TEST(FindFeatureReport, FirstMatchElseGuard) {
  std::vector<MonotoneFeatureReport> reports(3);
  reports[0].feature = 4;
  reports[1].feature = 2;
  reports[2].feature = 2;
  // Two reports share feature 2; the result is the index of the first, not the report itself.
  EXPECT_EQ(find_feature_report(reports, 2).value(), 1u);
  expect_repair_error(find_feature_report(reports, 9).error(), "feature report");
}

TEST(MonotoneReportJson, FieldOrderIntegersAndNulls) {
  MonotoneReport r;
  r.certified = false;
  MonotoneFeatureReport f;
  f.feature = 7;
  f.sign = -1;
  f.tables = {{1, 7}, {7}};
  f.certificate = "bound";
  f.worst_step_before = -1.5;
  // JSON has no NaN or infinity, so both are written as null.
  f.worst_step_after = std::numeric_limits<double>::quiet_NaN();
  f.main_change = std::numeric_limits<double>::infinity();
  f.clipped = {{1, 7}};
  f.clip_change = 1e-20;
  // The second report is left at its defaults, which pins those too: sign 1, an exact certificate,
  // and zeros written as 0.0.
  r.features = {f, MonotoneFeatureReport{}};
  EXPECT_EQ(write_monotone_report_json(r).value(),
            "{\"features\":[{\"feature\":7,\"sign\":-1,\"tables\":[[1,7],[7]],\"certificate\":\"bound\","
            "\"worst_step_before\":-1.5,\"worst_step_after\":null,\"main_change\":null,\"clipped\":[[1,7]],"
            "\"clip_change\":1e-20},{\"feature\":0,\"sign\":1,\"tables\":[],\"certificate\":\"exact\","
            "\"worst_step_before\":0.0,\"worst_step_after\":0.0,\"main_change\":0.0,\"clipped\":[],"
            "\"clip_change\":0.0}],\"certified\":false}");
  EXPECT_EQ(write_monotone_report_json(MonotoneReport{{}, true}).value(), "{\"features\":[],\"certified\":true}");
}

}  // namespace
}  // namespace vostrel::test
