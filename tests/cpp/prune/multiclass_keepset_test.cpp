// The multiclass tables forms built from a fitted softmax model: the lossless
// form, the keep-set application with its shared budgets and joint
// re-anchoring, and the damped multiclass rebalance.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cat/encoder_grid.hpp"
#include "explain/driver.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "prune/multiclass_banks.hpp"
#include "prune/multiclass_keepset.hpp"
#include "prune/multiclass_reanchor.hpp"
#include "prune/multiclass_rebalance.hpp"
#include "scoring/multiclass.hpp"
#include "support/interrupt_fixtures.hpp"
#include "support/multiclass_fixtures.hpp"
#include "table_model/multinomial_deviance.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::bank_supports;
using test::fs;
using test::kProduct;
using test::multiclass_fixture;

// Collects the supports of lo to hi features over all class banks. The set removes those that
// several classes share and returns them in ascending order, so a support that only one class uses
// is still listed, once.
std::vector<FeatureSet> supports_of_order(const MultiClassModel& m, const BinnedMatrix& x, std::size_t lo,
                                          std::size_t hi) {
  std::set<FeatureSet> all;
  const std::vector<TableBank> banks = multiclass_class_banks(m, x, kProduct, std::nullopt).value();
  for (const TableBank& b : banks)
    for (const FeatureSet& u : bank_supports(b))
      if (u.size() >= lo && u.size() <= hi) all.insert(u);
  return {all.begin(), all.end()};
}

// Per class, the weighted total of its predicted probability over the rows.
std::vector<double> predicted_totals(const MultiClassTableModel& m, const BinnedMatrix& x,
                                     std::span<const float> w) {
  // Probabilities lie row by row with k entries each, so class c of row i is at i * k + c: with
  // three classes, class 1 of row 2 is entry 7.
  const std::vector<float> proba = multiclass_tables_predict_proba(m, x).value();
  const std::size_t k = m.classes.size();
  std::vector<double> out(k, 0.0);
  for (std::size_t i = 0; i < x.n_rows; ++i)
    for (std::size_t c = 0; c < k; ++c) out[c] += static_cast<double>(proba[i * k + c]) * w[i];
  return out;
}

// The label is used directly as an index, so each must be below k. These totals are what the joint
// re-anchoring has to reproduce.
std::vector<double> observed_totals(std::span<const std::uint32_t> labels, std::span<const float> w, std::size_t k) {
  std::vector<double> out(k, 0.0);
  for (std::size_t i = 0; i < labels.size(); ++i) out[labels[i]] += w[i];
  return out;
}

TEST(MulticlassFullTables, ServesEveryClassBankWithoutLoss) {
  const auto& f = multiclass_fixture();
  const MultiClassModel& mc = f.fit.model;
  const MultiClassTableModel full = multiclass_full_tables(mc, f.design, f.weights, kProduct).value();
  ASSERT_EQ(full.classes.size(), 3u);
  EXPECT_EQ(full.class_labels, mc.class_labels);
  const std::vector<TableBank> banks = multiclass_class_banks(mc, f.design, kProduct, std::nullopt).value();
  for (std::size_t c = 0; c < 3; ++c) {
    // Exact equality, because the lossless form is expected to hold the class banks themselves and
    // not a refit or rounded copy of them.
    EXPECT_EQ(full.classes[c].bank, banks[c]) << c;
    // Guards the comparison above, which two empty banks would also pass.
    EXPECT_FALSE(banks[c].tables.empty());
  }
  const std::vector<float> trees = multiclass_predict_raw(mc, f.design).value();
  const std::vector<float> tables = multiclass_tables_predict_raw(full, f.design).value();
  ASSERT_EQ(trees.size(), tables.size());
  // Up to a raw score of 1 the bound is a flat 1e-5, beyond that it grows with the score, so a
  // score of 4 may differ by 4e-5.
  for (std::size_t i = 0; i < trees.size(); ++i)
    EXPECT_LE(std::fabs(trees[i] - tables[i]), 1e-5 * std::max(1.0f, std::fabs(trees[i]))) << i;

  // The weight values enter only as the exposure row mass.
  std::vector<float> other(f.weights.size(), 1.0f);
  // One heavy row among equal ones gives a row mass plainly different from the fixture's. The
  // product measure must ignore it, while the exposure measure must answer with a different bank.
  other[3] = 40.0f;
  const MultiClassTableModel product = multiclass_full_tables(mc, f.design, other, kProduct).value();
  for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(product.classes[c].bank, full.classes[c].bank);
  const RefMeasure exposure = RefMeasure::exposure_marginals(0.001f);
  const MultiClassTableModel a = multiclass_full_tables(mc, f.design, f.weights, exposure).value();
  const MultiClassTableModel b = multiclass_full_tables(mc, f.design, other, exposure).value();
  EXPECT_NE(a.classes[0].bank, b.classes[0].bank);
  // Under the exposure measure a class bank is what explain_model gives for that class on its own
  // with the same weights, so handling the classes together adds nothing to the tables.
  EXPECT_EQ(a.classes[0].bank,
            explain_model(mc.classes[0], f.design, exposure, OverflowPolicy{}, false, f.weights).value());

  const std::vector<float> short_w(f.weights.begin(), f.weights.end() - 1);
  EXPECT_EQ(to_string(multiclass_full_tables(mc, f.design, short_w, kProduct).error()),
            "shape mismatch: full tables: w 399 != serve rows 400");
}

TEST(MulticlassKeepset, RetainsOneKeepSetInEveryClassAndReanchorsJointly) {
  const auto& f = multiclass_fixture();
  const MultiClassModel& mc = f.fit.model;
  // Orders are taken as the union over classes, so a main effect listed here need not exist in
  // each class.
  const std::vector<FeatureSet> mains = supports_of_order(mc, f.design, 1, 1);
  const std::vector<FeatureSet> pairs = supports_of_order(mc, f.design, 2, 2);
  ASSERT_GE(mains.size(), 3u);
  ASSERT_FALSE(pairs.empty());
  const std::vector<TableBank> full = multiclass_class_banks(mc, f.design, kProduct, std::nullopt).value();
  const std::vector<double> obs = observed_totals(f.labels, f.weights, 3);

  struct Case {
    std::string name;
    std::vector<FeatureSet> keep;
  };
  // Depth 3 builds no table on all four features: that support retains nothing.
  std::vector<FeatureSet> some{mains[0], pairs[0], fs({0, 1, 2, 3})};
  const std::vector<Case> cases{{"empty", {}}, {"mains", mains}, {"some, with a support no table has", some}};
  for (const Case& c : cases) {
    // The arguments after the keep-set are the rebalance switch, the box budget, the table budget
    // and the minimum arity. False, 0 and 0 turn the first three off, which leaves retention and
    // re-anchoring alone.
    const MultiClassKeepsetResult r =
        apply_multiclass_keepset(mc, f.design, f.labels, f.weights, kProduct, c.keep, false, 0, 0, 3, {}, f.bins())
            .value();
    EXPECT_FALSE(r.rebalance.has_value()) << c.name;
    EXPECT_FALSE(r.boxes.engaged);
    EXPECT_FALSE(r.tables.engaged);
    const std::set<FeatureSet> kept(c.keep.begin(), c.keep.end());
    for (std::size_t k = 0; k < 3; ++k) {
      const TableBank& b = r.model.classes[k].bank;
      // What a class should hold is the overlap of the keep-set with its own full bank. A kept
      // support that a class never used is not added to it as an empty table.
      std::set<FeatureSet> expected;
      for (const FeatureSet& u : bank_supports(full[k]))
        if (kept.count(u) != 0) expected.insert(u);
      EXPECT_EQ(bank_supports(b), expected) << c.name << " class " << k;
    }
    // The joint re-anchoring restores every class total.
    const std::vector<double> pred = predicted_totals(r.model, f.design, f.weights);
    // The bound is relative to each class total, so a small class is held to the same precision as
    // a large one.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(pred[k], obs[k], 1e-5 * obs[k]) << c.name << " class " << k;
    if (c.keep.empty()) {
      // Intercepts alone: the f32 softmax of three numbers, exact to 1e-9.
      double z = 0.0;
      // With no tables every row shares the same three scores, so exp(f0) / z is the class
      // probability and its product with the total weight must be the observed class total.
      // Working from the double intercepts is what makes 1e-9 reachable; the totals above go
      // through f32 probabilities and get 1e-5.
      for (std::size_t k = 0; k < 3; ++k) z += std::exp(r.model.classes[k].bank.f0);
      double w = 0.0;
      for (const float v : f.weights) w += v;
      for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(std::exp(r.model.classes[k].bank.f0) / z * w, obs[k], 1e-9 * obs[k]);
      // Adding one constant to every class score leaves the softmax unchanged, so the intercepts
      // are determined only up to such a constant. Holding the last class fixed picks one
      // solution.
      EXPECT_EQ(r.model.classes[2].bank.f0, full[2].f0);  // the reference class never moves
    }
    // The convenience entry is the same application with everything off.
    const MultiClassTableModel same =
        mc_apply_keepset(mc, f.design, f.labels, f.weights, kProduct, c.keep, f.bins()).value();
    ASSERT_EQ(same.classes.size(), r.model.classes.size());
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(same.classes[k].bank, r.model.classes[k].bank);
    EXPECT_EQ(same.class_labels, r.model.class_labels);
    EXPECT_EQ(same.schema_version, r.model.schema_version);
  }
}

TEST(MulticlassKeepset, TableBudgetDecidesForAllClassesTogether) {
  const auto& f = multiclass_fixture();
  const MultiClassModel& mc = f.fit.model;
  const std::vector<FeatureSet> pairs = supports_of_order(mc, f.design, 2, 2);
  ASSERT_GE(pairs.size(), 2u);
  const std::vector<FeatureSet> keep = supports_of_order(mc, f.design, 1, 2);
  // One table is allowed among supports of two or more features, so the main effects in the
  // keep-set are outside the budget. No gains are passed, which leaves the variances to rank the
  // pairs.
  const MultiClassKeepsetResult r =
      apply_multiclass_keepset(mc, f.design, f.labels, f.weights, kProduct, keep, false, 0, 1, 2, {}, f.bins())
          .value();
  EXPECT_TRUE(r.tables.engaged);
  EXPECT_EQ(r.tables.tables_after, 1u);
  // The one surviving pair is the one of largest variance summed over the classes.
  const std::vector<TableBank> banks = multiclass_class_banks(mc, f.design, kProduct, std::nullopt).value();
  // Summing over classes gives each pair a single rank. Ranking within each class could keep
  // different pairs in different classes, and the banks would no longer share one keep-set.
  std::map<FeatureSet, double> summed;
  for (const TableBank& b : banks)
    for (const EffectTable& t : b.tables) summed[t.u] += t.variance;
  FeatureSet best = pairs[0];
  for (const FeatureSet& u : pairs)
    if (summed[u] > summed[best]) best = u;
  for (std::size_t k = 0; k < 3; ++k) {
    for (const FeatureSet& u : bank_supports(r.model.classes[k].bank))
      if (u.size() == 2) {
        // A class whose trees never used the winning pair has no pair left at all, so the loop
        // checks that no other pair survives and does not demand that this one is present.
        EXPECT_EQ(u, best) << k;
      }
  }
}

TEST(MulticlassKeepset, BoxCountsAreSummedOverClasses) {
  // Two class banks with 3 boxes each on one support: 6 against the budget.
  TableBank a, b;
  FactoredEffect e;
  e.u = fs({0, 1, 2});
  e.boxes.resize(3);
  e.variance = 0.5;
  a.factored.push_back(e);
  b.factored.push_back(e);
  const TableBank* banks[] = {&a, &b};
  const auto counts = support_box_counts(banks);
  EXPECT_EQ(counts.at(fs({0, 1, 2})), 6u);
  const std::vector<FeatureSet> keep{fs({0}), fs({0, 1, 2})};
  // The budget is tried just below and exactly at the total of 6. At 5 the effect does not fit and
  // only [0] stays; at 6 the budget is not exceeded, so it does not engage and both supports
  // remain. Counting a single bank would give 3 and let the effect through at 5.
  for (const std::uint64_t max_boxes : {5u, 6u}) {
    const auto done = apply_box_budget(keep, counts, support_factored_variances(banks), max_boxes, {});
    EXPECT_EQ(done.report.boxes_before, 6u);
    EXPECT_EQ(done.report.engaged, max_boxes < 6);
    // The effect leaves as a whole or not at all, since boxes are never trimmed from within it.
    EXPECT_EQ(done.kept.size(), max_boxes < 6 ? 1u : 2u);
  }
}

TEST(MulticlassKeepset, Refusals) {
  const auto& f = multiclass_fixture();
  const MultiClassModel& mc = f.fit.model;
  const std::vector<std::uint32_t> short_labels(f.labels.begin(), f.labels.end() - 1);
  EXPECT_EQ(to_string(mc_apply_keepset(mc, f.design, short_labels, f.weights, kProduct, {}, f.bins()).error()),
            "shape mismatch: keepset reanchor: labels 399 / w 400 != serve rows 400");
  const std::vector<float> short_w(f.weights.begin(), f.weights.end() - 1);
  EXPECT_EQ(to_string(mc_apply_keepset(mc, f.design, f.labels, short_w, kProduct, {}, f.bins()).error()),
            "shape mismatch: keepset reanchor: labels 400 / w 399 != serve rows 400");
  std::vector<std::uint32_t> bad = f.labels;
  // Valid labels for three classes are 0 to 2, so 3 is the first one out of range, and it would
  // index past the class totals.
  bad[17] = 3;
  EXPECT_EQ(to_string(mc_apply_keepset(mc, f.design, bad, f.weights, kProduct, {}, f.bins()).error()),
            "invalid input: keepset reanchor: label 3 >= n_classes 3");
  MultiClassModel one;
  one.classes = {mc.classes[0]};
  one.class_labels = {"low"};
  one.schema_version = mc.schema_version;
  // Label 0 is valid for a single class and the lengths match, so the label checks pass and the
  // refusal can only be about the number of classes.
  std::vector<std::uint32_t> zeros(f.labels.size(), 0);
  EXPECT_EQ(to_string(mc_apply_keepset(one, f.design, zeros, f.weights, kProduct, {}, f.bins()).error()),
            "invalid input: multiclass tables model must have >= 2 classes, got 1");
}

// The choice takes one held-out deviance per trial step, with entry 0 for making no correction. It
// returns the index of the first entry that is least and the least value itself.
TEST(MulticlassRebalance, StepChoiceIsStrictAndPassesOverNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<double> dev;
    std::size_t step;
    double least;
  };
  const std::vector<Case> cases{
      {"tie of 0.25 and 0.5", {3.0, 2.9, 2.8, 2.5, 2.7, 2.5, 2.6, 2.9}, 3, 2.5},
      {"nothing below step 0", {2.0, 2.0, 2.1, 2.0, 3.0, 2.5, 2.2, 2.0}, 0, 2.0},
      {"NaN passed over", {2.0, nan, 1.9, nan, 1.5, nan, 1.7, nan}, 4, 1.5},
      {"full step best", {2.0, 1.9, 1.8, 1.7, 1.6, 1.5, 1.4, 1.3}, 7, 1.3},
      {"NaN at step 0", {nan, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, 0, 1.0},
  };
  // The 2.5 at indices 3 and 5 goes to index 3, the smaller step. With NaN at entry 0 no number
  // compares below it, so the step stays 0 although the least value reported is 1.0: step and
  // least need not belong to the same entry.
  for (const Case& c : cases) {
    const RebalanceChoice got = multiclass_rebalance_choice(c.dev);
    EXPECT_EQ(got.step, c.step) << c.name;
    EXPECT_EQ(got.least, c.least) << c.name;
  }
  // Both values are exact binary fractions, so they can be compared without a tolerance.
  EXPECT_EQ(kMulticlassRebalanceSteps[3], 0.25);
  EXPECT_EQ(kMulticlassRebalanceSteps[4], 0.375);
}

TEST(MulticlassRebalance, DampedDeltaScalesValuesAndVariances) {
  TableBank bank;
  bank.f0 = 2.0;
  EffectTable dense;
  dense.u = fs({0});
  dense.values = Tensor::from_values(std::vector<std::uint64_t>{3}, {1.0, -2.0, 4.0}).value();
  dense.variance = 2.0;
  EffectTable sparse;
  sparse.u = fs({0, 1});
  sparse.values = Tensor::sparse_zeros(std::vector<std::uint64_t>{2, 2}).value();
  // The entry at row 1, column 0 is the third in row-major order, which is where the expected
  // dense values below have their 3.0.
  ASSERT_TRUE(sparse.values.set(std::vector<std::uint64_t>{1, 0}, 8.0).has_value());
  sparse.variance = 4.0;
  bank.tables = {dense, sparse};
  ASSERT_TRUE(scale_delta_bank(bank, 0.375).has_value());
  // The intercept is scaled along with the tables, 2.0 * 0.375 = 0.75, since a damped correction
  // has to shrink as a whole.
  EXPECT_EQ(bank.f0, 0.75);
  EXPECT_EQ(bank.tables[0].values.to_dense().value(), (std::vector<double>{0.375, -0.75, 1.5}));
  // A variance scales with the square of the factor, and 0.375 squared is 0.140625. The dense
  // table goes from 2.0 to 0.28125 and the sparse one from 4.0 to 0.5625.
  EXPECT_EQ(bank.tables[0].variance, 2.0 * 0.140625);
  // Scaling turns the sparse table into a dense one of the same shape, with the entries that were
  // never set written out as zeros.
  EXPECT_TRUE(bank.tables[1].values.is_dense());
  EXPECT_EQ(bank.tables[1].values.shape, (std::vector<std::uint32_t>{2, 2}));
  EXPECT_EQ(bank.tables[1].values.to_dense().value(), (std::vector<double>{0.0, 0.0, 3.0, 0.0}));
  EXPECT_EQ(bank.tables[1].variance, 4.0 * 0.140625);
}

TEST(MulticlassRebalance, RefitsKeptMainsAndPairsOnHeldOutEvidence) {
  const auto& f = multiclass_fixture();
  const MultiClassModel& mc = f.fit.model;
  std::uint64_t held = 0;
  // Recounts the held-out rows with the same index hash the split uses, so that the report can be
  // checked against an exact number.
  for (std::size_t i = 0; i < f.labels.size(); ++i) held += is_heldout_row(i) ? 1 : 0;
  const std::vector<double> obs = observed_totals(f.labels, f.weights, 3);
  // Mains and pairs together leave nothing to gain; pairs alone can take
  // back much of the dropped main effects.
  struct Case {
    std::string name;
    std::vector<FeatureSet> keep;
    bool adopted;
  };
  const std::vector<Case> cases{{"mains and pairs", supports_of_order(mc, f.design, 1, 2), false},
                                {"pairs", supports_of_order(mc, f.design, 2, 2), true}};
  for (const Case& c : cases) {
    const MultiClassKeepsetResult r =
        apply_multiclass_keepset(mc, f.design, f.labels, f.weights, kProduct, c.keep, true, 0, 0, 3, {}, f.bins())
            .value();
    ASSERT_TRUE(r.rebalance.has_value());
    const RebalanceReport& rep = *r.rebalance;
    // Supports of one and two features with a single axis per feature are all eligible, so the
    // report counts the entire keep-set and excludes none.
    EXPECT_EQ(rep.supports, c.keep.size()) << c.name;
    EXPECT_TRUE(rep.excluded.empty());
    EXPECT_EQ(rep.holdout_rows, held);
    ASSERT_TRUE(rep.holdout_deviance_before && rep.holdout_deviance_after);
    EXPECT_EQ(rep.adopted, c.adopted) << c.name;
    // Adoption needs a strictly lower held-out deviance, so a tie keeps the banks as they are.
    EXPECT_EQ(rep.adopted, *rep.holdout_deviance_after < *rep.holdout_deviance_before);
    if (!rep.adopted) {
      // When declined, the deviance after is that of making no correction, not that of the best
      // rejected trial, so the two figures are identical.
      EXPECT_EQ(*rep.holdout_deviance_after, *rep.holdout_deviance_before);
    }
    // The reported step must be exactly one of the trial steps, with 0.0 among them for the
    // declined case.
    const auto* at = std::find(std::begin(kMulticlassRebalanceSteps), std::end(kMulticlassRebalanceSteps), rep.step);
    EXPECT_NE(at, std::end(kMulticlassRebalanceSteps));
    EXPECT_EQ(rep.adopted, rep.step > 0.0);
    // Adopted or not, the final intercepts match every class total.
    const std::vector<double> pred = predicted_totals(r.model, f.design, f.weights);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(pred[k], obs[k], 1e-5 * obs[k]) << c.name << " class " << k;
    const MultiClassTableModel plain =
        mc_apply_keepset(mc, f.design, f.labels, f.weights, kProduct, c.keep, f.bins()).value();
    for (std::size_t k = 0; k < 3; ++k) {
      // Run in both directions: an adopted correction must change the bank of each class, and a
      // declined one must leave each equal, bit for bit, to the application without a rebalance.
      EXPECT_EQ(rep.adopted, plain.classes[k].bank != r.model.classes[k].bank) << c.name << " class " << k;
      // Purified pair corrections may bring main effects of their own.
      const std::set<FeatureSet> after = bank_supports(r.model.classes[k].bank);
      // Only this direction is checked, because an adopted correction may add supports but must
      // not lose one that was retained.
      for (const FeatureSet& u : bank_supports(plain.classes[k].bank)) EXPECT_EQ(after.count(u), 1u);
    }
  }
}

TEST(MulticlassRebalance, NothingEligibleLeavesTheBanks) {
  const auto& f = multiclass_fixture();
  const MultiClassModel& mc = f.fit.model;
  // With nothing but supports of three or more features kept, there is no main effect or pair to
  // refit. The rebalance still runs when asked and returns a report at its defaults, and the banks
  // are those of the plain application.
  const std::vector<FeatureSet> high = supports_of_order(mc, f.design, 3, 8);
  ASSERT_FALSE(high.empty());
  const MultiClassKeepsetResult r =
      apply_multiclass_keepset(mc, f.design, f.labels, f.weights, kProduct, high, true, 0, 0, 3, {}, f.bins())
          .value();
  ASSERT_TRUE(r.rebalance.has_value());
  EXPECT_EQ(*r.rebalance, RebalanceReport{});
  const MultiClassTableModel plain =
      mc_apply_keepset(mc, f.design, f.labels, f.weights, kProduct, high, f.bins()).value();
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(plain.classes[k].bank, r.model.classes[k].bank);
}

TEST(MulticlassRebalance, LoadedModelWithPooledCategoricalsIsRefused) {
  // A loaded model carries no training-time bins; with a categorical axis
  // (axis 3 relabelled, with an encoder of one level per bin whose grid keeps
  // the axis's bin count) its fit rows cannot be scored once a main effect is
  // eligible.
  const auto& f = multiclass_fixture();
  MultiClassModel loaded = f.fit.model;
  BinnedMatrix x = f.design;
  x.provenance[3].kind = AxisKind::categorical_ts(TsEncodingId{0});
  CatEncoder e;
  e.raw = FeatureId{3};
  e.id = TsEncodingId{0};
  // Levels start at bin 1, so bin 0 has none. Each level maps to one bin, which keeps the bin
  // count and lets the column binned for the original grid stay in range.
  for (std::uint16_t b = 1; b < x.grids[3].n_bins; ++b)
    e.levels.push_back(CatLevel{"l" + std::to_string(b), {"l" + std::to_string(b)}, static_cast<float>(b),
                                static_cast<std::uint8_t>(b), 1.0f});
  e.base = 1.0f;
  x.grids[3] = validate_cat_encoder(e).value();
  ASSERT_EQ(x.grids[3].n_bins, f.design.grids[3].n_bins);
  // Each class model has to tell the same story as the design: the axis kind in its provenance and
  // schema, the grid and the encoder. With these in agreement, the missing bins are the only thing
  // left to refuse.
  for (Model& m : loaded.classes) {
    m.provenance = x.provenance;
    m.grids[3] = x.grids[3];
    m.schema.feature_kinds[3] = x.provenance[3].kind;
    m.schema.cat_encoders.encoders = {e};
  }
  const std::vector<FeatureSet> mains = supports_of_order(f.fit.model, f.design, 1, 1);
  std::vector<TableBank> banks = multiclass_class_banks(f.fit.model, f.design, kProduct, std::nullopt).value();
  // The rebalance works on banks already reduced to the keep-set, so the direct call has to do the
  // retention that the full application does itself.
  for (TableBank& b : banks) b = retain_supports(b, mains);
  std::vector<std::vector<double>> base(3, std::vector<double>(f.design.n_rows, 0.0));
  const auto refused = rebalance_multiclass(loaded, banks, base, x, f.labels, f.weights, kProduct,
                                            std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()),
            "invalid input: scoring the fit rows needs their training-time categorical bins, which only a fresh fit "
            "carries (a loaded model has none)");
  EXPECT_EQ(to_string(apply_multiclass_keepset(loaded, x, f.labels, f.weights, kProduct, mains, true, 0, 0, 3,
                                               {}, std::nullopt)
                          .error()),
            to_string(refused.error()));
  // Without a rebalance the fit rows are not scored for a refit, so the same loaded model and
  // design are accepted with no bins.
  const auto plain = mc_apply_keepset(loaded, x, f.labels, f.weights, kProduct, mains, std::nullopt);
  // The streamed message is evaluated only when the assertion fails, so error() is not read from a
  // result that holds a value.
  EXPECT_TRUE(plain.has_value()) << to_string(plain.error());
  // With the bins of a fresh fit (none pooled here) the same call runs.
  EXPECT_TRUE(rebalance_multiclass(loaded, banks, base, x, f.labels, f.weights, kProduct, std::nullopt,
                                   f.bins())
                  .has_value());
  MultiClassModel none;
  EXPECT_EQ(to_string(rebalance_multiclass(none, {}, {}, f.design, {}, {}, kProduct, std::nullopt, std::nullopt)
                          .error()),
            "internal bug: multiclass rebalance: the model has no classes");
}

TEST(MulticlassKeepset, SameResultAtEveryPoolWidth) {
  const auto& f = multiclass_fixture();
  const MultiClassModel& mc = f.fit.model;
  const std::vector<FeatureSet> keep = supports_of_order(mc, f.design, 1, 3);
  // The exposure measure brings the row weights into the tables, which adds weighted sums over
  // rows to what must come out the same at each width.
  const RefMeasure exposure = RefMeasure::exposure_marginals(0.001f);
  std::optional<MultiClassKeepsetResult> first;
  std::optional<MultiClassTableModel> first_full;
  for (const std::size_t width : {1u, 3u, 8u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    MultiClassKeepsetResult r = parallel::install(**pool, [&] {
      // Rebalance and a budget of two tables are switched on together, so the ranking, the refit
      // and the choice of step are all compared across widths as well as the banks.
      return apply_multiclass_keepset(mc, f.design, f.labels, f.weights, exposure, keep, true, 0, 2, 2, {},
                                      f.bins());
    }).value();
    MultiClassTableModel full =
        parallel::install(**pool, [&] { return multiclass_full_tables(mc, f.design, f.weights, exposure); }).value();
    if (!first) {
      first = std::move(r);
      first_full = std::move(full);
      continue;
    }
    // Equality is exact. A near match would hide a sum whose rounding depends on the number of
    // threads, and a small difference could tip a budget or a trial step.
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(r.model.classes[k].bank, first->model.classes[k].bank) << width;
      EXPECT_EQ(full.classes[k].bank, first_full->classes[k].bank) << width;
    }
    EXPECT_EQ(r.rebalance, first->rebalance);
    EXPECT_EQ(r.tables, first->tables);
    EXPECT_EQ(r.boxes, first->boxes);
  }
}

// The passes over the rows of the joint re-anchoring (after a keep-set, at
// every trial step of the rebalance, after a graduation) and of the deviance
// that judges a graduation are steps of the long calls: on a million rows the
// re-anchoring runs seconds of passes. Each pass checks every 16,384 rows: a
// flag raised within such a stretch stops the pass at the next check with the
// interrupted error; one never raised leaves what each gives outside a call.
TEST(MulticlassRowPasses, StopWithinAStrideOfARaisedInterrupt) {
  const auto& f = multiclass_fixture();
  const std::vector<float> raw = multiclass_predict_raw(f.fit.model, f.design).value();
  const std::size_t k = 3;
  // The fixture's rows again and again: two row checks a pass and part of a third stride.
  constexpr std::size_t stride = parallel::kInterruptRows;
  // That makes 39,768 rows, with checks at rows 0, 16,384 and 32,768 and a last stretch of 7,000.
  const std::size_t n = 2 * stride + 7000;
  std::vector<std::vector<double>> columns(k, std::vector<double>(n));
  std::vector<std::uint32_t> labels(n);
  std::vector<float> weights(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = i % f.design.n_rows;
    // Turns the row-by-row scores into one column per class. The extra 0.4 on class 0 throws the
    // class totals off, so re-anchoring has a shift to find and needs a second pass, which one of
    // the cases interrupts.
    for (std::size_t c = 0; c < k; ++c) columns[c][i] = raw[r * k + c] + (c == 0 ? 0.4 : 0.0);
    labels[i] = f.labels[r];
    weights[i] = f.weights[r];
  }
  const auto shifts = [&] { return reanchor_multiclass_intercepts(columns, labels, weights, "test"); };
  const auto deviance = [&] { return multinomial_deviance(columns, labels, weights); };
  const std::vector<double> shifts_outside = shifts().value();
  ASSERT_NE(shifts_outside[0], 0.0);
  const double deviance_outside = deviance().value();
  // Brings both result types to one string, so that the shifts and the deviance can share the
  // table of cases.
  const auto text = [](const auto& r) { return r ? std::string("ok") : to_string(r.error()); };
  using test::Check;
  // Each listed check pairs its row with whether the flag was seen there. A flag raised at the
  // check of row 16,384 is not seen by that check but by the next, at 32,768. Raised at row 0 of
  // the second pass, it is seen at 16,384.
  const struct {
    const char* pass;
    std::function<bool(const test::CheckPlace&)> when;
    std::function<std::string()> run;
    std::vector<Check> checks;  // every check up to the one that stopped the pass
  } passes[] = {
      {"re-anchoring, its first pass", test::at_row(0, stride), [&] { return text(shifts()); },
       {{0, false}, {stride, false}, {2 * stride, true}}},
      {"re-anchoring, its second pass", test::at_row(1, 0), [&] { return text(shifts()); },
       {{0, false}, {stride, false}, {2 * stride, false}, {0, false}, {stride, true}}},
      {"deviance", test::at_row(0, stride), [&] { return text(deviance()); },
       {{0, false}, {stride, false}, {2 * stride, true}}},
  };
  for (const auto& p : passes) {
    const auto run = test::raising(p.when, p.run);
    EXPECT_EQ(run.result, test::interrupted_text()) << p.pass;
    // Comparing the complete list of checks proves both that none was skipped and that the work
    // stopped there, since a pass that ran on would record more.
    EXPECT_EQ(run.observer->checks(), p.checks) << p.pass;
  }
  // Being watched must not alter the arithmetic, so the results are compared exactly with those
  // computed outside a call.
  EXPECT_EQ(test::raising(test::never(), shifts).result.value(), shifts_outside);
  EXPECT_EQ(test::raising(test::never(), deviance).result.value(), deviance_outside);
}

}  // namespace
}  // namespace vostrel
