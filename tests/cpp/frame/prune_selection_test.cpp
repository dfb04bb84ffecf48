// The prune-selection aggregation on hand-made fold reports: the statistics,
// the keep-set rules, the hierarchy steps and the report's form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/booster/prune_selection.hpp"
#include "support/json_tree.hpp"

namespace vostrel::py {
namespace VOSTREL_TEST_SCOPE {

using test::JsonNode;
using test::parse_json_tree;
using Ids = std::vector<std::uint32_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ids are pushed in the order written; the tests write them ascending, so the sets compare equal
// to the canonical ones in the results.
FeatureSet fs(std::initializer_list<std::uint32_t> ids) {
  FeatureSet s;
  for (std::uint32_t id : ids) s.push_back(FeatureId{id});
  return s;
}

TableScore score(FeatureSet u, double gain, bool selected = false) {
  TableScore s;
  // The order is read from u before the next line moves u away; swapping the two could record a
  // size of 0.
  s.order = static_cast<std::uint8_t>(u.size());
  s.u = std::move(u);
  s.mean_gain = gain;
  // The standard error and variance are the same for every score, so a test can recognise them in
  // the fold entries of the report.
  s.se_gain = 0.25;
  s.variance = 1.5;
  s.selected = selected;
  return s;
}

// Gives plain id lists in the keep set's own order, so comparisons check the order as well as the
// members. The overload for JSON lists does the same for the report.
std::vector<Ids> ids_of(const KeepSet& keep) {
  std::vector<Ids> out;
  for (const FeatureSet& u : keep) {
    Ids ids;
    for (FeatureId id : u) ids.push_back(id.value);
    out.push_back(ids);
  }
  return out;
}

Ids support_ids(const JsonNode& u) {
  Ids ids;
  for (const JsonNode& id : u.items) ids.push_back(static_cast<std::uint32_t>(id.number()));
  return ids;
}

std::vector<Ids> ids_of(const JsonNode& list) {
  std::vector<Ids> out;
  for (const JsonNode& u : list.items) out.push_back(support_ids(u));
  return out;
}

// The defaults ask for a rate of at least 0.5 and a mean gain above 0. Tests of the evidence rule
// set drop_z; with prune_main_effects false, single-id sets are sticky.
struct Options {
  double min_stability = 0.5;
  double min_mean_gain = 0.0;
  std::optional<double> drop_z;
  std::uint64_t keep_budget = 0;
  bool fold_fidelity = false;
  bool prune_main_effects = false;
};

struct Outcome {
  PruneSelection sel;
  JsonNode report;
};

// Runs the aggregation and parses its report, so a test can check the keep set and the JSON
// together. On an error it records a failure and returns an empty outcome.
Outcome run(std::vector<Ids> supports, const std::vector<std::optional<PruneReport>>& reports, const Options& o = {}) {
  auto r = aggregate_prune_selection(std::move(supports), reports, o.min_stability, o.min_mean_gain, o.drop_z,
                                     o.keep_budget, o.fold_fidelity, o.prune_main_effects);
  EXPECT_TRUE(r.has_value()) << (r ? "" : to_string(r.error()));
  if (!r) return {};
  // The report text is parsed before the next line moves the selection out of r.
  JsonNode tree = parse_json_tree(r->report);
  return {std::move(*r), std::move(tree)};
}

// One report per fold whose scores are the given gains of each set, fold by fold.
std::vector<std::optional<PruneReport>> reports_from(const std::vector<std::pair<FeatureSet, std::vector<double>>>& gains,
                                                     std::size_t n_folds) {
  // Every fold gets a report, even one without scores. A gain list shorter than n_folds leaves the
  // later folds without a score for that set. The kept lists stay empty, so such sets can pass the
  // legacy rule only through their positive rate.
  std::vector<std::optional<PruneReport>> reports(n_folds, PruneReport{});
  for (const auto& [u, g] : gains)
    for (std::size_t f = 0; f < n_folds && f < g.size(); ++f) reports[f]->table_scores.push_back(score(u, g[f]));
  return reports;
}

// Looks a candidate up by its ids. The pointer refers into the given report, so it lasts only as
// long as that tree, and it is null when the set is not listed.
const JsonNode* candidate_entry(const JsonNode& report, const Ids& u) {
  for (const JsonNode& e : report["table_scores"].items)
    if (support_ids(e["u"]) == u) return &e;
  return nullptr;
}

// ---- statistics ----

TEST(PruneSelectionStats, CandidatesAreCanonicalDistinctAndNonEmpty) {
  // {3, 1, 3} sorts and shrinks to {1, 3}, which merges with the second support, and the empty one
  // is dropped. The nine-id set comes first because sets are ordered by their ids, not by size.
  const Outcome r = run({{3, 1, 3}, {1, 3}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8}}, {});
  std::vector<Ids> listed;
  for (const JsonNode& e : r.report["table_scores"].items) listed.push_back(support_ids(e["u"]));
  EXPECT_EQ(listed, (std::vector<Ids>{{0, 1, 2, 3, 4, 5, 6, 7, 8}, {1, 3}}));
  // A nine-id set is an ordinary candidate: judged, and not kept under the defaults.
  const JsonNode* nine = candidate_entry(r.report, {0, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_NE(nine, nullptr);
  EXPECT_EQ((*nine)["order"].number(), 9.0);
  EXPECT_FALSE((*nine)["selected"].flag);
  EXPECT_TRUE(r.sel.keep.empty());
}

TEST(PruneSelectionStats, NoReportsGiveZeroRatesAndNoFolds) {
  // An empty list and a list of absent reports must act alike: only reports that are present count
  // as folds.
  for (const auto& reports : {std::vector<std::optional<PruneReport>>{},
                              std::vector<std::optional<PruneReport>>{std::nullopt, std::nullopt}}) {
    const Outcome r = run({{0}, {0, 1}}, reports);
    EXPECT_EQ(r.report["cv_folds"].number(), 0.0);
    EXPECT_TRUE(r.report["fold_table_scores"].items.empty());
    for (const JsonNode& e : r.report["table_scores"].items) {
      for (const char* key : {"kept_rate", "mean_gain", "positive_rate"}) {
        // The kind is checked as well as the value, because a rate over zero folds must be the
        // number 0, not null.
        ASSERT_EQ(e[key].kind, JsonNode::Kind::Number) << key;
        EXPECT_EQ(e[key].number(), 0.0) << key;
      }
    }
    // {0} is kept without any data because it is sticky; {0, 1} has mean 0, which is not above the
    // threshold 0.
    EXPECT_EQ(ids_of(r.sel.keep), (std::vector<Ids>{{0}}));
  }
}

TEST(PruneSelectionStats, RepeatedKeptCountsOnceAndEmptyScoresAreIgnored) {
  std::vector<std::optional<PruneReport>> reports(2, PruneReport{});
  // The pair is listed twice in fold 0 and not at all in fold 1, so its kept rate is 1 / 2 = 0.5;
  // counting both listings would give 1.
  reports[0]->kept = {fs({0, 1}), fs({0, 1})};
  reports[0]->table_scores = {score({}, 5.0), score(fs({0, 1}), -1.0)};
  reports[1]->table_scores = {score(fs({0, 1}), -1.0), score(fs({7, 9}), 2.0)};
  const Outcome r = run({{0, 1}}, reports);
  const JsonNode* e = candidate_entry(r.report, {0, 1});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ((*e)["kept_rate"].number(), 0.5);
  EXPECT_EQ((*e)["mean_gain"].number(), -1.0);
  // The empty support has no entry; a non-candidate's score is still listed.
  ASSERT_EQ(r.report["fold_table_scores"].items.size(), 3u);
  // Fold scores are listed fold by fold: (0, 1) from fold 0, then (0, 1) and (7, 9) from fold 1,
  // so (7, 9) is at index 2.
  EXPECT_EQ(support_ids(r.report["fold_table_scores"][2]["u"]), (Ids{7, 9}));
  EXPECT_EQ(r.report["table_scores"].items.size(), 1u);
}

TEST(PruneSelectionStats, NaNFoldGainMakesMeanGainNull) {
  // One NaN makes the whole mean NaN, which JSON cannot hold as a number, so it is written as
  // null. The positive rate still counts the other fold: 1 of 2.
  const auto reports = reports_from({{fs({0, 1}), {kNaN, 1.0}}}, 2);
  Options o;
  o.drop_z = 1.0;
  const Outcome r = run({{0, 1}}, reports, o);
  const JsonNode* e = candidate_entry(r.report, {0, 1});
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE((*e)["mean_gain"].is_null());
  EXPECT_EQ((*e)["positive_rate"].number(), 0.5);
  EXPECT_FALSE((*e)["selected"].flag);
  // The evidence rule keeps on NaN: the set is nominated and, with no budget
  // above the legacy size, left out.
  EXPECT_EQ(r.report["evidence_candidates"].number(), 1.0);
  EXPECT_TRUE(r.report["evidence_budget_bound"].flag);
}

// ---- evidence statistics ----

struct EvidenceCase {
  const char* name;
  std::vector<double> gains;
  // The null flags are checked in every case, the numbers only when set; that lets an infinite t
  // be expected as null.
  bool se_null;
  std::optional<double> se;
  bool t_null;
  std::optional<double> t;
};

class PruneSelectionEvidence : public ::testing::TestWithParam<EvidenceCase> {};

TEST_P(PruneSelectionEvidence, StandardErrorAndT) {
  const EvidenceCase& c = GetParam();
  Options o;
  o.drop_z = 2.0;
  // With no gains there is still one fold, so the case tests a present report that does not score
  // the set, not a run without folds.
  const Outcome r = run({{0, 1}}, reports_from({{fs({0, 1}), c.gains}}, std::max<std::size_t>(c.gains.size(), 1)), o);
  ASSERT_EQ(r.report["evidence_scores"].items.size(), 1u);
  const JsonNode& e = r.report["evidence_scores"][0];
  EXPECT_EQ(e.keys(), (std::vector<std::string>{"evidence_keep", "gain_n", "legacy_keep", "mean_gain", "se_gain",
                                                "t", "u"}));
  // gain_n counts the folds that scored the set, not all folds, so it is 0 for the empty case
  // although one report exists.
  EXPECT_EQ(e["gain_n"].number(), static_cast<double>(c.gains.size()));
  EXPECT_EQ(e["se_gain"].is_null(), c.se_null);
  if (c.se) {
    EXPECT_DOUBLE_EQ(e["se_gain"].number(), *c.se);
  }
  EXPECT_EQ(e["t"].is_null(), c.t_null);
  if (c.t) {
    EXPECT_DOUBLE_EQ(e["t"].number(), *c.t);
  }
}

// With none or one gain there is no spread to estimate, so both se and t are null. Two equal gains
// do have a standard error, 0, and only t is null. For 1 and 3, t is 2 / 1 = 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, PruneSelectionEvidence,
    ::testing::Values(EvidenceCase{"none", {}, true, std::nullopt, true, std::nullopt},
                      EvidenceCase{"one", {0.5}, true, std::nullopt, true, std::nullopt},
                      // v = 0: t is infinite, written null; se is 0.
                      EvidenceCase{"equal", {0.5, 0.5}, false, 0.0, true, std::nullopt},
                      // m = 2, v = (1 + 1) / 1 / 2 = 1.
                      EvidenceCase{"spread", {1.0, 3.0}, false, 1.0, false, 2.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PruneSelectionEvidence, ConfidentlyNegativeIsRejectedAndOneGainFollowsLegacy) {
  // (0, 1): m = -3, se = 1, drop_z 2 -> rejected. (0, 2): one gain -> legacy (false).
  // (0, 3): m = -1, se = 1 -> kept by evidence, not by legacy -> candidate.
  const auto reports = reports_from({{fs({0, 1}), {-4.0, -2.0}}, {fs({0, 2}), {-1.0}}, {fs({0, 3}), {-2.0, 0.0}}}, 2);
  Options o;
  // With a standard error of 1, the mean -3 lies beyond two standard errors below zero and -1 does
  // not, so only the first set is rejected on evidence.
  o.drop_z = 2.0;
  const Outcome r = run({{0, 1}, {0, 2}, {0, 3}}, reports, o);
  const auto& ev = r.report["evidence_scores"].items;
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_FALSE(ev[0]["evidence_keep"].flag);
  EXPECT_FALSE(ev[1]["evidence_keep"].flag);
  EXPECT_FALSE(ev[1]["legacy_keep"].flag);
  EXPECT_TRUE(ev[2]["evidence_keep"].flag);
  // A candidate is a set the evidence rule keeps and the legacy rule does not. Of the three, only
  // (0, 3) fits.
  EXPECT_EQ(r.report["evidence_candidates"].number(), 1.0);
}

// ---- keep-set rules ----

// Seven sticky main effects and five pairs that only the evidence rule keeps,
// with means -0.1 .. -0.5 and a standard error of 1.
std::vector<std::optional<PruneReport>> budget_fixture(std::vector<Ids>& supports) {
  std::vector<std::pair<FeatureSet, std::vector<double>>> gains;
  // The main effects get no gains at all; being sticky, they are selected anyway and fill seven
  // places of the budget. Supports are appended to the caller's list, which must start empty for
  // the counts to hold.
  for (std::uint32_t j = 0; j < 7; ++j) supports.push_back({j});
  for (std::uint32_t p = 0; p < 5; ++p) {
    // The means fall as p grows, so the best pair is p = 0. The gains m - 1 and m + 1 give a
    // variance of (1 + 1) / 1 / 2 = 1, hence t = m, which stays above -1. The negative mean fails
    // the legacy rule.
    const double m = -0.1 * (p + 1);
    supports.push_back({p, 10});
    gains.push_back({fs({p, 10}), {m - 1.0, m + 1.0}});
  }
  return reports_from(gains, 2);
}

struct BudgetCase {
  std::uint64_t keep_budget;
  std::vector<Ids> admitted;
  // True when the budget left at least one evidence candidate out.
  bool bound;
};

class PruneSelectionBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(PruneSelectionBudget, AdmitsByMeanGainUpToTheBudget) {
  std::vector<Ids> supports;
  const auto reports = budget_fixture(supports);
  Options o;
  o.drop_z = 1.0;
  // The budget is for the whole keep set and never falls below the legacy size of 7. A value of 10
  // leaves 3 places for pairs, 12 leaves 5 and so takes all of them, and 0 becomes 7 and leaves
  // none.
  o.keep_budget = GetParam().keep_budget;
  const Outcome r = run(supports, reports, o);
  EXPECT_EQ(r.report["legacy_selected"].number(), 7.0);
  EXPECT_EQ(r.report["evidence_candidates"].number(), 5.0);
  EXPECT_EQ(r.report["evidence_budget"].number(), static_cast<double>(std::max<std::uint64_t>(o.keep_budget, 7)));
  EXPECT_EQ(ids_of(r.report["evidence_admitted"]), GetParam().admitted);
  EXPECT_EQ(r.report["evidence_budget_bound"].flag, GetParam().bound);
  // Nothing is added or removed after admission: every set here has at most two ids, so the
  // cascade skips it, and the main effects the pairs contain are already kept.
  EXPECT_EQ(r.sel.keep.size(), 7 + GetParam().admitted.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, PruneSelectionBudget,
                         ::testing::Values(BudgetCase{0, {}, true}, BudgetCase{10, {{0, 10}, {1, 10}, {2, 10}}, true},
                                           BudgetCase{12, {{0, 10}, {1, 10}, {2, 10}, {3, 10}, {4, 10}}, false}));

TEST(PruneSelectionRules, EqualMeanGainsAdmitTheSmallerSetFirst) {
  // Both means are 0, so the gain cannot decide. (2, 3) comes first in the input, yet the one
  // place must go to (1, 4), the lower set by ids.
  const auto reports = reports_from({{fs({2, 3}), {-1.0, 1.0}}, {fs({1, 4}), {-1.0, 1.0}}}, 2);
  Options o;
  o.drop_z = 1.0;
  o.keep_budget = 1;
  o.prune_main_effects = true;
  const Outcome r = run({{2, 3}, {1, 4}}, reports, o);
  EXPECT_EQ(ids_of(r.report["evidence_admitted"]), (std::vector<Ids>{{1, 4}}));
  EXPECT_EQ(ids_of(r.sel.keep), (std::vector<Ids>{{1, 4}}));
}

TEST(PruneSelectionRules, TotalOrderPutsPositiveNaNFirstAndNegativeNaNLast) {
  const double neg_nan = -std::numeric_limits<double>::quiet_NaN();
  // Makes sure the negation really set the sign bit; without it this test would have two equal
  // NaNs and prove nothing about their order.
  ASSERT_TRUE(std::signbit(neg_nan));
  // Two folds each; a NaN mean keeps on evidence and fails the legacy rule.
  // The zero means tie (a sum from +0 is never -0) and go by set.
  const auto reports = reports_from({{fs({0, 1}), {neg_nan, 1.0}},
                                     {fs({0, 2}), {5.0, -10.0}},
                                     {fs({0, 3}), {kNaN, 1.0}},
                                     {fs({0, 4}), {0.0, -0.0}},
                                     {fs({0, 5}), {-0.0, -0.0}}},
                                    2);
  Options o;
  // The wide limit lets every set through on evidence: (0, 2) has mean -2.5 and standard error
  // 7.5, far inside 100 standard errors.
  o.drop_z = 100.0;
  // Ten places for five candidates admit all of them, so the admitted list shows the ranking
  // alone.
  o.keep_budget = 10;
  o.prune_main_effects = true;
  o.min_stability = 2.0;  // nothing passes the legacy rule
  const Outcome r = run({{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}}, reports, o);
  EXPECT_EQ(ids_of(r.report["evidence_admitted"]), (std::vector<Ids>{{0, 3}, {0, 4}, {0, 5}, {0, 2}, {0, 1}}));
}

TEST(PruneSelectionRules, LegacyThresholds) {
  // Two folds; (0, 1) kept in one fold with mean gain exactly the threshold,
  // (0, 2) kept in one of two (rate 0.5 = min_stability) with gain above it,
  // (0, 3) positive in one of two scores but never kept, (0, 4) named by no fold.
  std::vector<std::optional<PruneReport>> reports(2, PruneReport{});
  reports[0]->kept = {fs({0, 1}), fs({0, 2})};
  reports[0]->table_scores = {score(fs({0, 1}), 0.25), score(fs({0, 2}), 0.5), score(fs({0, 3}), 1.0)};
  reports[1]->table_scores = {score(fs({0, 1}), 0.25), score(fs({0, 2}), 0.5), score(fs({0, 3}), -0.5)};
  Options o;
  // The mean must be strictly above the threshold. (0, 1) has mean 0.25, and so has (0, 3) from
  // (1.0 - 0.5) / 2, so both fail; (0, 2) has 0.5 and passes.
  o.min_mean_gain = 0.25;
  const Outcome r = run({{0, 1}, {0, 2}, {0, 3}, {0, 4}}, reports, o);
  EXPECT_EQ(ids_of(r.sel.keep), (std::vector<Ids>{{0, 2}}));
  // A negative gain threshold with no stability asked keeps the unnamed set.
  o.min_mean_gain = -1.0;
  // The unnamed set has mean 0, above -1, and rate 0, which meets a minimum of 0 because the rate
  // test includes equality.
  o.min_stability = 0.0;
  EXPECT_EQ(ids_of(run({{0, 4}}, reports, o).sel.keep), (std::vector<Ids>{{0, 4}}));
  o.min_stability = kNaN;  // NaN comparisons are false
  EXPECT_TRUE(run({{0, 4}}, reports, o).sel.keep.empty());
}

TEST(PruneSelectionRules, CascadeTravelsUpward) {
  // Everything passes the legacy rule; (1, 2) is not a candidate.
  Options o;
  // There are no reports, so each set has mean 0 and rate 0. These thresholds let all of them pass
  // and leave the outcome to the cascade.
  o.min_mean_gain = -1.0;
  o.min_stability = 0.0;
  const Outcome r = run({{1}, {2}, {3}, {4}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}, {1, 2, 3}, {1, 2, 4}, {1, 3, 4},
                     {2, 3, 4}, {1, 2, 3, 4}},
                    {}, o);
  // The missing pair removes (1, 2, 3) and (1, 2, 4), and their loss then removes the four-id set.
  // The list runs from smaller sets to larger, since a set can be judged only after its subsets.
  // (1, 3, 4) and (2, 3, 4) stay because all their pairs are kept.
  EXPECT_EQ(ids_of(r.report["cascade_removed"]), (std::vector<Ids>{{1, 2, 3}, {1, 2, 4}, {1, 2, 3, 4}}));
  EXPECT_EQ(ids_of(r.sel.keep),
            (std::vector<Ids>{{1}, {1, 3}, {1, 3, 4}, {1, 4}, {2}, {2, 3}, {2, 3, 4}, {2, 4}, {3}, {3, 4}, {4}}));
  // The effective order is that of the largest set kept at the end: 3, not the 4 that was selected
  // before the cascade.
  EXPECT_EQ(r.report["effective_order"].number(), 3.0);
}

TEST(PruneSelectionRules, CascadeNeverRemovesPairs) {
  // Neither set has any of its subsets in keep. The pair stays although its main effects are
  // missing; the triple goes because its pairs are. The function edits keep in place and returns
  // what it removed.
  std::set<FeatureSet> keep{fs({1, 2}), fs({5, 6, 7})};
  EXPECT_EQ(prune_selection_cascade(keep), (std::vector<FeatureSet>{fs({5, 6, 7})}));
  EXPECT_EQ(keep, (std::set<FeatureSet>{fs({1, 2})}));
}

TEST(PruneSelectionRules, ClosureBringsBackPrunableMainEffects) {
  // (1, 2) gains in both folds, (1) loses; (2) is no candidate.
  const auto reports = reports_from({{fs({1, 2}), {1.0, 2.0}}, {fs({1}), {-1.0, -1.0}}}, 2);
  Options o;
  o.prune_main_effects = true;
  // (1, 2) passes with mean 1.5, while (1) has mean -1 and fails. The closure puts (1) back
  // because a kept set contains it, and leaves (2) out because only candidates may be added.
  const Outcome r = run({{1}, {1, 2}}, reports, o);
  EXPECT_EQ(ids_of(r.report["closure_added"]), (std::vector<Ids>{{1}}));
  EXPECT_EQ(ids_of(r.sel.keep), (std::vector<Ids>{{1}, {1, 2}}));
  EXPECT_EQ(r.report["main_effect_policy"].text, "prunable");
  // The legacy count is taken before the closure, so it is 1 although two sets are kept.
  EXPECT_EQ(r.report["legacy_selected"].number(), 1.0);
}

TEST(PruneSelectionRules, ClosureOnAWideSetInsertsExactlyItsCandidateSubsets) {
  // Seventy ids have 2^70 subsets, far too many to list, so the subsets have to be found by
  // testing the candidates against the set.
  FeatureSet wide;
  for (std::uint32_t id = 0; id < 70; ++id) wide.push_back(FeatureId{id});
  FeatureSet big_subset;
  for (std::uint32_t id = 0; id < 69; ++id) big_subset.push_back(FeatureId{id});
  // Ids 0 to 69 are in the wide set, so {70} lies just outside it and {2, 71} only overlaps it;
  // neither may be added. The wide set is a candidate too, but it is already in keep and so is not
  // reported as added.
  const std::set<FeatureSet> candidates{fs({3}), fs({5, 69}), big_subset, wide, fs({70}), fs({2, 71})};
  std::set<FeatureSet> keep{wide};
  // Inserts into keep in place and returns only the new sets, in set order: the 69-id set starts
  // with 0 and so comes before {3}.
  const std::vector<FeatureSet> added = prune_selection_closure(keep, candidates);
  EXPECT_EQ(added, (std::vector<FeatureSet>{big_subset, fs({3}), fs({5, 69})}));
  EXPECT_EQ(keep, (std::set<FeatureSet>{big_subset, fs({3}), fs({5, 69}), wide}));
}

TEST(PruneSelectionRules, ClosureOnANarrowSetUsesTheMask) {
  const std::set<FeatureSet> candidates{fs({1}), fs({1, 3}), fs({2, 3}), fs({4})};
  std::set<FeatureSet> keep{fs({1, 2, 3})};
  // All the candidates except {4} are subsets of the kept triple. {1} is added directly from it,
  // so a single closure reaches subsets of every size.
  EXPECT_EQ(prune_selection_closure(keep, candidates), (std::vector<FeatureSet>{fs({1}), fs({1, 3}), fs({2, 3})}));
}

TEST(PruneSelectionRules, DefaultsKeepEveryMainEffect) {
  // Feature 0 loses in both folds and feature 1 has no score at all, yet both stay because main
  // effects are sticky by default. (2, 3) has no score either, and its mean of 0 is not above the
  // threshold.
  const auto reports = reports_from({{fs({0}), {-5.0, -5.0}}, {fs({0, 1}), {1.0, -0.5}}}, 2);
  const Outcome r = run({{0}, {1}, {0, 1}, {2, 3}}, reports);
  // (0, 1): mean 0.25 > 0, positive in half the folds.
  EXPECT_EQ(ids_of(r.sel.keep), (std::vector<Ids>{{0}, {0, 1}, {1}}));
  const JsonNode* main = candidate_entry(r.report, {0});
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE((*main)["sticky"].flag);
  EXPECT_TRUE((*main)["selected"].flag);
  EXPECT_EQ(r.report["main_effect_policy"].text, "sticky");
}

// ---- the report ----

TEST(PruneSelectionReport, KeysAndEntryForms) {
  std::vector<std::optional<PruneReport>> reports(3, PruneReport{});
  // Fold 1 has no report, so cv_folds is 2 although the list has three entries.
  reports[1].reset();
  reports[0]->kept = {fs({0, 1})};
  reports[0]->table_scores = {score(fs({0}), 1.0, true), score(fs({0, 1}), 0.5, true)};
  reports[2]->table_scores = {score(fs({0, 1}), 0.25)};
  Options o;
  // The infinite drop_z and the NaN threshold below have no JSON number and must come out as null,
  // while the finite min_stability stays a number.
  o.drop_z = std::numeric_limits<double>::infinity();
  o.fold_fidelity = true;
  o.min_mean_gain = kNaN;
  const Outcome r = run({{0}, {0, 1}}, reports, o);
  EXPECT_EQ(r.report.keys(),
            (std::vector<std::string>{"cascade_removed", "closure_added", "cv_folds", "drop_z", "effective_order",
                                      "evidence_admitted", "evidence_budget", "evidence_budget_bound",
                                      "evidence_candidates", "evidence_scores", "fold_fidelity", "fold_table_scores",
                                      "keep_budget", "kept", "legacy_selected", "main_effect_policy",
                                      "min_mean_gain", "min_stability", "selector", "table_scores"}));
  // Finding the prefix at position 0 means the raw text starts with the first key in alphabetical
  // order. This and the search for a space check the bytes, which the parsed tree cannot show.
  EXPECT_EQ(r.sel.report.rfind("{\"cascade_removed\":", 0), 0u);
  EXPECT_EQ(r.sel.report.find(' '), std::string::npos);
  EXPECT_EQ(r.report["selector"].text, "heldout_contribution_stability");
  EXPECT_EQ(r.report["cv_folds"].number(), 2.0);
  EXPECT_TRUE(r.report["drop_z"].is_null());
  EXPECT_TRUE(r.report["min_mean_gain"].is_null());
  EXPECT_EQ(r.report["min_stability"].number(), 0.5);
  EXPECT_TRUE(r.report["fold_fidelity"].flag);
  EXPECT_EQ(ids_of(r.report["kept"]), ids_of(r.sel.keep));
  ASSERT_EQ(r.report["table_scores"].items.size(), 2u);
  EXPECT_EQ(r.report["table_scores"][0].keys(), (std::vector<std::string>{"kept_rate", "mean_gain", "order",
                                                                          "positive_rate", "selected", "sticky", "u"}));
  // Fold 0 gives two scores and fold 2 gives one; the absent fold gives none.
  ASSERT_EQ(r.report["fold_table_scores"].items.size(), 3u);
  const JsonNode& f = r.report["fold_table_scores"][0];
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"fold_selected", "mean_gain", "order", "se_gain", "sticky", "u",
                                                "variance"}));
  // The flag is the score's own selected value from fold 0, not the final decision of the
  // aggregation.
  EXPECT_TRUE(f["fold_selected"].flag);
  EXPECT_EQ(f["se_gain"].number(), 0.25);
  EXPECT_EQ(f["variance"].number(), 1.5);
  // Evidence entries exist for judged sets only: the sticky main effect has none.
  ASSERT_EQ(r.report["evidence_scores"].items.size(), 1u);
}

TEST(PruneSelectionReport, EmptyInputs) {
  // No candidates and no folds is valid input, not an error: the lists are present but empty and
  // the counts are 0.
  const Outcome r = run({}, {});
  EXPECT_TRUE(r.sel.keep.empty());
  for (const char* key : {"table_scores", "kept", "cascade_removed", "closure_added", "evidence_scores",
                          "evidence_admitted", "fold_table_scores"})
    EXPECT_TRUE(r.report[key].items.empty()) << key;
  EXPECT_EQ(r.report["effective_order"].number(), 0.0);
  EXPECT_EQ(r.report["evidence_candidates"].number(), 0.0);
  // A budget of 0 is not bound here, because there was no candidate to leave out.
  EXPECT_FALSE(r.report["evidence_budget_bound"].flag);
  EXPECT_EQ(r.report["evidence_budget"].number(), 0.0);
}

}  // namespace
}  // namespace vostrel::py
