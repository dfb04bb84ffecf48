// The pruning reports' JSON: golden texts of both writer families, null for
// non-finite floats and absent options, and one record written both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "report/prune_reports.hpp"
#include "serialize/json_value.hpp"

namespace vostrel::report {
namespace VOSTREL_TEST_SCOPE {

// Ids are appended in the order given, and the golden texts print them in that order, so callers
// list them as they should appear.
FeatureSet fs(std::initializer_list<std::uint32_t> ids) {
  FeatureSet u;
  for (const std::uint32_t id : ids) u.push_back(FeatureId{id});
  return u;
}

// Compact layout puts no spaces or line breaks in the text, so it can be compared whole with the
// one-line golden strings.
std::string value_text(const Result<JsonValue>& v) {
  EXPECT_TRUE(v.has_value());
  return json_value_text(*v, JsonLayout::Compact).value();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PruneReportJson, EmptyAndFullGoldenTexts) {
  // A default report still writes every member: lists come out as [] rather than null, and the
  // float zero keeps its decimal point (0.0) while the integer order prints as 0.
  EXPECT_EQ(write_prune_report_json(PruneReport{}).value(),
            R"({"kept":[],"dropped":[],"effective_order":0,"path":[],"table_scores":[],"delta_vs_full":0.0})");

  PruneReport r;
  r.kept = {fs({0}), fs({0, 3})};
  r.dropped = {fs({1, 2, 4})};
  r.effective_order = 2;
  PrunePathStep s0;
  s0.n_tables = 3;
  s0.n_boxes = 5;
  // One slot per arity, zeros included, so all eight numbers are always in the text. The slots add
  // up to n_tables: 1+1+1 = 3 here, 1+1 = 2 in the second step.
  s0.n_tables_by_arity = {1, 1, 1, 0, 0, 0, 0, 0};
  s0.mean_deviance = 0.5;
  s0.se = 0.25;
  // The copy is taken while dropped is still unset, so s0 covers the null case and s1 the list
  // case. Every other member is overwritten below.
  PrunePathStep s1 = s0;
  s1.n_tables = 2;
  s1.n_boxes = 0;
  s1.n_tables_by_arity = {1, 1, 0, 0, 0, 0, 0, 0};
  s1.dropped = fs({1, 2, 4});
  s1.mean_deviance = kNaN;
  s1.se = kInf;
  r.path = {s0, s1};
  // Positional values follow the order of the written keys: u, order, mean_gain, se_gain,
  // variance, sticky, selected. The second entry puts -inf and NaN in all three floats, and each
  // must come out as null.
  r.table_scores = {TableScore{fs({0}), 1, 0.125, 0.0, 2.0, true, true},
                    TableScore{fs({1, 2, 4}), 3, -kInf, kNaN, kNaN, false, false}};
  r.delta_vs_full = kNaN;
  EXPECT_EQ(write_prune_report_json(r).value(),
            R"({"kept":[[0],[0,3]],"dropped":[[1,2,4]],"effective_order":2,"path":[)"
            R"({"n_tables":3,"n_boxes":5,"n_tables_by_arity":[1,1,1,0,0,0,0,0],"dropped":null,"mean_deviance":0.5,"se":0.25},)"
            R"({"n_tables":2,"n_boxes":0,"n_tables_by_arity":[1,1,0,0,0,0,0,0],"dropped":[1,2,4],"mean_deviance":null,"se":null}],)"
            R"("table_scores":[{"u":[0],"order":1,"mean_gain":0.125,"se_gain":0.0,"variance":2.0,"sticky":true,"selected":true},)"
            R"({"u":[1,2,4],"order":3,"mean_gain":null,"se_gain":null,"variance":null,"sticky":false,"selected":false}],)"
            R"("delta_vs_full":null})");

  // The deploy pipeline's score array: byte-ordered keys, the same values.
  JsonValue o = JsonValue::object();
  // This call adds a table_scores member to an object the caller already holds instead of
  // returning a new value, so its result is checked before o is printed.
  ASSERT_TRUE(table_score_value(o, r.table_scores).has_value());
  EXPECT_EQ(value_text(o),
            R"({"table_scores":[{"mean_gain":0.125,"order":1,"se_gain":0.0,"selected":true,"sticky":true,"u":[0],"variance":2.0},)"
            R"({"mean_gain":null,"order":3,"se_gain":null,"selected":false,"sticky":false,"u":[1,2,4],"variance":null}]})");
}

TEST(BudgetReportJson, BothFamiliesHoldTheSameMembersInTheirOrders) {
  TableBudgetReport t;
  t.max_tables = 2;
  t.min_arity = 3;
  t.tables_before = 4;
  t.tables_after = 2;
  // Only the third slot differs, 4 before and 2 after, matching tables_before and tables_after for
  // min_arity 3 and the two dropped sets.
  t.arity_before = {3, 2, 4, 0, 0, 0, 0, 0};
  t.arity_after = {3, 2, 2, 0, 0, 0, 0, 0};
  t.engaged = true;
  t.dropped = {fs({0, 1, 2}), fs({1, 2, 3})};
  t.cascade_dropped = {fs({0, 1, 2, 3})};
  EXPECT_EQ(write_table_budget_report_json(t).value(),
            R"({"max_tables":2,"min_arity":3,"tables_before":4,"tables_after":2,)"
            R"("arity_before":[3,2,4,0,0,0,0,0],"arity_after":[3,2,2,0,0,0,0,0],"engaged":true,)"
            R"("dropped":[[0,1,2],[1,2,3]],"cascade_dropped":[[0,1,2,3]]})");
  // Same record as above, but the keys are now sorted, so arity_after comes before arity_before
  // and max_tables moves from first place to sixth.
  EXPECT_EQ(value_text(table_budget_report_value(t)),
            R"({"arity_after":[3,2,2,0,0,0,0,0],"arity_before":[3,2,4,0,0,0,0,0],"cascade_dropped":[[0,1,2,3]],)"
            R"("dropped":[[0,1,2],[1,2,3]],"engaged":true,"max_tables":2,"min_arity":3,"tables_after":2,"tables_before":4})");

  // max_boxes and engaged keep their defaults, which pins that an unused budget is written as 0
  // and false, not left out.
  BoxBudgetReport b;
  b.boxes_before = 12;
  b.boxes_after = 12;
  b.effects_before = 2;
  b.effects_after = 2;
  EXPECT_EQ(write_box_budget_report_json(b).value(),
            R"({"max_boxes":0,"boxes_before":12,"boxes_after":12,"effects_before":2,"effects_after":2,)"
            R"("engaged":false,"dropped":[],"cascade_dropped":[]})");
  // Set only after the first write, so that text covers empty lists and this one a filled list.
  // The counts stay at 12 and 2: the report is written as stored, with nothing recomputed from
  // dropped.
  b.dropped = {fs({2, 5, 7})};
  EXPECT_EQ(value_text(box_budget_report_value(b)),
            R"({"boxes_after":12,"boxes_before":12,"cascade_dropped":[],"dropped":[[2,5,7]],"effects_after":2,)"
            R"("effects_before":2,"engaged":false,"max_boxes":0})");
}

TEST(RebalanceAndRankedPathJson, CountsListsAndNulls) {
  RebalanceReport r;
  r.supports = 3;
  r.excluded = {fs({0, 4})};
  r.holdout_rows = 150;
  // The two holdout deviances are left at their defaults, so this text has null from a NaN step
  // beside null from members never set.
  r.step = kNaN;
  EXPECT_EQ(write_rebalance_report_json(r).value(),
            R"({"adopted":false,"step":null,"supports":3,"excluded":[[0,4]],"holdout_rows":150,)"
            R"("holdout_deviance_before":null,"holdout_deviance_after":null})");
  r.adopted = true;
  r.step = 1.0;
  r.holdout_deviance_before = 2.5;
  // A deviance that is set but infinite also prints as null, so a reader of the JSON cannot tell
  // it from an absent one.
  r.holdout_deviance_after = kInf;
  EXPECT_EQ(write_rebalance_report_json(r).value(),
            R"({"adopted":true,"step":1.0,"supports":3,"excluded":[[0,4]],"holdout_rows":150,)"
            R"("holdout_deviance_before":2.5,"holdout_deviance_after":null})");
  EXPECT_EQ(value_text(rebalance_report_value(r)),
            R"({"adopted":true,"excluded":[[0,4]],"holdout_deviance_after":null,"holdout_deviance_before":2.5,)"
            R"("holdout_rows":150,"step":1.0,"supports":3})");

  EXPECT_EQ(value_text(ranked_path_report_value(RankedPathReport{})),
            R"({"best":0,"oob_deviance":[],"oob_rows":0,"sizes":[]})");
  // 4294967295 is the largest 32-bit unsigned value and must print in full, not as -1 or a float.
  // The NaN becomes a null in place, so oob_deviance keeps three entries, as many as sizes.
  const RankedPathReport p{{4294967295u, 3, 1}, {0.5, kNaN, 0.75}, 2, 900};
  EXPECT_EQ(value_text(ranked_path_report_value(p)),
            R"({"best":2,"oob_deviance":[0.5,null,0.75],"oob_rows":900,"sizes":[4294967295,3,1]})");
}

}  // namespace
}  // namespace vostrel::report
