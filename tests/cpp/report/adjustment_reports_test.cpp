// The banding and graduation report JSON: compact member order, nulls, maps
// and the byte-ordered value form.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "report/adjustment_reports.hpp"
#include "report/compact_record.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Sample report shared by the tests. The scalar members all hold different values, so two members
// swapped by the writer would change the text. The skipped member is left unset and has to come
// out as null.
BandingReport banded() {
  BandingReport r;
  r.tolerance = 0.5;
  r.budget = 0.25;
  r.noise_budget = 0.125;
  r.deviance_budget = 2.0;
  r.selected_mse = 0.0625;
  r.combined_mse = 0.1;
  r.allocation_budget = 1.5;
  r.calibration_rounds = 3;
  r.tables = 7;
  // The map keys are integers here but JSON object keys in the text, so 1 becomes "1". The second
  // map has no entry for 1, and the writer must leave that key out rather than write a zero.
  r.cells_before = {{1, 40}, {2, 144}, {3, 512}};
  r.cells_after = {{2, 36}, {3, 64}};
  r.largest_after = 48;
  // Descending on purpose for the check: a writer that sorted this list would give [1,4] and fail.
  r.reordered = {4, 1};
  return r;
}

// Runs the streaming writer into a string; value() turns a failed write into a test failure.
std::string banding_text(const BandingReport& r) {
  return report::compact_text("banding report", [&](JsonWriter& w) { report::write_banding_report_json(w, r); })
      .value();
}

TEST(BandingReportJson, WritesEveryMemberInFieldOrder) {
  // Doubles with a whole value keep their fraction (2.0), while counts are written as plain
  // integers (3, 7, 48).
  EXPECT_EQ(banding_text(banded()),
            R"({"tolerance":0.5,"budget":0.25,"noise_budget":0.125,"deviance_budget":2.0,"selected_mse":0.0625,)"
            R"("combined_mse":0.1,"allocation_budget":1.5,"calibration_rounds":3,"tables":7,)"
            R"("cells_before":{"1":40,"2":144,"3":512},"cells_after":{"2":36,"3":64},"largest_after":48,)"
            R"("reordered":[4,1],"skipped":null})");
}

TEST(BandingReportJson, AbandonedEmptyAndNonFinite) {
  // Only three members are set, so the rest of the expected text pins the defaults: zeros, empty
  // maps and an empty list.
  BandingReport r;
  r.tolerance = std::numeric_limits<double>::quiet_NaN();
  r.budget = std::numeric_limits<double>::infinity();
  r.skipped = "banding cannot meet its fidelity budget (0.5 > 0.25) even at the finest resolution; tables left unbanded";
  EXPECT_EQ(banding_text(r),
            R"({"tolerance":null,"budget":null,"noise_budget":0.0,"deviance_budget":0.0,"selected_mse":0.0,)"
            R"("combined_mse":0.0,"allocation_budget":0.0,"calibration_rounds":0,"tables":0,"cells_before":{},)"
            R"("cells_after":{},"largest_after":0,"reordered":[],"skipped":"banding cannot meet its fidelity )"
            R"(budget (0.5 > 0.25) even at the finest resolution; tables left unbanded"})");
  // A caller with one report per class writes the array around them.
  auto one = report::compact_text("banding report", [&](JsonWriter& w) {
    // The report writer emits one object and no brackets, so the caller must open and close the
    // array itself.
    w.begin_array();
    report::write_banding_report_json(w, banded());
    w.end_array();
  });
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->front(), '[');
  // The first 14 characters are the bracket, the brace, the quoted key of 11 characters and the
  // colon, which shows the object sits directly inside the array.
  EXPECT_EQ(one->substr(0, 14), R"([{"tolerance":)");
}

TEST(BandingReportValue, KeysInByteOrder) {
  BandingReport r = banded();
  // As numbers 2 comes before 10, but as bytes "10" sorts before "2", so this pair tells the two
  // orders apart.
  r.cells_before = {{2, 144}, {10, 3}};
  const std::vector<BandingReport> reports = {r, BandingReport{}};
  auto v = report::banding_report_value(reports);
  ASSERT_TRUE(v.has_value());
  auto text = json_value_text(*v, JsonLayout::Compact);
  ASSERT_TRUE(text.has_value());
  // Cuts the text after the first report: find stops at the brace that closes it, and the + 1
  // keeps that brace. The second, default report is there to supply the separator.
  EXPECT_EQ(text->substr(0, text->find("},{") + 1),
            R"([{"allocation_budget":1.5,"budget":0.25,"calibration_rounds":3,"cells_after":{"2":36,"3":64},)"
            R"("cells_before":{"10":3,"2":144},"combined_mse":0.1,"deviance_budget":2.0,"largest_after":48,)"
            R"("noise_budget":0.125,"reordered":[4,1],"selected_mse":0.0625,"skipped":null,"tables":7,)"
            R"("tolerance":0.5})");
  // The cut text covers the first report alone, so the count confirms that the second one was
  // converted too.
  EXPECT_EQ(v->as_array()->size(), 2u);
}

TEST(BandingReportError, CarriesTheWriterText) {
  const CoreError e = report::banding_report_error(internal_error("JSON object member written without a key"));
  EXPECT_EQ(to_string(e),
            "serialization: could not serialize banding report: JSON object member written without a key");
  // A failed allocation keeps its out-of-memory kind and gains only the prefix; the internal error
  // above becomes a serialization error instead.
  EXPECT_EQ(report::banding_report_error(allocation_failed("banding report")),
            CoreError::out_of_memory("could not serialize banding report: banding report allocation failed"));
}

TEST(GraduationBoxReportJson, ArraysOfReports) {
  GraduationBoxReport applied;
  applied.features = {0, 2, 5};
  applied.factored_idx = 0;
  applied.alpha = 0.5;
  applied.boxes_before = 4;
  applied.boxes_after = 10;
  applied.applied = true;
  // Copied from the applied report, so the features and boxes_before stay equal and the two
  // objects differ only in the members set below.
  GraduationBoxReport skipped = applied;
  skipped.factored_idx = 1;
  skipped.alpha = std::numeric_limits<double>::quiet_NaN();
  skipped.boxes_after = 4;
  skipped.applied = false;
  skipped.skipped = "factored smoothing expansion budget";
  const std::vector<GraduationBoxReport> both = {applied, skipped};
  EXPECT_EQ(report::graduation_box_report_text(both).value(),
            R"([{"features":[0,2,5],"factored_idx":0,"alpha":0.5,"boxes_before":4,"boxes_after":10,"applied":true,)"
            R"("skipped":null},{"features":[0,2,5],"factored_idx":1,"alpha":null,"boxes_before":4,"boxes_after":4,)"
            R"("applied":false,"skipped":"factored smoothing expansion budget"}])");
  EXPECT_EQ(report::graduation_box_report_text({}).value(), "[]");
  // The multiclass form: one array per class, in class order.
  const std::vector<std::vector<GraduationBoxReport>> per_class = {{}, {skipped}, {}};
  // A class without reports still writes its own empty array, so the position in the outer array
  // remains the class index.
  EXPECT_EQ(report::class_graduation_reports_text(per_class).value(),
            R"([[],[{"features":[0,2,5],"factored_idx":1,"alpha":null,"boxes_before":4,"boxes_after":4,)"
            R"("applied":false,"skipped":"factored smoothing expansion budget"}],[]])");
  EXPECT_EQ(report::class_graduation_reports_text({}).value(), "[]");
}

}  // namespace
}  // namespace vostrel
