// The multiclass held-out walk: the candidate union over the class banks, the
// fold layout, the fold state and its evaluation, and whole walks on a real
// softmax fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "parallel/parallel.hpp"
#include "prune/keep_budget.hpp"
#include "prune/multiclass_banks.hpp"
#include "prune/multiclass_prune.hpp"
#include "support/multiclass_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::bank_supports;
using test::fs;
using test::kProduct;
using test::multiclass_fixture;

// Equal sets give false, because the size test rejects them before an id is compared. Past that
// test each id of the smaller set is searched for from the start, so neither set has to be sorted.
bool strictly_contains(const FeatureSet& big, const FeatureSet& small) {
  if (big.size() <= small.size()) return false;
  for (const FeatureId id : small)
    if (std::find(big.begin(), big.end(), id) == big.end()) return false;
  return true;
}

// Every third design row, then the rest of the first 60 again: repeats count.
std::vector<std::uint64_t> selection(std::size_t n) {
  std::vector<std::uint64_t> rows;
  for (std::size_t i = 0; i < n; i += 3) rows.push_back(i);
  // Adds rows 0, 4, up to 56, so the multiples of 12 below 60 (0, 12, 24, 36 and 48) are in the
  // list twice. The bound does not look at n, so the design needs at least 57 rows. With 400 rows
  // the list has 134 + 15 = 149 entries.
  for (std::size_t i = 0; i < 60; i += 4) rows.push_back(i);
  return rows;
}

// Both penalties start at zero and the callers vary only the standard-error rule and whether main
// effects may go. The box cost case sets its own lambda_boxes on top.
PruneParams params(double se_rule, bool prune_mains) {
  PruneParams p;
  p.se_rule = se_rule;
  p.lambda_boxes = 0.0;
  p.lambda_tables = 0.0;
  p.table_min_arity = 3;
  p.prune_main_effects = prune_mains;
  return p;
}

// Fields other than the support and the variance keep their defaults, which is enough for a test
// that compares only supports, box counts and variances.
EffectTable dense(FeatureSet u, double variance) {
  EffectTable t;
  t.u = std::move(u);
  t.variance = variance;
  return t;
}

// The boxes are default-constructed, since only their number is compared.
FactoredEffect factored(FeatureSet u, std::size_t boxes, double variance) {
  FactoredEffect e;
  e.u = std::move(u);
  e.boxes.resize(boxes);
  e.variance = variance;
  return e;
}

TEST(MulticlassWalk, CandidatesAreTheSupportUnionInSupportOrder) {
  // Banks list their tables out of support order; [1, 2] lives in class 1 only.
  std::vector<TableBank> banks(3);
  banks[0].tables = {dense(fs({2}), 0.5), dense(fs({0}), 1.0)};
  banks[0].factored = {factored(fs({0, 1, 2}), 3, 0.25)};
  banks[1].tables = {dense(fs({1, 2}), 2.0), dense(fs({0}), 0.125)};
  banks[1].factored = {factored(fs({0, 1, 2}), 3, 0.5)};
  banks[2].tables = {dense(fs({0, 1}), 4.0)};
  const std::vector<WalkCandidate> got = multiclass_candidates(banks);
  // Box counts and variances are summed over the classes: [0] gets 1.0 + 0.125 = 1.125, and [0, 1,
  // 2] gets 3 + 3 = 6 boxes and 0.25 + 0.5 = 0.75. Dense tables count no boxes. The order is
  // lexicographic, so [0, 1, 2] comes before [1, 2]. These sums are exact in binary, which allows
  // exact comparison.
  const std::vector<WalkCandidate> want{{fs({0}), 0, 1.125},       {fs({0, 1}), 0, 4.0},
                                        {fs({0, 1, 2}), 6, 0.75}, {fs({1, 2}), 0, 2.0},
                                        {fs({2}), 0, 0.5}};
  // Stops the test on a wrong count, as the loop below would otherwise index past the shorter
  // list.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t j = 0; j < want.size(); ++j) {
    EXPECT_EQ(got[j].u, want[j].u) << j;
    EXPECT_EQ(got[j].boxes, want[j].boxes) << j;
    EXPECT_EQ(got[j].variance, want[j].variance) << j;
  }
}

TEST(MulticlassWalk, SelectionRowsAreDealtInListOrder) {
  struct Case {
    std::vector<std::uint64_t> rows;
    std::uint64_t n_folds;
    std::vector<std::vector<std::uint64_t>> folds;
  };
  // The entry at position i goes to fold i mod n_folds, so 7, 3, 9, 3 in two folds gives 7, 9 and
  // 3, 3 with the repeat kept. Zero folds means one fold with everything, and ten folds over three
  // rows shrink to three, so no fold is empty.
  const std::vector<Case> cases{
      {{7, 3, 9, 3}, 2, {{7, 9}, {3, 3}}},
      {{7, 3, 9, 3}, 0, {{7, 3, 9, 3}}},
      {{7, 3, 9, 3}, 1, {{7, 3, 9, 3}}},
      {{7, 3, 9}, 10, {{7}, {3}, {9}}},
      {{1, 2, 3, 4, 5}, 3, {{1, 4}, {2, 5}, {3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(deal_selection_rows(c.rows, c.n_folds), c.folds);
}

TEST(MulticlassWalk, FoldStateHoldsEachClassColumnAndDropsTouchOnlyItsClasses) {
  const auto& f = multiclass_fixture();
  const MultiClassModel& mc = f.fit.model;
  const std::vector<TableBank> banks = multiclass_class_banks(mc, f.design, kProduct, std::nullopt).value();
  const std::vector<WalkCandidate> cands = multiclass_candidates(banks);
  std::vector<MulticlassFold> folds;
  // Labels and weights start empty; multiclass_fold_scores fills them from the fold's rows, which
  // the checks on fold 1 below confirm.
  for (auto& rows : deal_selection_rows(selection(f.design.n_rows), 3)) folds.push_back({rows, {}, {}});
  MulticlassFoldScores s = multiclass_fold_scores(mc, banks, f.design, f.labels, f.weights, cands, folds).value();
  ASSERT_EQ(s.current.size(), 3u);
  // Fold 1 begins with the second entry of the selection, design row 3, so this would fail if
  // labels were copied by position instead of by row number.
  EXPECT_EQ(folds[1].labels[0], f.labels[folds[1].rows[0]]);
  EXPECT_EQ(folds[1].weights[0], f.weights[folds[1].rows[0]]);

  // The fold scores are the class banks' scores at the fold rows.
  for (std::size_t c = 0; c < 3; ++c) {
    std::vector<double> all(f.design.n_rows, 0.0);
    // The whole design is scored with the class's own encoders. The result is indexed by design
    // row, while s.current is indexed by position within the fold, hence the lookup through
    // rows[i].
    ASSERT_TRUE(score_bank_into(banks[c], mc.classes[c].schema.cat_encoders.encoders, f.design, all).has_value());
    for (std::size_t i = 0; i < folds[2].rows.size(); ++i)
      EXPECT_NEAR(s.current[2][c][i], all[folds[2].rows[i]], 1e-12) << c << " " << i;
  }
  // A support some class lacks has no column there, and dropping it leaves that class alone.
  std::optional<std::size_t> partial;
  std::size_t lacking = 0;
  // Only the outer loop stops at the first hit, so lacking ends as the last class without that
  // support. The column checks below expect exactly one such class, so a change of fixture has to
  // keep that true.
  for (std::size_t j = 0; j < cands.size() && !partial; ++j)
    for (std::size_t c = 0; c < 3; ++c)
      if (bank_supports(banks[c]).count(cands[j].u) == 0) {
        partial = j;
        lacking = c;
      }
  ASSERT_TRUE(partial.has_value()) << "the fixture has a support some class lacks";
  const std::size_t j = *partial;
  // Sums the factored effects only. A dense table's variance also counts in a candidate, so these
  // checks rely on the chosen support being held in factored form wherever a class has it.
  double boxes = 0.0, variance = 0.0;
  for (std::size_t c = 0; c < 3; ++c)
    for (const FactoredEffect& e : banks[c].factored)
      if (e.u == cands[j].u) {
        boxes += static_cast<double>(e.boxes.size());
        variance += e.variance;
      }
  EXPECT_EQ(cands[j].boxes, boxes);
  EXPECT_EQ(cands[j].variance, variance);
  // A copy is needed because subtract_candidate_contributions changes s in place.
  const MulticlassFoldScores before = s;
  // The trial scores have to be taken while s still includes candidate j. The real removal
  // follows, and its deviances must equal the trial's bit for bit, so the walk can rank drops by
  // trial without drift.
  const DropScores drop = multiclass_drop_scores(folds, s, j).value();
  subtract_candidate_contributions(s, j);
  const std::vector<double> after = multiclass_fold_deviances(folds, s).value();
  EXPECT_EQ(after, drop.per_fold);
  for (std::size_t fo = 0; fo < 3; ++fo)
    for (std::size_t c = 0; c < 3; ++c) {
      // Columns are laid out by candidate and then by class: candidate 4 of class 1 is at 4 * 3 +
      // 1 = 13.
      const std::vector<double>& col = s.contributions[fo][j * 3 + c];
      EXPECT_EQ(col.empty(), c == lacking);
      if (c == lacking) {
        // Exact equality, because a class without the column must not be touched at all.
        EXPECT_EQ(s.current[fo][c], before.current[fo][c]);
      } else {
        for (std::size_t i = 0; i < col.size(); ++i)
          EXPECT_EQ(s.current[fo][c][i], before.current[fo][c][i] - col[i]);
      }
    }
}

TEST(MulticlassWalk, WalksOneKeepSetForEveryClass) {
  const auto& f = multiclass_fixture();
  const MultiClassModel& mc = f.fit.model;
  const std::vector<TableBank> full = multiclass_class_banks(mc, f.design, kProduct, std::nullopt).value();
  // The set removes supports shared between classes and sorts the rest, which is the order the
  // report's table scores must follow.
  std::set<FeatureSet> all;
  for (const TableBank& b : full)
    for (const FeatureSet& u : bank_supports(b)) all.insert(u);
  const std::vector<FeatureSet> union_list(all.begin(), all.end());
  // Boxes are counted per class, so a support factored in two classes adds both box counts. The
  // first path step must report this total.
  std::uint32_t boxes = 0;
  for (const TableBank& b : full)
    for (const FactoredEffect& e : b.factored) boxes += static_cast<std::uint32_t>(e.boxes.size());

  struct Case {
    std::string name;
    std::uint64_t n_folds;
    PruneParams p;
  };
  PruneParams boxed = params(0.0, false);
  boxed.lambda_boxes = 0.01;  // the factored effects' 47 boxes cost more than they gain
  const std::vector<Case> cases{{"five folds", 5, params(0.0, false)},
                                {"box cost", 5, boxed},
                                {"one fold", 0, params(1.0, false)},
                                {"mains prunable", 4, params(1.0, true)}};
  for (const Case& c : cases) {
    const MultiClassPruned r = prune_multiclass_to_tables(mc, f.design, f.labels, f.weights, kProduct,
                                                          selection(f.design.n_rows), c.n_folds, c.p)
                                   .value();
    const PruneReport& rep = r.report;
    std::vector<FeatureSet> scored;
    for (const TableScore& s : rep.table_scores) scored.push_back(s.u);
    EXPECT_EQ(scored, union_list) << c.name;
    ASSERT_FALSE(rep.path.empty());
    // Step 0 is the full model before a drop. It has no dropped support to read, which is why the
    // ordering loops below start at 1.
    EXPECT_EQ(rep.path[0].n_tables, union_list.size());
    EXPECT_EQ(rep.path[0].n_boxes, boxes);
    EXPECT_TRUE(std::is_sorted(rep.kept.begin(), rep.kept.end())) << c.name;

    // Every superset goes before its subsets.
    for (std::size_t a = 1; a < rep.path.size(); ++a)
      for (std::size_t b = a + 1; b < rep.path.size(); ++b)
        EXPECT_FALSE(strictly_contains(*rep.path[b].dropped, *rep.path[a].dropped)) << c.name;

    const std::set<FeatureSet> kept(rep.kept.begin(), rep.kept.end());
    for (const TableScore& s : rep.table_scores) {
      EXPECT_EQ(s.selected, kept.count(s.u) == 1);
      // Main effects are sticky unless the parameters let them go: with pruning of mains off, [0]
      // is sticky and [0, 1] is not.
      EXPECT_EQ(s.sticky, !c.p.prune_main_effects && s.u.size() == 1);
      if (s.sticky) {
        EXPECT_TRUE(s.selected) << c.name;
      }
      // Zero folds puts the whole selection in one fold, and a single fold has no spread to
      // estimate an error from, so the gains' errors here and the path's below must be exactly
      // zero.
      if (c.n_folds == 0) {
        EXPECT_EQ(s.se_gain, 0.0);
      }
    }
    if (c.n_folds == 0) {
      for (const PrunePathStep& st : rep.path) EXPECT_EQ(st.se, 0.0);
    }
    // The pick is the shared rule's.
    const auto best = best_path_step(rep.path, c.p).value();
    // The limit is the best step's cost plus se_rule times its standard error; with se_rule 0 it
    // is the best cost itself. Each step after 0 drops one support, so the chosen index is also
    // the number of drops, and 0 keeps the full model.
    const std::size_t chosen =
        within_threshold_step(rep.path, c.p, c.p.se_rule * rep.path[best.index].se + best.cost).value_or(0);
    EXPECT_EQ(rep.dropped.size(), chosen) << c.name;
    // Guards the box cost case against passing with nothing pruned.
    if (c.p.lambda_boxes > 0.0) {
      EXPECT_FALSE(rep.dropped.empty());
    }
    // Positive when the pruned model has the lower held-out deviance.
    EXPECT_EQ(rep.delta_vs_full, rep.path[0].mean_deviance - rep.path[chosen].mean_deviance);

    // Each class keeps what it had of the keep-set, with its full bank's intercept.
    ASSERT_EQ(r.model.classes.size(), 3u);
    EXPECT_EQ(r.model.class_labels, mc.class_labels);
    for (std::size_t k = 0; k < 3; ++k) {
      const TableBank& b = r.model.classes[k].bank;
      EXPECT_EQ(b.f0, full[k].f0);
      // A kept support is expected only in classes that already had it; the walk must not add an
      // empty table to the others.
      std::set<FeatureSet> expected;
      for (const FeatureSet& u : bank_supports(full[k]))
        if (kept.count(u) != 0) expected.insert(u);
      EXPECT_EQ(bank_supports(b), expected) << c.name << " class " << k;
    }
  }
}

TEST(MulticlassWalk, Refusals) {
  const auto& f = multiclass_fixture();
  const MultiClassModel& mc = f.fit.model;
  const std::vector<std::uint64_t> sel = selection(f.design.n_rows);
  const PruneParams p = params(1.0, false);
  const std::vector<std::uint32_t> short_labels(f.labels.begin(), f.labels.end() - 1);
  std::vector<float> zero_w = f.weights;
  for (const std::size_t r : {1, 3, 5}) zero_w[r] = 0.0f;  // fold 1 of rows 0..5 in 2 folds
  std::vector<std::uint32_t> bad_label = f.labels;
  // The fixture has classes 0 to 2, so 3 is the first invalid label. It sits on a selected row so
  // that the walk is sure to meet it.
  bad_label[sel[0]] = 3;
  struct Case {
    std::string name;
    std::vector<std::uint64_t> sel;
    std::uint64_t n_folds;
    std::vector<std::uint32_t> labels;
    std::vector<float> w;
    std::string message;
  };
  // Each case breaks one input and leaves the others valid, so the message shows which check
  // refused. Row 400 is the first index past the 400 design rows, and the valid row 3 stands
  // before it.
  const std::vector<Case> cases{
      {"no selection", {}, 2, f.labels, f.weights,
       "invalid input: prune_multiclass_to_tables requires a non-empty held-out selection set"},
      {"short labels", sel, 2, short_labels, f.weights,
       "shape mismatch: prune_multiclass_to_tables: labels 399 / w 400 != serve rows 400"},
      {"row beyond the design", {3, 400}, 2, f.labels, f.weights,
       "invalid input: selection row 400 out of labels range"},
      {"weightless fold", {0, 1, 2, 3, 4, 5}, 2, f.labels, zero_w,
       "invalid input: multiclass deviance: non-positive total weight over eval rows"},
      {"label at K", sel, 2, bad_label, f.weights,
       "invalid input: prune_multiclass_to_tables: label[" + std::to_string(sel[0]) + "] = 3 >= n_classes 3"},
  };
  for (const Case& c : cases) {
    const auto r = prune_multiclass_to_tables(mc, f.design, c.labels, c.w, kProduct, c.sel, c.n_folds, p);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(to_string(r.error()), c.message) << c.name;
  }
}

// Searching backwards from position 0 can match only at the start of the line, so this keeps lines
// with the prefix and ignores other output on stderr.
std::vector<std::string> walk_lines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("[mc-walk] ", 0) == 0) out.push_back(line);
  return out;
}

TEST(MulticlassWalk, ProfileLinesOnlyWhenAsked) {
  const auto& f = multiclass_fixture();
  const std::vector<std::uint64_t> sel = selection(f.design.n_rows);
  const char* old = std::getenv("VOSTREL_PROFILE");
  // The value is copied into a string because the pointer from getenv may no longer hold after
  // setenv or unsetenv.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const bool on : {true, false}) {
    if (on)
      setenv("VOSTREL_PROFILE", "", 1);
    else
      unsetenv("VOSTREL_PROFILE");
    testing::internal::CaptureStderr();
    const auto r =
        prune_multiclass_to_tables(f.fit.model, f.design, f.labels, f.weights, kProduct, sel, 2, params(1.0, false));
    // Ends the capture before the assertion, so a failed walk does not leave stderr redirected.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value());
    const std::vector<std::string> lines = walk_lines(err);
    if (!on) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 5u) << err;
    const char* stages[] = {"banks", "fold_contribs", "initial_scores", "walk", "retain"};
    for (std::size_t i = 0; i < 5; ++i) {
      // The trailing space makes the stage name match as a whole word.
      const std::string head = std::string("[mc-walk] ") + stages[i] + " ";
      EXPECT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
      EXPECT_EQ(lines[i].back(), 's');
      // In "[mc-walk] walk 0.12s", 20 characters long, the first dot is at index 16, which is 20 -
      // 4.
      EXPECT_EQ(lines[i].find('.'), lines[i].size() - 4) << lines[i];  // two decimals
    }
  }
  // The last pass leaves the variable unset, so it has to be put back only if it was set before.
  if (saved) setenv("VOSTREL_PROFILE", saved->c_str(), 1);
}

TEST(MulticlassWalk, SameResultAtEveryPoolWidth) {
  const auto& f = multiclass_fixture();
  const std::vector<std::uint64_t> sel = selection(f.design.n_rows);
  const RefMeasure exposure = RefMeasure::exposure_marginals(0.001f);
  std::optional<MultiClassPruned> first;
  // Width 1 runs first and gives the reference. Reports and banks are compared exactly, so a sum
  // whose order depends on the number of threads would fail here.
  for (const std::size_t width : {1u, 3u, 8u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    MultiClassPruned r = parallel::install(**pool, [&] {
      return prune_multiclass_to_tables(f.fit.model, f.design, f.labels, f.weights, exposure, sel, 3,
                                        params(0.5, true));
    }).value();
    if (!first) {
      first = std::move(r);
      continue;
    }
    EXPECT_EQ(r.report, first->report) << width;
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(r.model.classes[k].bank, first->model.classes[k].bank) << width;
  }
}

}  // namespace
}  // namespace vostrel
