/*
 * Checks the records kept of a table selection and the JSON text of the whole deploy report. The
 * first tests build a prune record from fold votes or from a ranked path, both against the same
 * small census of supports, whose order fixes the order of the scores. The later ones write
 * reports and compare the text, parsing it back where the set of keys matters. Exact text can be
 * compared because object keys come out sorted, and a NaN is written as null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "deploy/deploy_report_fixture.hpp"
#include "lib/deploy/deploy_report.hpp"
#include "serialize/json_value_read.hpp"
#include "support/feature_sets.hpp"

namespace vostrel::py {
namespace VOSTREL_TEST_SCOPE {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test::fs;

// The tests index table_scores by position in this list, so its order matters. It is sorted
// neither by variance nor by order.
std::vector<SupportVariance> census() { return {{fs({0}), 4.0}, {fs({0, 1}), 2.0}, {fs({1}), 3.0}, {fs({1, 2, 3}), 0.5}}; }

// One fold's result with just the gains filled in. Standard error and variance are zero here, so
// the nonzero values expected in the combined record have to come from elsewhere: the spread
// across folds and the census.
PruneReport fold_report(std::vector<std::pair<FeatureSet, double>> gains) {
  PruneReport r;
  for (auto& [u, g] : gains) r.table_scores.push_back(TableScore{u, static_cast<std::uint8_t>(u.size()), g, 0.0, 0.0});
  return r;
}

TEST(FoldVoteRecord, AveragesTheFoldGainsPerCensusSupport) {
  std::vector<std::optional<PruneReport>> folds;
  // Support {9} is not in the census, so its gain must not produce a score; the record stays at
  // four entries.
  folds.push_back(fold_report({{fs({0}), 1.0}, {fs({0, 1}), 5.0}, {fs({9}), 7.0}}));
  folds.push_back(std::nullopt);  // a fold without held rows
  folds.push_back(fold_report({{fs({0}), 3.0}}));
  // Entries out of order and repeated come back canonical, in the given order.
  FeatureSet unsorted;
  for (const std::uint32_t id : {1u, 0u, 1u}) unsorted.push_back(FeatureId{id});
  const std::vector<FeatureSet> kept = {unsorted, fs({0})};
  // The last argument says whether main effects may be pruned; false marks single-feature supports
  // as sticky.
  const PruneReport r = fold_vote_record(kept, census(), folds, false);

  EXPECT_EQ(r.kept, (std::vector<FeatureSet>{fs({0, 1}), fs({0})}));
  // Census supports outside the keep set, in census order. {1} is dropped although main effects
  // are sticky: the flag is recorded on the score and does not add a support to the keep set.
  EXPECT_EQ(r.dropped, (std::vector<FeatureSet>{fs({1}), fs({1, 2, 3})}));
  // The size of the largest kept support, not of the largest one in the census, which has three
  // features.
  EXPECT_EQ(r.effective_order, 2);
  EXPECT_TRUE(r.path.empty());
  EXPECT_TRUE(std::isnan(r.delta_vs_full));
  ASSERT_EQ(r.table_scores.size(), 4u);
  // Two folds: 1.0 and 3.0 give mean 2.0 and standard error 1.0.
  EXPECT_EQ(r.table_scores[0].u, fs({0}));
  EXPECT_EQ(r.table_scores[0].mean_gain, 2.0);
  // The sample deviation of 1.0 and 3.0 is sqrt(2); divided by sqrt(2) for two folds it gives 1.0.
  // The fold without a report is not counted, or the mean would be 4/3.
  EXPECT_EQ(r.table_scores[0].se_gain, 1.0);
  EXPECT_EQ(r.table_scores[0].variance, 4.0);
  EXPECT_TRUE(r.table_scores[0].sticky);
  EXPECT_TRUE(r.table_scores[0].selected);
  // One fold: its gain and no standard error.
  EXPECT_EQ(r.table_scores[1].mean_gain, 5.0);
  EXPECT_TRUE(std::isnan(r.table_scores[1].se_gain));
  EXPECT_FALSE(r.table_scores[1].sticky);
  // No fold: 0.0 and no standard error.
  EXPECT_EQ(r.table_scores[2].mean_gain, 0.0);
  EXPECT_TRUE(std::isnan(r.table_scores[2].se_gain));
  EXPECT_FALSE(r.table_scores[2].selected);
  EXPECT_EQ(r.table_scores[3].order, 3);
}

TEST(FoldVoteRecord, EmptyKeepSetDropsEverything) {
  // No folds at all is valid input, and an empty keep set gives order 0.
  const PruneReport r = fold_vote_record({}, census(), {}, true);
  EXPECT_TRUE(r.kept.empty());
  EXPECT_EQ(r.effective_order, 0);
  EXPECT_EQ(r.dropped.size(), 4u);
  for (const TableScore& s : r.table_scores) {
    EXPECT_FALSE(s.selected);
    EXPECT_FALSE(s.sticky);  // main effects are prunable
  }
}

// There are no fold gains on this route, so the variance stands in as the gain, with a standard
// error of 0.0 rather than NaN.
TEST(RankedPathRecord, ScoresEveryCensusSupportByItsVariance) {
  const std::vector<FeatureSet> kept = {fs({1}), fs({0, 1})};
  const PruneReport r = ranked_path_record(kept, census(), false);
  EXPECT_EQ(r.kept, kept);
  // Stays empty even though {0} and {1, 2, 3} are not kept; here the selected flags alone show
  // what was left out.
  EXPECT_TRUE(r.dropped.empty());
  EXPECT_TRUE(r.path.empty());
  EXPECT_EQ(r.delta_vs_full, 0.0);
  EXPECT_EQ(r.effective_order, 2);
  ASSERT_EQ(r.table_scores.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const TableScore& s = r.table_scores[i];
    EXPECT_EQ(s.u, census()[i].first);
    EXPECT_EQ(s.mean_gain, census()[i].second);
    EXPECT_EQ(s.variance, census()[i].second);
    EXPECT_EQ(s.se_gain, 0.0);
    EXPECT_EQ(s.sticky, s.u.size() == 1);
  }
  // Flags follow census order, not the order of the keep set, which names {1} first.
  EXPECT_EQ((std::vector<bool>{r.table_scores[0].selected, r.table_scores[1].selected, r.table_scores[2].selected,
                               r.table_scores[3].selected}),
            (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(ranked_path_record({}, census(), true).effective_order, 0);
  EXPECT_FALSE(ranked_path_record({}, census(), true).table_scores[0].sticky);
}

TEST(RankedPathSelection, AddsTheShareKeys) {
  // Path sizes, the out-of-bag deviance at each size, the index of the best size and the
  // out-of-bag row count. Index 1 has the lowest deviance, 8.5.
  RankedPathReport path{{0, 2, 4}, {10.0, 8.5, 9.0}, 1, 321};
  const std::vector<FeatureSet> low = {fs({2, 3})};
  // A NaN share has no JSON number and is expected as null.
  Result<JsonValue> v = ranked_path_selection_value(path, kNaN, low);
  ASSERT_TRUE(v);
  Result<std::string> text = json_value_text(*v, JsonLayout::Compact);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"best":1,"dropped_low_share":[[2,3]],"min_variance_share":null,"oob_deviance":[10.0,8.5,9.0],)"
            R"("oob_rows":321,"sizes":[0,2,4]})");
}

TEST(DeployReport, WritesEveryPieceUnderSortedKeys) {
  const test::DeployReportFixture fixture;
  Result<std::string> text = deploy_report_text(fixture.parts());
  ASSERT_TRUE(text) << text.error().message;
  Result<JsonValue> back = parse_json_value(*text);
  ASSERT_TRUE(back) << back.error().message;
  // Refers into the parsed value, so back has to outlive it.
  const JsonObject& o = *back->as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  // There is no "selection" key, because the fixture's selection carries no report of its own.
  EXPECT_EQ(keys, (std::vector<std::string>{"banding", "box_budget", "cell_refit", "cv_folds", "delta_vs_full",
                                            "dropped", "effective_order", "fit_report", "kept", "main_effect_policy",
                                            "path", "rebalance", "selector", "table_budget", "table_scores"}));
  // Text order is key order.
  EXPECT_LT(text->find("\"banding\""), text->find("\"box_budget\""));
  EXPECT_LT(text->find("\"cell_refit\""), text->find("\"cv_folds\""));
  EXPECT_EQ(o.at("banding").as_array()->size(), 3u);
  EXPECT_EQ(*o.at("selector").as_string(), "single_split_walk");
  EXPECT_EQ(*o.at("main_effect_policy").as_string(), "sticky");
  // With no supports and none blocked, the coverage is 1.0 rather than 0 divided by 0.
  EXPECT_NE(text->find(R"("cell_refit":{"declined":true,"guard_rows":100,"lambda":0.0,"n_blocked":0,)"
                       R"("n_rejected":2,"n_supports":0,"reachable_coverage":1.0})"),
            std::string::npos)
      << *text;
  // The step has two arity counts, and the writer pads them with zeros to eight. The first step
  // dropped nothing, which is written as null and not as an empty list.
  EXPECT_NE(text->find(R"("path":[{"dropped":null,"mean_deviance":1.5,"n_boxes":12,"n_tables":3,)"
                       R"("n_tables_by_arity":[2,1,0,0,0,0,0,0],"se":0.25},{"dropped":[0,1],)"),
            std::string::npos)
      << *text;
  // The second step's standard error is NaN. "se" sorts last in a step, hence the closing brace
  // right after it.
  EXPECT_NE(text->find(R"("se":null})"), std::string::npos);
  EXPECT_NE(text->find(R"("fit_report":[{"eval_deviance":[],"reason":"max_trees","rounds_trained":41,"trees_kept":40}])"),
            std::string::npos)
      << *text;
}

// Absent budgets, rebalance, banding and stop records leave no key at all, while the empty lists
// of the selection record are still written as []. The selection's own report appears under
// "selection" because it is set here.
TEST(DeployReport, LeavesOutAbsentPieces) {
  SelectionOutcome sel;
  sel.record.delta_vs_full = kNaN;
  sel.selector = Selector::CvFoldVote;
  sel.report = JsonValue::object();
  sel.report->set("n_folds", JsonValue::uint(3));
  DeployReportParts parts;
  // The parts hold a pointer, so sel has to live until the text is written.
  parts.selection = &sel;
  parts.cv_folds = 3;
  parts.prune_main_effects = true;
  // Three supports and one blocked give a coverage of 3 / (3 + 1) = 0.75.
  parts.cell_refit = CellRefitReport{kNaN, 3, 1, 0, 0};
  Result<std::string> text = deploy_report_text(parts);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"cell_refit":{"declined":false,"guard_rows":0,"lambda":null,"n_blocked":1,"n_rejected":0,)"
            R"("n_supports":3,"reachable_coverage":0.75},"cv_folds":3,"delta_vs_full":null,"dropped":[],)"
            R"("effective_order":0,"kept":[],"main_effect_policy":"prunable","path":[],)"
            R"("selection":{"n_folds":3},"selector":"cv_fold_vote","table_scores":[]})");
}

// Surrounding spaces are accepted, but a second token after the value is an error. The input names
// "b" before "a" to show that writing sorts the keys, and the escaped newline has to survive the
// round trip.
TEST(ParseJsonValue, ReadsOneValueAndRefusesTrailingText) {
  Result<JsonValue> v = parse_json_value(" {\"b\":[1,-2,2.5,true,null,\"x\\n\"],\"a\":{}} ");
  ASSERT_TRUE(v);
  Result<std::string> text = json_value_text(*v, JsonLayout::Compact);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":{},"b":[1,-2,2.5,true,null,"x\n"]})");
  for (const char* bad : {"", "{} x", "[1,]", "{\"a\" 1}", "{1:2}", "[", "nul"}) {
    Result<JsonValue> r = parse_json_value(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::Serialization) << bad;
  }
}

}  // namespace
}  // namespace vostrel::py
