// The graduation of a multiclass tables model: update grouping, the shared
// box budget, the nothing-to-do copy, the joint re-anchoring and the
// multinomial no-harm guard.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "parallel/parallel.hpp"
#include "support/table_fixtures.hpp"
#include "table_model/multiclass_graduation.hpp"
#include "table_model/multinomial_deviance.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Turns either outcome into text, so a test can check a refusal with one EXPECT_EQ. A success
// gives "ok", which matches none of the expected error texts and so shows up as a plain mismatch.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

// Three classes over the fixture bank, each with its own intercept and table
// scale, and labels that follow the rows' cells.
struct McCase {
  MultiClassTableModel model;
  BinnedMatrix x;
  // y and weight run parallel to the rows of x. Requests hold views into this case, so the case
  // must outlive them.
  std::vector<std::uint32_t> y;
  std::vector<float> weight;
};

// Builds the three classes from the same fixture options, so rows binned for class 0 fit the axes
// of the other two as well. The row count is fixed by the fixture; the length tests below rely on
// it being 60.
McCase mc_case(const test::TableFixtureOptions& opt = {}) {
  McCase c;
  for (int k = 0; k < 3; ++k) {
    TableModel m = test::fixture_table_model(opt);
    m.bank.f0 = 0.25 * k;
    for (EffectTable& t : m.bank.tables) {
      // std::get would throw on a table that is not held densely, so such tables keep their
      // fixture values. Factored effects are not scaled either and stay alike across the classes.
      if (!t.values.is_dense()) continue;
      // The factors are 1, -2 and 3 for classes 0, 1 and 2. The alternating sign makes the classes
      // disagree on a row instead of differing by size alone.
      for (double& v : std::get<Tensor::Dense>(t.values.data).values) v *= (1.0 + k) * (k % 2 == 0 ? 1.0 : -1.0);
    }
    c.model.classes.push_back(std::move(m));
    c.model.class_labels.push_back(std::string(1, static_cast<char>('a' + k)));
  }
  c.model.schema_version = kTablesSchemaVersion;
  c.x = test::fixture_rows(c.model.classes[0]);
  for (std::size_t i = 0; i < c.x.n_rows; ++i) {
    // Columns 0 and 2 decide the label: bins 2 and 3 give 5 % 3 = class 2. The tables therefore
    // have something real to fit.
    c.y.push_back(static_cast<std::uint32_t>((c.x.columns[0][i] + c.x.columns[2][i]) % 3));
    // Weights cycle through 1, 1.5, 2 and 2.5, so a step that ignored them would change the
    // totals.
    c.weight.push_back(1.0f + static_cast<float>(i % 4) * 0.5f);
  }
  return c;
}

// Leaves alpha and box_budget at their defaults; tests that need smoothing or a cap set them on
// the returned request.
MultiClassGraduationRequest request_of(const McCase& c, std::vector<ClassGraduationUpdate> updates) {
  MultiClassGraduationRequest r;
  r.y = c.y;
  r.weight = c.weight;
  r.updates = std::move(updates);
  return r;
}

// Runs the graduation; `designs` counts the calls of the design step.
Result<MultiClassGraduationOutcome> run(const McCase& c, MultiClassGraduationRequest r, int* designs = nullptr) {
  // The design step is passed as a callback, so the counter shows whether a call got as far as
  // binding rows. It captures by reference and hands back a copy of the rows.
  return apply_multiclass_graduation(c.model, std::move(r), [&]() -> Result<BinnedMatrix> {
    if (designs) ++*designs;
    return c.x;
  });
}

// Gathers the banks in class order, so two models can be compared exactly on their banks with one
// EXPECT_EQ.
std::vector<TableBank> banks_of(const MultiClassTableModel& m) {
  std::vector<TableBank> out;
  for (const TableModel& t : m.classes) out.push_back(t.bank);
  return out;
}

// Returns a copy, so a test can shift the values without touching the model.
std::vector<double> dense_values(const EffectTable& t) { return t.values.to_dense().value(); }

// The unchanged values of every dense low-order table of every class.
std::vector<ClassGraduationUpdate> identity_updates(const MultiClassTableModel& m) {
  std::vector<ClassGraduationUpdate> out;
  for (std::size_t k = 0; k < m.classes.size(); ++k) {
    const std::vector<GraduationPayload> payloads =
        graduation_table_payloads(m.classes[k], kGraduationDefaultMaxCells).value();
    // The payload index is the table's position within its own class, so it must travel together
    // with k.
    for (const GraduationPayload& p : payloads) out.push_back({k, p.index, p.values});
  }
  return out;
}

// Scores the rows under each class and weighs them against the case's own labels. Lower is better,
// which is what the guard's comparison rests on.
double deviance_of(const MultiClassTableModel& m, const McCase& c) {
  return multinomial_deviance(collect_class_scores(c.x, m.classes).value(), c.y, c.weight).value();
}

TEST(CollectClassScores, OneWidenedColumnPerClass) {
  const McCase c = mc_case();
  auto scores = collect_class_scores(c.x, c.model.classes);
  ASSERT_TRUE(scores) << error_of(scores);
  ASSERT_EQ(scores->size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const std::vector<float> raw = c.model.classes[k].predict_raw(c.x, std::nullopt).value();
    ASSERT_EQ((*scores)[k].size(), raw.size());
    // Widening a float to double loses nothing, so exact equality is the right check here.
    for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_EQ((*scores)[k][i], static_cast<double>(raw[i]));
  }
  // One column fewer than the tables expect must be refused, not scored.
  BinnedMatrix wrong = c.x;
  wrong.columns.pop_back();
  EXPECT_FALSE(collect_class_scores(wrong, c.model.classes));
}

TEST(MultiClassGraduation, RefusalsComeInTheirOrder) {
  McCase c = mc_case();
  int designs = 0;
  // The class check comes before any smoothing and before the length checks.
  MultiClassGraduationRequest r = request_of(c, {{0, 0, dense_values(c.model.classes[0].bank.tables[0])}, {3, 0, {}}});
  // Three weights for 60 rows would also be refused. Getting the class error instead proves which
  // check runs first; the valid first update does not hide the bad second one.
  r.weight = std::span(c.weight).first(3);
  EXPECT_EQ(error_of(run(c, std::move(r), &designs)), "invalid input: graduation class 3 out of range for 3 classes");

  // The class is valid now, so the length check is the first one that can fail.
  r = request_of(c, {{1, 0, dense_values(c.model.classes[1].bank.tables[0])}});
  r.weight = std::span(c.weight).first(59);
  EXPECT_EQ(error_of(run(c, std::move(r), &designs)), "shape mismatch: graduation input lengths y=60, weight=59");
  EXPECT_EQ(designs, 0);

  // A class's own table errors pass through unchanged.
  EXPECT_EQ(error_of(run(c, request_of(c, {{2, 99, {1.0}}}))), "invalid input: graduation table index 99 out of range");

  // Labels and weights shrink together to 59, so they agree with each other and only the 60-row
  // design can disagree.
  McCase shorter = c;
  shorter.y.pop_back();
  shorter.weight.pop_back();
  EXPECT_EQ(error_of(run(shorter, request_of(shorter, identity_updates(c.model)), &designs)),
            "shape mismatch: graduation design has 60 rows but y has 59");
  // The two earlier counted calls were refused before the design step, so this is the first time
  // it ran. Row counts can be compared only once the design exists.
  EXPECT_EQ(designs, 1);

  // All lengths agree here, so the run reaches the re-anchoring, which is where a label is checked
  // against the class count.
  McCase bad_label = c;
  bad_label.y[4] = 3;
  EXPECT_EQ(error_of(run(bad_label, request_of(bad_label, identity_updates(c.model)))),
            "invalid input: graduation reanchor: label 3 >= n_classes 3");
}

TEST(MultiClassGraduation, NothingToDoReturnsTheGivenModelWithoutBindingRows) {
  // The factored effects are present but stay untouched, since the request has no updates and
  // leaves alpha at its default.
  McCase c = mc_case({.factored = true});
  MultiClassGraduationRequest r = request_of(c, {});
  r.weight = std::span(c.weight).first(7);  // lengths are not looked at
  int designs = 0;
  auto got = run(c, std::move(r), &designs);
  ASSERT_TRUE(got) << error_of(got);
  EXPECT_TRUE(got->adopted);
  EXPECT_EQ(designs, 0);
  EXPECT_EQ(banks_of(got->model), banks_of(c.model));
  EXPECT_EQ(got->model.class_labels, c.model.class_labels);
  ASSERT_EQ(got->reports.size(), 3u);
  for (const auto& reports : got->reports) EXPECT_TRUE(reports.empty());
}

TEST(MultiClassGraduation, UnchangedValuesAreAdoptedAndPredictAlike) {
  const McCase c = mc_case();
  auto got = run(c, request_of(c, identity_updates(c.model)));
  ASSERT_TRUE(got) << error_of(got);
  ASSERT_TRUE(got->adopted);
  ASSERT_TRUE(got->model.validate());
  const std::vector<float> before = multiclass_tables_predict_proba(c.model, c.x).value();
  const std::vector<float> after = multiclass_tables_predict_proba(got->model, c.x).value();
  ASSERT_EQ(before.size(), after.size());
  // The re-anchoring moves the probabilities onto the observed class totals;
  // the deviance may only fall or rise within the guard.
  EXPECT_LE(deviance_of(got->model, c), 1.01 * deviance_of(c.model, c));
  // Weighted predicted class totals meet the observed ones after the shifts.
  std::vector<double> observed(3, 0.0), predicted(3, 0.0);
  // Probabilities are stored row by row, so class k of row i sits at i * 3 + k; row 2, class 1 is
  // entry 7.
  for (std::size_t i = 0; i < c.x.n_rows; ++i) {
    observed[c.y[i]] += c.weight[i];
    for (std::size_t k = 0; k < 3; ++k) predicted[k] += c.weight[i] * static_cast<double>(after[i * 3 + k]);
  }
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(predicted[k], observed[k], 1e-4 * observed[k]) << k;
}

TEST(MultiClassGraduation, OneClassUpdatedMovesTheOthersButNotTheReference) {
  const McCase c = mc_case();
  std::vector<double> v = dense_values(c.model.classes[0].bank.tables[0]);
  // A ramp changes the table's shape. A constant added to each cell would act just like a shift of
  // the intercept.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] += 0.01 * static_cast<double>(i);
  auto got = run(c, request_of(c, {{0, 0, v}}));
  ASSERT_TRUE(got) << error_of(got);
  ASSERT_TRUE(got->adopted);
  // Class 2 took no update and is the reference: its bank is as given.
  EXPECT_EQ(got->model.classes[2].bank, c.model.classes[2].bank);
  // Class 1 took no update either, yet its intercept moves, because re-anchoring fits the
  // non-reference classes to their observed totals.
  EXPECT_NE(got->model.classes[1].bank.f0, c.model.classes[1].bank.f0);
}

TEST(MultiClassGraduation, AHarmfulCandidateIsRejectedWithTheGivenContent) {
  const McCase c = mc_case();
  std::vector<ClassGraduationUpdate> updates = identity_updates(c.model);
  // Swap the sign of class 0's main effects and blow them up: far worse fit.
  for (ClassGraduationUpdate& u : updates)
    for (double& x : u.values) x *= (u.class_index == 0 ? -40.0 : 40.0);
  auto got = run(c, request_of(c, updates));
  ASSERT_TRUE(got) << error_of(got);
  // A rejection is a successful result with adopted false, not an error.
  EXPECT_FALSE(got->adopted);
  EXPECT_EQ(banks_of(got->model), banks_of(c.model));
  EXPECT_EQ(multiclass_tables_predict_raw(got->model, c.x).value(), multiclass_tables_predict_raw(c.model, c.x).value());
}

TEST(MultiClassGraduation, TheBoxBudgetIsSharedByTheClassesInClassOrder) {
  const McCase c = mc_case({.factored = true});
  // Alpha 0.5 diffuses every class's factored effect when boxes are free.
  MultiClassGraduationRequest free = request_of(c, {});
  free.alpha = 0.5;
  auto open = run(c, std::move(free));
  ASSERT_TRUE(open) << error_of(open);
  ASSERT_EQ(open->reports.size(), 3u);
  std::uint64_t gained = 0;
  for (const auto& reports : open->reports) {
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_TRUE(reports[0].applied) << reports[0].skipped.value_or("");
    // Each pass overwrites the last, leaving class 2's growth. It stands for class 0's as well,
    // because the factored effects are the same in all classes.
    gained = reports[0].boxes_after - reports[0].boxes_before;
  }
  // Without growth the two budget cases below would prove nothing.
  ASSERT_GT(gained, 0u);

  // A budget of exactly the boxes held: no class may add one.
  MultiClassGraduationRequest held = request_of(c, {});
  held.alpha = 0.5;
  held.box_budget = 3;
  auto shut = run(c, std::move(held));
  ASSERT_TRUE(shut) << error_of(shut);
  // Skipping the smoothing for lack of boxes does not count as a rejection; the unchanged model is
  // still adopted.
  EXPECT_TRUE(shut->adopted);
  EXPECT_EQ(banks_of(shut->model), banks_of(c.model));
  for (const auto& reports : shut->reports) {
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].applied);
    EXPECT_EQ(reports[0].skipped.value_or(""), "factored smoothing expansion budget");
  }

  // Room for one class's growth: class 0 takes it, the later classes find none.
  MultiClassGraduationRequest one = request_of(c, {});
  one.alpha = 0.5;
  one.box_budget = 3 + gained;
  auto first = run(c, std::move(one));
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_TRUE(first->reports[0][0].applied);
  EXPECT_FALSE(first->reports[1][0].applied);
  EXPECT_FALSE(first->reports[2][0].applied);
}

TEST(MultiClassGraduation, TheOutcomeDoesNotDependOnThePoolWidth) {
  const McCase c = mc_case({.factored = true});
  std::vector<ClassGraduationUpdate> updates = identity_updates(c.model);
  for (ClassGraduationUpdate& u : updates)
    for (std::size_t i = 0; i < u.values.size(); ++i) u.values[i] += 0.001 * static_cast<double>(i % 3);
  std::vector<MultiClassGraduationOutcome> got;
  for (const std::size_t width : {1u, 4u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool);
    // The request is moved into the run, so each width needs a fresh one.
    MultiClassGraduationRequest r = request_of(c, updates);
    r.alpha = 0.25;
    auto one = parallel::install(**pool, [&] { return run(c, std::move(r)); });
    ASSERT_TRUE(one) << error_of(one);
    got.push_back(std::move(*one));
  }
  // The comparisons are exact, with no tolerance: a sum whose order depended on the number of
  // threads could fail here in its last bits.
  EXPECT_EQ(got[0].adopted, got[1].adopted);
  EXPECT_EQ(banks_of(got[0].model), banks_of(got[1].model));
  EXPECT_EQ(got[0].reports, got[1].reports);
}

}  // namespace
}  // namespace vostrel
