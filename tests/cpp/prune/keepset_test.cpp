// Keep-sets: retaining supports, the budgets with their cascade, the row
// split and fit-row scoring of the rebalance, and the whole application on
// real fitted models.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/boost/fit.hpp"
#include "explain/driver.hpp"
#include "loss/loss.hpp"
#include "parallel/parallel.hpp"
#include "prune/keepset.hpp"
#include "prune/reanchor.hpp"
#include "scoring/predict.hpp"
#include "support/fit_fixtures.hpp"
#include "support/prune_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Ids stay in the order given, with no sorting. Supports serve as map keys below, so the tests
// write them ascending, except where an unsorted one such as [1, 0] is the point of the case.
FeatureSet fs(std::initializer_list<std::uint32_t> ids) {
  FeatureSet u;
  for (const std::uint32_t id : ids) u.push_back(FeatureId{id});
  return u;
}

// Order and repeats carry over from the lists, so comparing a result with this checks the order of
// the kept or dropped supports as well as which ones they are.
std::vector<FeatureSet> sets(std::initializer_list<std::initializer_list<std::uint32_t>> lists) {
  std::vector<FeatureSet> out;
  for (const auto& l : lists) out.push_back(fs(l));
  return out;
}

TEST(BoxBudget, SpendsByGainPerBoxAndSkipsWhatDoesNotFit) {
  const std::vector<FeatureSet> keep = sets({{1}, {1, 2}, {1, 2, 3}, {2, 3, 4}});
  const std::map<FeatureSet, std::uint64_t> counts{{fs({1, 2, 3}), 6}, {fs({2, 3, 4}), 2}};
  const BoxRanking gains{{fs({1, 2, 3}), 0.9}, {fs({2, 3, 4}), 0.1}};
  // The ranking is gain divided by boxes: [1, 2, 3] scores 0.9 / 6 = 0.15 and [2, 3, 4] scores 0.1
  // / 2 = 0.05. The better one costs 6 boxes against a budget of 5, so it is skipped, and the walk
  // goes on to [2, 3, 4], which fits with 2. Stopping at the first misfit would have kept neither.
  const auto done = apply_box_budget(keep, counts, {}, 5, gains);
  EXPECT_EQ(done.kept, sets({{1}, {1, 2}, {2, 3, 4}}));
  EXPECT_EQ(done.report.dropped, sets({{1, 2, 3}}));
  EXPECT_TRUE(done.report.cascade_dropped.empty());
  // Just the supports with a box count enter these totals: 6 + 2 = 8 boxes in 2 effects. [1] and
  // [1, 2] have none, so they cost nothing and pass through.
  EXPECT_EQ(done.report.boxes_before, 8u);
  EXPECT_EQ(done.report.effects_before, 2u);
  EXPECT_EQ(done.report.boxes_after, 2u);
  EXPECT_EQ(done.report.effects_after, 1u);
  EXPECT_TRUE(done.report.engaged);

  // Off (0) or not binding (at or above the boxes): the list exactly as given.
  const std::vector<FeatureSet> repeated = sets({{2, 3, 4}, {1}, {2, 3, 4}});
  // The list names [2, 3, 4] twice at 2 boxes each, and each entry counts, which gives 4 boxes in
  // 2 effects. A budget of exactly 4 is therefore met, not exceeded, and must leave the repeats
  // and the order alone.
  for (const std::uint64_t max_boxes : {0ull, 4ull, 100ull}) {
    const auto off = apply_box_budget(repeated, counts, {}, max_boxes, gains);
    EXPECT_EQ(off.kept, repeated) << max_boxes;
    EXPECT_FALSE(off.report.engaged);
    EXPECT_EQ(off.report.boxes_before, 4u);
    EXPECT_EQ(off.report.boxes_after, 4u);
    EXPECT_EQ(off.report.effects_after, 2u);
  }
}

TEST(BoxBudget, TiesFallToVarianceThenSupportAndTheCascadeTakesContainers) {
  // Equal gains: the larger variance per box first; equal both: the smaller support.
  const std::map<FeatureSet, std::uint64_t> counts{
      {fs({1, 2, 3}), 2}, {fs({1, 2, 4}), 2}, {fs({2, 3, 4}), 2}};
  // Only [2, 3, 4] has a variance, 4.0 over 2 boxes, so it goes first. The other two tie on gain
  // and variance, and [1, 2, 3] precedes [1, 2, 4] as the smaller support. Two effects of 2 boxes
  // fill the budget of 4, leaving [1, 2, 4] out.
  const std::map<FeatureSet, double> var{{fs({2, 3, 4}), 4.0}};
  const auto done = apply_box_budget(sets({{1, 2, 4}, {1, 2, 3}, {2, 3, 4}}), counts, var, 4, {});
  // Survivors come back in the order of the input list, not in rank order: [2, 3, 4] ranked first
  // but stands last here.
  EXPECT_EQ(done.kept, sets({{1, 2, 3}, {2, 3, 4}}));
  EXPECT_EQ(done.report.dropped, sets({{1, 2, 4}}));
  // A dense [1,2,4,5] (no boxes, protected) leaves with the dropped [1,2,4],
  // and [1,2,4,5,6] with it on the next pass.
  const auto cascaded =
      apply_box_budget(sets({{1, 2, 4}, {1, 2, 3}, {2, 3, 4}, {1, 2, 4, 5, 6}, {1, 2, 4, 5}, {7}}), counts, var, 4, {});
  // [7] contains no dropped support, so the cascade leaves it alone.
  EXPECT_EQ(cascaded.kept, sets({{1, 2, 3}, {2, 3, 4}, {7}}));
  // The four-feature support is reported first although the keep list names the five-feature one
  // before it. Cascaded supports are also reported apart from those the budget itself dropped.
  EXPECT_EQ(cascaded.report.cascade_dropped, sets({{1, 2, 4, 5}, {1, 2, 4, 5, 6}}));
}

TEST(TableBudget, KeepsTheBestTablesAndProtectsOtherArities) {
  const std::vector<FeatureSet> keep = sets({{0, 1}, {0, 2}, {1}, {1, 2}, {1, 3}, {2, 3}});
  const BoxRanking gains{{fs({1, 3}), 0.5}, {fs({0, 2}), 0.2}, {fs({1, 2}), 0.2}};
  const std::map<FeatureSet, double> var{{fs({1, 2}), 1.0}};
  // With two tables allowed among supports of at least two features, [1, 3] leads on gain 0.5. [0,
  // 2] and [1, 2] tie at 0.2, and the variance of 1.0 decides for [1, 2]. The main effect [1] lies
  // below the minimum arity, so it neither uses a slot nor can be dropped.
  const auto done = apply_table_budget(keep, var, 2, 2, gains);
  EXPECT_EQ(done.kept, sets({{1}, {1, 2}, {1, 3}}));
  // Dropped supports are listed in rank order, best first: [0, 2] still has a gain of 0.2, while
  // [0, 1] and [2, 3] have no gain and fall back to support order. The kept list, by contrast,
  // follows the input.
  EXPECT_EQ(done.report.dropped, sets({{0, 2}, {0, 1}, {2, 3}}));
  EXPECT_EQ(done.report.tables_before, 5u);
  EXPECT_EQ(done.report.tables_after, 2u);
  // The arity arrays are indexed by support size minus one, so slot 0 counts main effects and slot
  // 1 counts pairs. They cover the protected supports too, unlike tables_before, which counts just
  // the five pairs in reach of the budget.
  EXPECT_EQ(done.report.arity_before[0], 1u);
  EXPECT_EQ(done.report.arity_before[1], 5u);
  EXPECT_EQ(done.report.arity_after[1], 2u);
  EXPECT_EQ(done.report.min_arity, 2);
  EXPECT_TRUE(done.report.engaged);

  // A requested minimum arity is clamped to the range 1 to 8, so 0 becomes 1 and 255 becomes 8.
  struct Case {
    std::uint8_t asked;
    std::uint8_t effective;
  };
  for (const Case c : {Case{0, 1}, Case{3, 3}, Case{9, 8}, Case{255, 8}}) {
    // The clamped value is reported even though a budget of 0 turns the selection off. The cast to
    // int makes a failure print a number, since a std::uint8_t streams as a character.
    EXPECT_EQ(apply_table_budget(keep, var, 0, c.asked, {}).report.min_arity, c.effective) << int(c.asked);
  }
  // Off: the list as given, repeats included.
  const auto off = apply_table_budget(sets({{2, 3}, {1}, {2, 3}}), var, 0, 2, {});
  EXPECT_EQ(off.kept, sets({{2, 3}, {1}, {2, 3}}));
  EXPECT_FALSE(off.report.engaged);
}

TEST(TableBudget, CascadeAndTotalOrderOfNaN) {
  // A kept dense [1,2,3,5] leaves with the dropped factored [1,2,3].
  const auto done = apply_table_budget(sets({{1, 2, 3}, {2, 3, 4}, {1, 2, 3, 5}}), {}, 2, 3,
                                       BoxRanking{{fs({1, 2, 3, 5}), 0.9}, {fs({2, 3, 4}), 0.5}});
  // The two slots go to [1, 2, 3, 5] and [2, 3, 4], the two with gains. Dropping [1, 2, 3] then
  // takes [1, 2, 3, 5] along, and the freed slot is not handed back to [1, 2, 3], so one table
  // remains under a budget of two.
  EXPECT_EQ(done.kept, sets({{2, 3, 4}}));
  EXPECT_EQ(done.report.dropped, sets({{1, 2, 3}}));
  EXPECT_EQ(done.report.cascade_dropped, sets({{1, 2, 3, 5}}));
  EXPECT_EQ(done.report.tables_after, 1u);
  // A positive NaN gain sorts above every number, a negative NaN below.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Ordinary less-than is false for a comparison with NaN on either side, which breaks the
  // ordering a sort relies on. A total order that reads the sign of the NaN ranks these as [2, 3],
  // [1, 2], [3, 4], so the single slot has one definite winner.
  const auto ranked = apply_table_budget(sets({{1, 2}, {2, 3}, {3, 4}}), {}, 1, 2,
                                         BoxRanking{{fs({1, 2}), 1.0}, {fs({2, 3}), nan}, {fs({3, 4}), -nan}});
  EXPECT_EQ(ranked.kept, sets({{2, 3}}));
  EXPECT_EQ(ranked.report.dropped, sets({{1, 2}, {3, 4}}));
}

TEST(RowSplit, HeldOutRowsAreAFixedHashOfTheIndex) {
  std::vector<std::uint64_t> held;
  for (std::uint64_t i = 0; i < 64; ++i)
    if (is_heldout_row(i)) held.push_back(i);
  // The exact indices are pinned because a row's side of the split depends on its index alone. Any
  // change to the hash moves rows between fitting and judging, and with them the rebalance
  // results.
  EXPECT_EQ(held, (std::vector<std::uint64_t>{0, 5, 13, 18, 26, 34, 39, 47, 52, 60}));
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < 1'000'000; ++i) count += is_heldout_row(i);
  // The share of held-out rows should be near 19 / 128, about 0.148. The first 64 rows alone hold
  // 10, or 0.156, so the check needs the long run to come within 0.001.
  EXPECT_NEAR(static_cast<double>(count) / 1e6, 19.0 / 128.0, 1e-3);
}

TEST(RefitSupports, SingleAxisMainsAndPairsOnly) {
  // Axis numbers and raw feature numbers part ways here: feature 1 owns axes 1 and 2, which moves
  // feature 2 to axis 3 and feature 3 to axis 4.
  std::vector<AxisProvenance> prov{{0, AxisKind::numeric()},
                                   {1, AxisKind::categorical_ts(TsEncodingId{0})},
                                   {1, AxisKind::categorical_ts(TsEncodingId{1})},
                                   {2, AxisKind::numeric()},
                                   {3, AxisKind::numeric()}};
  const RefitSupports r = refit_supports(prov, sets({{3, 0}, {}, {0, 1}, {0, 2, 3}, {2}, {5}, {0, 3}}));
  // Results are axis lists in ascending order, one per eligible entry, repeats included: both [3,
  // 0] and [0, 3] become axes {0, 4}, and [2] becomes {3}. The empty support stays as an empty
  // list.
  EXPECT_EQ(r.refit, (std::vector<std::vector<std::uint32_t>>{{0, 4}, {}, {3}, {0, 4}}));
  // [0, 1] is excluded because feature 1 has two axes, and [5] because no axis belongs to it. The
  // triple [0, 2, 3] is in neither list, since its order alone rules it out and exclusion is
  // reported for mains and pairs.
  EXPECT_EQ(r.excluded, sets({{0, 1}, {5}}));
}

using Fitted = test::PoissonFit;
using test::poisson;
using test::poisson_fit;

// Shared starting point for the application tests, which then change one field at a time. Budgets
// are not part of it, and rebalance keeps its default unless a test sets it.
KeepsetInputs inputs(const Fitted& f, bool reanchor) {
  KeepsetInputs in;
  in.y = f.data.yp;
  in.w = f.w;
  in.measure = RefMeasure::product_marginals(1.0f);
  in.reanchor = reanchor;
  // An empty span differs from no span: it says the bins of the fit are known and no axis needs
  // replacing. ScoreFitRows below shows that a missing span is refused once an axis is
  // categorical.
  in.fit_bins = std::span<const FitCategoricalBins>{};
  return in;
}

std::vector<float> tree_raw(const Fitted& f) {
  std::vector<float> out(f.data.design.n_rows, 0.0f);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot be
  // used in a function that returns one.
  EXPECT_TRUE(score_trees_prevalidated(f.model, f.data.design, std::nullopt, out).has_value());
  return out;
}

TEST(ApplyKeepset, FullKeepReproducesTheTreesAndReanchorMatchesTotals) {
  const Fitted& f = poisson_fit();
  // Four raw features give at most four main effects, so more than four distinct non-empty
  // supports means that interactions are covered too.
  ASSERT_GT(f.supports.size(), 4u);
  const TableModel plain = apply_keepset(f.model, f.data.design, poisson(), f.supports, inputs(f, false)).value();
  const std::vector<float> trees = tree_raw(f);
  const std::vector<float> tables = plain.predict_raw(f.data.design, std::nullopt).value();
  // The tolerance is absolute near zero and relative for large scores: 1e-4 at a raw score of 0,
  // and 4e-4 at a score of 3.
  for (std::size_t i = 0; i < trees.size(); ++i) ASSERT_NEAR(tables[i], trees[i], 1e-4 * (1 + std::abs(trees[i])));

  // Main effects only, re-anchored: one constant shift off the plain model, and
  // the weighted predicted total equals the observed one.
  std::vector<FeatureSet> mains;
  for (const FeatureSet& u : f.supports)
    if (u.size() == 1) mains.push_back(u);
  const TableModel bare = apply_keepset(f.model, f.data.design, poisson(), mains, inputs(f, false)).value();
  const TableModel anchored = apply_keepset(f.model, f.data.design, poisson(), mains, inputs(f, true)).value();
  // Re-anchoring may touch the intercept and nothing else, hence exact equality of the tables.
  // Under the log link, adding log(observed / predicted) to f0 scales every prediction by that
  // same ratio: totals of 100 observed and 80 predicted give a shift of log(1.25).
  EXPECT_EQ(anchored.bank.tables, bare.bank.tables);
  EXPECT_NE(anchored.bank.f0, bare.bank.f0);
  const std::vector<float> mu = anchored.predict(f.data.design, std::nullopt).value();
  // Sums run in double, so that rounding over 3000 f32 rows stays far below the 1e-5 tolerance.
  double observed = 0, predicted = 0;
  for (std::size_t i = 0; i < mu.size(); ++i) {
    observed += double(f.data.yp[i]) * f.w[i];
    predicted += double(mu[i]) * f.w[i];
  }
  EXPECT_NEAR(predicted / observed, 1.0, 1e-5);
}

TEST(ApplyKeepset, KeepListEdgesAndRowChecks) {
  const Fitted& f = poisson_fit();
  // Empty keep: the intercept alone, re-anchored to log(observed / total weight).
  const TableModel empty = apply_keepset(f.model, f.data.design, poisson(), {}, inputs(f, true)).value();
  EXPECT_TRUE(empty.bank.tables.empty());
  EXPECT_TRUE(empty.bank.factored.empty());
  // Unsorted entries match nothing; repeats retain once.
  const std::vector<FeatureSet> one{f.supports.back()};
  const TableModel single = apply_keepset(f.model, f.data.design, poisson(), one, inputs(f, false)).value();
  // [1, 0] holds valid ids, so the id check lets it through, yet it is not the sorted form the
  // bank uses and retains nothing. The whole bank must then equal the one from a single entry.
  std::vector<FeatureSet> twice{one[0], one[0], fs({1, 0})};
  const TableModel doubled = apply_keepset(f.model, f.data.design, poisson(), twice, inputs(f, false)).value();
  EXPECT_EQ(doubled.bank, single.bank);

  // Each length check starts again from fresh inputs, so that one argument is wrong at a time and
  // the message can only come from that one.
  KeepsetInputs in = inputs(f, true);
  const std::vector<float> short_y(f.data.yp.begin(), f.data.yp.end() - 1);
  in.y = short_y;
  EXPECT_EQ(to_string(apply_keepset(f.model, f.data.design, poisson(), one, in).error()),
            "shape mismatch: keep-set y len 2999 != n_rows 3000");
  in = inputs(f, true);
  std::vector<float> long_w = f.w;
  long_w.push_back(1.0f);
  in.w = long_w;
  EXPECT_EQ(to_string(apply_keepset(f.model, f.data.design, poisson(), one, in).error()),
            "shape mismatch: keep-set weight len 3001 != n_rows 3000");
  in = inputs(f, true);
  in.offset = std::span<const float>(short_y);
  EXPECT_EQ(to_string(apply_keepset(f.model, f.data.design, poisson(), one, in).error()),
            "shape mismatch: keep-set exposure len 2999 != n_rows 3000");
}

// A support on a feature the model lacks would retain nothing silently; the
// ids are checked after the lengths and before the row values.
TEST(ApplyKeepset, RefusesIdsBeyondTheRawFeatures) {
  const Fitted& f = poisson_fit();
  struct Case {
    std::vector<FeatureSet> keep;
    std::string text;
  };
  const std::string head = "invalid input: keep-set support ";
  // The ids 0 to 3 are valid for four raw features, so [1, 3] reaches the upper limit and [4] is
  // the first beyond it. The message quotes the whole support and then the offending id, and the
  // largest 32-bit id must print unsigned.
  const std::vector<Case> cases{
      {{fs({0}), fs({1, 3})}, "ok"},
      {{fs({4})}, head + "[4] names raw feature 4, but the model has 4 raw features"},
      {{fs({0}), fs({2, 7})}, head + "[2, 7] names raw feature 7, but the model has 4 raw features"},
      {{fs({0xFFFFFFFFu})}, head + "[4294967295] names raw feature 4294967295, but the model has 4 raw features"},
  };
  for (const Case& c : cases) {
    // The check is asked directly and then through the whole application, which must pass its text
    // on unchanged.
    EXPECT_EQ(c.text, check_keep_ids(c.keep, 4) ? std::string("ok") : to_string(check_keep_ids(c.keep, 4).error()));
    const auto r = apply_keepset(f.model, f.data.design, poisson(), c.keep, inputs(f, true));
    EXPECT_EQ(r ? std::string("ok") : to_string(r.error()), c.text);
  }
  // Two faults at once reveal the order of the checks. A short y together with a bad id reports
  // the length; a negative y[11] together with the same bad id reports the id; only with valid ids
  // does the value of y[11] come up.
  KeepsetInputs in = inputs(f, true);
  const std::vector<float> short_y(f.data.yp.begin(), f.data.yp.end() - 1);
  in.y = short_y;
  EXPECT_EQ(to_string(apply_keepset(f.model, f.data.design, poisson(), cases[1].keep, in).error()),
            "shape mismatch: keep-set y len 2999 != n_rows 3000");
  std::vector<float> bad_y = f.data.yp;
  bad_y[11] = -1.0f;
  in.y = bad_y;
  EXPECT_EQ(to_string(apply_keepset(f.model, f.data.design, poisson(), cases[1].keep, in).error()), cases[1].text);
  EXPECT_EQ(to_string(apply_keepset(f.model, f.data.design, poisson(), cases[0].keep, in).error()),
            "invalid input: poisson: y[11] must be >= 0, got -1");
}

TEST(ApplyKeepset, IdentityLinkIsNotReanchored) {
  const test::Data& d = test::data1000();
  BoostConfig c;
  c.n_trees = 10;
  const Model m = fit_ensemble(c, d.design, d.y, test::inputs_for(SingleOutputLoss::SquaredError), {}).value().model;
  const std::vector<float> w(d.y.size(), 1.0f);
  KeepsetInputs in;
  in.y = d.y;
  in.w = w;
  in.measure = RefMeasure::product_marginals(1.0f);
  const auto& se = test::objective(SingleOutputLoss::SquaredError);
  in.reanchor = true;
  const TableModel a = apply_keepset(m, d.design, se, {}, in).value();
  in.reanchor = false;
  const TableModel b = apply_keepset(m, d.design, se, {}, in).value();
  // With an empty keep-set the intercept is all that remains, so any shift would show directly in
  // f0. Exact equality proves that the flag has no effect under this loss.
  EXPECT_EQ(a.bank.f0, b.bank.f0);
}

TEST(ApplyKeepset, BudgetsRecountAndMatchTheUnbudgetedModel) {
  const Fitted& f = poisson_fit();
  const KeepsetResult off =
      apply_keepset_budgeted(f.model, f.data.design, poisson(), f.supports, inputs(f, true), KeepsetBudgets{}).value();
  // Default budgets and no rebalance must reduce this entry to plain apply_keepset, down to the
  // last bit of the bank.
  EXPECT_FALSE(off.boxes.engaged);
  EXPECT_FALSE(off.tables.engaged);
  EXPECT_FALSE(off.rebalance.has_value());
  const TableModel plain = apply_keepset(f.model, f.data.design, poisson(), f.supports, inputs(f, true)).value();
  EXPECT_EQ(off.model.bank, plain.bank);

  // A table budget of 1 over pairs and triples (min arity 2): the box report
  // describes the list that survived both budgets.
  KeepsetBudgets tight;
  tight.max_tables = 1;
  tight.min_arity = 2;
  const KeepsetResult thin =
      apply_keepset_budgeted(f.model, f.data.design, poisson(), f.supports, inputs(f, true), tight).value();
  EXPECT_TRUE(thin.tables.engaged);
  EXPECT_EQ(thin.tables.tables_after, 1u);
  // Boxes are recounted from the finished bank. No box budget is set, yet its report must still
  // follow the table budget: figures taken before that budget ran would include effects that are
  // no longer there.
  std::uint64_t boxes = 0;
  for (const FactoredEffect& e : thin.model.bank.factored) boxes += e.boxes.size();
  EXPECT_EQ(thin.boxes.boxes_after, boxes);
  EXPECT_EQ(thin.boxes.effects_after, thin.model.bank.factored.size());
  EXPECT_LE(thin.model.bank.tables.size() + thin.model.bank.factored.size(), plain.bank.tables.size());
}

TEST(ApplyKeepset, SameModelAtEveryPoolWidth) {
  const Fitted& f = poisson_fit();
  KeepsetInputs in = inputs(f, true);
  in.rebalance = true;
  std::optional<KeepsetResult> first;
  // Width 1 gives the reference and width 4 must equal it exactly. A floating-point sum changes
  // with the order of its additions, so no result may depend on how the rows were shared among
  // threads.
  for (const std::size_t width : {1u, 4u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    KeepsetResult r = parallel::install(**pool, [&] {
      return apply_keepset_budgeted(f.model, f.data.design, poisson(), f.supports, in, KeepsetBudgets{});
    }).value();
    ASSERT_TRUE(r.rebalance.has_value());
    if (!first) {
      first = std::move(r);
      continue;
    }
    EXPECT_EQ(r.model.bank, first->model.bank);
    EXPECT_EQ(r.rebalance, first->rebalance);
  }
}

TEST(Rebalance, ReportsRefitsAndDeclinesOnlyWhenHeldOutDevianceRises) {
  const Fitted& f = poisson_fit();
  KeepsetInputs in = inputs(f, true);
  in.rebalance = true;
  std::vector<FeatureSet> mains;
  for (const FeatureSet& u : f.supports)
    if (u.size() == 1) mains.push_back(u);
  const KeepsetResult r =
      apply_keepset_budgeted(f.model, f.data.design, poisson(), mains, in, KeepsetBudgets{}).value();
  const RebalanceReport& rep = *r.rebalance;
  EXPECT_EQ(rep.supports, mains.size());
  EXPECT_TRUE(rep.excluded.empty());
  EXPECT_GT(rep.holdout_rows, 0u);
  ASSERT_TRUE(rep.holdout_deviance_before && rep.holdout_deviance_after);
  // A tie counts as adopted, since the refit is declined only when the held-out deviance strictly
  // rises: 2.0 before and 2.0 after still adopts. The multiclass rebalance has the opposite rule
  // and needs a strict improvement.
  EXPECT_EQ(rep.adopted, !(*rep.holdout_deviance_after > *rep.holdout_deviance_before));
  // No partial steps exist here: the correction goes in whole or not at all.
  EXPECT_EQ(rep.step, rep.adopted ? 1.0 : 0.0);

  // Only high orders kept: nothing to refit, the bank is the retained one.
  std::vector<FeatureSet> high;
  for (const FeatureSet& u : f.supports)
    if (u.size() >= 3) high.push_back(u);
  KeepsetInputs plain_in = inputs(f, true);
  const KeepsetResult none = apply_keepset_budgeted(f.model, f.data.design, poisson(), high, in, {}).value();
  const TableModel plain = apply_keepset(f.model, f.data.design, poisson(), high, plain_in).value();
  // The report is present because a rebalance was requested, but it stays at its defaults because
  // no main effect or pair was there to refit.
  EXPECT_EQ(*none.rebalance, RebalanceReport{});
  EXPECT_EQ(none.model.bank, plain.bank);
}

TEST(ScoreFitRows, RecordedBinsReplaceColumns) {
  const test::Data& d = test::data1000();
  Model m;
  m.provenance = d.design.provenance;
  // No bins recorded, numeric axes: the design as given.
  EXPECT_FALSE(score_fit_rows(m, d.design, std::nullopt).value().has_value());
  // Relabelling axis 1 as categorical is enough to need the training-time bins: a missing span is
  // now an error, while an empty one still means the design can be used as given.
  m.provenance[1].kind = AxisKind::categorical_ts(TsEncodingId{0});
  EXPECT_EQ(to_string(score_fit_rows(m, d.design, std::nullopt).error()),
            "invalid input: scoring the fit rows needs their training-time categorical bins, which only a fresh fit "
            "carries (a loaded model has none)");
  EXPECT_FALSE(score_fit_rows(m, d.design, std::span<const FitCategoricalBins>{}).value().has_value());
  std::vector<FitCategoricalBins> bins{{1, std::vector<std::uint8_t>(1000, 3)}};
  // The outer result carries errors and the inner optional tells whether a replacement was needed.
  // Here it holds a copy of the design in which only axis 1 has the recorded bins.
  const BinnedMatrix copy = *score_fit_rows(m, d.design, bins).value();
  EXPECT_EQ(copy.columns[1], bins[0].bins);
  EXPECT_EQ(copy.columns[0], d.design.columns[0]);
  bins[0].bins.pop_back();
  EXPECT_EQ(to_string(score_fit_rows(m, d.design, bins).error()),
            "shape mismatch: the fit rows' training-time bins cover 999 rows but the design has 1000: score the fit "
            "design itself");
  bins = {{7, std::vector<std::uint8_t>(1000, 0)}};
  EXPECT_EQ(to_string(score_fit_rows(m, d.design, bins).error()),
            "internal bug: training-time bins name axis 7, outside the design");
}

TEST(Reanchor, BankShiftsAndRowMass) {
  const Fitted& f = poisson_fit();
  TableBank bank = explain_model(f.model, f.data.design, RefMeasure::product_marginals(1.0f), OverflowPolicy{}, false,
                                 std::nullopt)
                       .value();
  // Retaining nothing strips the tables and factored effects but keeps the intercept, the grids
  // and the weights, so the bank can still be re-anchored and scored.
  const TableBank empty = retain_supports(bank, {});
  EXPECT_EQ(empty.f0, bank.f0);
  EXPECT_EQ(empty.merged_grids, bank.merged_grids);
  EXPECT_EQ(empty.w, bank.w);
  EXPECT_TRUE(empty.tables.empty() && empty.factored.empty());
  EXPECT_TRUE(retain_supports(bank, sets({{2, 1}, {9}})).tables.empty());

  // All-zero y under the log link: no shift, f0 as it was.
  const std::vector<float> zeros(f.w.size(), 0.0f);
  // Re-anchoring edits the bank in place, so each case works on a copy and the stripped bank stays
  // as the reference. An observed total of zero has no finite logarithm, which is why f0 must stay
  // put in the first case.
  TableBank copy = empty;
  ASSERT_TRUE(reanchor_bank_log(copy, {}, f.data.design, zeros, f.w, std::nullopt, poisson()).has_value());
  EXPECT_EQ(copy.f0, empty.f0);
  ASSERT_TRUE(reanchor_bank_log(copy, {}, f.data.design, f.data.yp, f.w, std::nullopt, poisson()).has_value());
  EXPECT_NE(copy.f0, empty.f0);
  // Logit: y of 0/1 rows, the shift makes the mean probability match.
  std::vector<float> y01(f.w.size());
  for (std::size_t i = 0; i < y01.size(); ++i) y01[i] = f.data.yp[i] > 1 ? 1.0f : 0.0f;
  TableBank logit = empty;
  ASSERT_TRUE(reanchor_bank_link(logit, {}, f.data.design, y01, f.w, std::nullopt).has_value());
  double p = 0, o = 0;
  for (std::size_t i = 0; i < y01.size(); ++i) {
    // Without tables every row gets the same probability, so the right intercept is the logit of
    // the weighted mean of y: a mean of 0.25 would need log(0.25 / 0.75), about -1.10.
    p += inverse_link_logit(round_to_f32(logit.f0)) * f.w[i];
    o += y01[i] * f.w[i];
  }
  EXPECT_NEAR(p / o, 1.0, 1e-4);

  const std::vector<float> w{1.0f, 2.0f, 3.0f};
  const std::vector<float> off{0.0f, std::log(2.0f)};
  EXPECT_FALSE(exposure_measure_weights(RefMeasure::product_marginals(1.0f), w, off).has_value());
  EXPECT_EQ(*exposure_measure_weights(RefMeasure::exposure_marginals(0.001f), w, std::nullopt), w);
  // Each weight is multiplied by the exponential of its offset, giving 1 and about 4. The expected
  // value repeats the f32 calls because exp(log(2)) need not round to exactly 2. The result is as
  // long as the two offsets, not the three weights.
  EXPECT_EQ(*exposure_measure_weights(RefMeasure::exposure_marginals(0.001f), w, off),
            (std::vector<float>{1.0f, 2.0f * std::exp(std::log(2.0f))}));
}

}  // namespace
}  // namespace vostrel
