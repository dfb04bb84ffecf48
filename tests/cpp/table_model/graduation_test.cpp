// Graduation of tables models: payloads, writing smoothed values back, the
// unit deviances and the no-harm guard of evaluate_graduation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "explain/phases_fixture.hpp"
#include "support/table_fixtures.hpp"
#include "table_model/graduation.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Returns "ok" for a success, so a table of expected messages also catches input that was wrongly
// accepted.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

BinnedMatrix all_rows(const TableModel& m) { return test::fixture_rows(m); }

// Goes through to_dense, so the values come out as one flat list in cell order, the form that an
// update takes.
std::vector<double> values_of(const EffectTable& t) { return t.values.to_dense().value(); }

// A log-link Poisson model over the fixture bank with targets near its predictions.
struct Case {
  // The base for the evaluation tests: 60 rows, one for each combination of the numeric bins.
  TableModel model;
  BinnedMatrix x;
  std::vector<float> y;
  std::vector<float> weight;
};

Case log_case(const test::TableFixtureOptions& opt = {}) {
  Case c;
  c.model = test::fixture_table_model(opt);
  // Link and objective are set before predict runs, so mu below is on the response scale and
  // positive, as Poisson targets need.
  c.model.link = Link::Log;
  c.model.schema.objective = ObjectiveTag{Link::Log, Loss::Poisson, std::nullopt};
  c.x = all_rows(c.model);
  const std::vector<float> mu = c.model.predict(c.x, std::nullopt).value();
  for (std::size_t i = 0; i < mu.size(); ++i) {
    // Every third target lies 25% above its prediction and the others 12.5% below, so the model is
    // close but not perfect. Weights cycle through 1, 2, 3 and 4.
    c.y.push_back(mu[i] * (i % 3 == 0 ? 1.25f : 0.875f));
    c.weight.push_back(1.0f + static_cast<float>(i % 4));
  }
  return c;
}

// Leaves exposure, eval rows, alpha and the re-anchor flag at their defaults. The re-anchor test
// relies on that flag being on by default.
GraduationRequest request_of(const Case& c, std::vector<GraduationUpdate> updates) {
  GraduationRequest r;
  r.y = c.y;
  r.weight = c.weight;
  r.updates = std::move(updates);
  return r;
}

// The design is passed as a callback, so evaluate_graduation decides whether and when to bind it;
// a test below checks that it is not called when there is nothing to do.
Result<GraduationOutcome> run(const Case& c, GraduationRequest r) {
  return evaluate_graduation(c.model, std::move(r), [&]() -> Result<BinnedMatrix> { return c.x; });
}

// The tolerance is relative to the first model's prediction, which suits the positive predictions
// of a log link.
void expect_close_predictions(const TableModel& a, const TableModel& b, const BinnedMatrix& x, double rel) {
  const std::vector<float> pa = a.predict(x, std::nullopt).value();
  const std::vector<float> pb = b.predict(x, std::nullopt).value();
  ASSERT_EQ(pa.size(), pb.size());
  for (std::size_t i = 0; i < pa.size(); ++i) EXPECT_NEAR(pa[i], pb[i], rel * std::fabs(pa[i])) << i;
}

TEST(GraduationPayloads, TakesSmallDenseTablesUnderTheirBankIndex) {
  // With these options the bank holds six tables: {0}, {0, 1}, {1}, {1, 2}, {2} and the joint {3},
  // at indices 0 to 5.
  TableModel m = test::fixture_table_model({.sparse = true, .joint = true});
  auto all = graduation_table_payloads(m, kGraduationDefaultMaxCells);
  ASSERT_TRUE(all) << error_of(all);
  // Table 3 ({1, 2}) is sparse and passed over.
  std::vector<std::uint64_t> idx;
  for (const GraduationPayload& p : *all) {
    idx.push_back(p.index);
    const EffectTable& t = m.bank.tables[p.index];
    std::uint64_t cells = 1;
    for (auto e : p.shape) cells *= e;
    EXPECT_EQ(p.values.size(), cells);
    EXPECT_EQ(p.support.size(), cells);
    EXPECT_EQ(p.values, values_of(t));
    EXPECT_EQ(p.categorical.size(), t.axes.size());
  }
  // An index is the table's place in the bank, not in the payload list. Updates name tables by the
  // same index, so renumbering after a skip would write values to the wrong table.
  EXPECT_EQ(idx, (std::vector<std::uint64_t>{0, 1, 2, 4, 5}));
  EXPECT_EQ(all->back().categorical, std::vector<bool>{true});
  EXPECT_EQ(all->front().categorical, std::vector<bool>{false});
  EXPECT_TRUE(graduation_table_payloads(m, 0).value().empty());
  // 4 x 3 = 12 cells: out at 11, in at 12, the later indices unchanged.
  std::vector<std::uint64_t> at11;
  // The tables that stay have 4, 3, 5 and 4 cells.
  const std::vector<GraduationPayload> small = graduation_table_payloads(m, 11).value();
  for (const GraduationPayload& p : small) at11.push_back(p.index);
  EXPECT_EQ(at11, (std::vector<std::uint64_t>{0, 2, 4, 5}));

  TableModel bad = m;
  // Table 2 has three cells, so a support of two cells cannot match it.
  bad.bank.tables[2].support = test::fixture_dense({2});
  EXPECT_EQ(error_of(graduation_table_payloads(bad, 2500)),
            "shape mismatch: graduation table 2 support shape differs from values");
  TableModel orphan = m;
  // Table 0 lies on raw 0 and passes; table 1, over raws 0 and 1, is the first to need the erased
  // entry.
  orphan.provenance.erase(orphan.provenance.begin() + 1);
  EXPECT_EQ(error_of(graduation_table_payloads(orphan, 2500)), "internal bug: graduation table 1 axis raw 1 has no provenance");
}

TEST(ApplyGraduationTables, EmptyUpdatesKeepTheBankAsGiven) {
  const TableModel m = test::fixture_table_model({.factored = true});
  TableBank other = m.bank;
  // Gives the passed bank an f0 unlike the model's own, so the comparison shows which bank was
  // returned and that it was not rebuilt.
  other.f0 = 7.0;
  auto got = apply_graduation_tables(m, other, {});
  ASSERT_TRUE(got) << error_of(got);
  EXPECT_EQ(got->bank, other);
}

TEST(ApplyGraduationTables, CurrentValuesRepurifyWithoutChangingPredictions) {
  for (const bool banded : {false, true}) {
    // Banding and the factored effect are tried one at a time, because a bank with both is
    // refused, as the end of RefusesBadUpdates shows.
    const TableModel m = test::fixture_table_model({.factored = !banded, .banded = banded});
    auto got = apply_graduation_tables(m, m.bank, {{0, values_of(m.bank.tables[0])}});
    ASSERT_TRUE(got) << banded << " " << error_of(got);
    ASSERT_TRUE(got->validate()) << banded;
    // The fixture's tables are not centred: the rebuild moves their means.
    EXPECT_NE(got->bank.f0, m.bank.f0) << banded;
    // The rebuild works on the dense tables and must leave factored effects as they were.
    EXPECT_EQ(got->bank.factored, m.bank.factored) << banded;
    const BinnedMatrix x = all_rows(m);
    const std::vector<float> a = m.predict_raw(x, std::nullopt).value();
    const std::vector<float> b = got->predict_raw(x, std::nullopt).value();
    // Means moved out of the tables must reappear in f0, so row scores agree up to rounding even
    // though the banks differ.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5) << banded << " " << i;
  }
}

TEST(ApplyGraduationTables, RefusesBadUpdates) {
  const TableModel m = test::fixture_table_model({.sparse = true});
  const std::vector<double> v0 = values_of(m.bank.tables[0]);
  const std::vector<double> v2 = values_of(m.bank.tables[2]);
  // Has the right length for table 1, 4 x 3 = 12, so the NaN alone gets it refused.
  std::vector<double> nan12(12, 0.5);
  nan12[7] = kNaN;
  struct Row {
    const char* name;
    std::vector<GraduationUpdate> updates;
    std::string message;
  };
  // Each row isolates one check. In the first, the repeated update also has the wrong length,
  // which shows that duplicates are looked for before values. The bank has five tables, so index 5
  // is the first one outside it, and the sparse case passes the full 3 x 5 = 15 values.
  const std::vector<Row> rows = {
      {"twice, before the values", {{2, v2}, {0, v0}, {2, {1.0}}},
       "invalid input: graduation table 2 was updated more than once"},
      {"index = table count", {{5, v0}}, "invalid input: graduation table index 5 out of range"},
      {"sparse", {{3, std::vector<double>(15, 0.0)}}, "invalid input: graduation table 3 is sparse"},
      {"short", {{0, {1.0, 2.0}}}, "invalid input: graduation table 0 received 2 finite cells, expected 4"},
      {"one NaN", {{1, nan12}}, "invalid input: graduation table 1 received 12 finite cells, expected 12"},
  };
  for (const Row& r : rows) EXPECT_EQ(error_of(apply_graduation_tables(m, m.bank, r.updates)), r.message) << r.name;
  const TableModel banded = test::fixture_table_model({.factored = true, .banded = true});
  EXPECT_EQ(error_of(apply_graduation_tables(banded, banded.bank, {{0, values_of(banded.bank.tables[0])}})),
            "invalid input: repurify_bank needs an all-dense bank");
}

TEST(UnitDeviance, MatchesTheLossTable) {
  struct Row {
    Loss loss;
    std::optional<float> power;
    float y, mu;
    double want;
  };
  // Worked values: Poisson with y = 0 and mu = 2 gives 2 * 2 = 4; Gamma with y = 2 and mu = 1
  // gives 2 * (1 - ln 2), about 0.614; Logistic with y = 1 and mu = 0.5 gives 2 * ln 2. Tweedie
  // without a power gives 2 / (2 - 1.5) = 4, so it falls back to 1.5. A Logistic mu of 1 is held
  // just below 1 to keep the logarithm finite, and a negative expected value is raised to 1e-12
  // even for squared error.
  const std::vector<Row> rows = {
      {Loss::Poisson, std::nullopt, 0.0f, 2.0f, 4.0},
      {Loss::Poisson, std::nullopt, 2.0f, 2.0f, 0.0},
      {Loss::Gamma, std::nullopt, 2.0f, 1.0f, 0.6137056388801094},
      {Loss::Gamma, std::nullopt, 0.0f, 1.0f, 0.0},
      {Loss::Logistic, std::nullopt, 1.0f, 0.5f, 1.3862943611198906},
      {Loss::Logistic, std::nullopt, 0.0f, 1.0f, 2.0 * std::log(1.0 / (1.0 - 0.999999999999))},
      {Loss::Tweedie, std::nullopt, 1.0f, 1.0f, 0.0},
      {Loss::Tweedie, std::nullopt, 0.0f, 1.0f, 4.0},
      {Loss::Tweedie, 1.2f, 0.0f, 1.0f, 2.0 / (2.0 - static_cast<double>(1.2f))},
      {Loss::SquaredError, std::nullopt, 3.0f, 1.0f, 4.0},
      {Loss::SquaredError, std::nullopt, -5.0f, -5.0f, (-5.0 - 1e-12) * (-5.0 - 1e-12)},
      {Loss::Softmax, std::nullopt, 3.0f, 1.0f, 4.0},
  };
  for (const Row& r : rows) {
    // The added 1 keeps a usable tolerance where the wanted deviance is 0.
    EXPECT_NEAR(unit_deviance(r.loss, r.power, r.y, r.mu, 1.0f, 1.0f), r.want, 1e-7 * (1.0 + r.want))
        << static_cast<int>(r.loss) << " y=" << r.y << " mu=" << r.mu;
  }
  // Weight scales, exposure multiplies the expected value.
  EXPECT_DOUBLE_EQ(unit_deviance(Loss::Poisson, std::nullopt, 0.0f, 1.0f, 2.5f, 2.0f), 10.0);
}

TEST(WeightedDevianceSum, IsPoolIndependentAndChecksLengths) {
  const Case c = log_case();
  // An odd length cannot be split evenly over 2 or 8 threads, so the parts are uneven.
  std::vector<float> y(100003), pred(100003), w(100003);
  for (std::size_t i = 0; i < y.size(); ++i) {
    y[i] = static_cast<float>(i % 7);
    pred[i] = 0.5f + static_cast<float>(i % 11) * 0.3f;
    w[i] = 0.1f * static_cast<float>(1 + i % 5);
  }
  const double one = test::at_width(1, [&] { return weighted_deviance_sum(c.model, y, pred, w, std::nullopt); }).value();
  for (std::size_t width : {2u, 8u}) {
    // Floating-point addition depends on grouping, so exact equality holds only if the partial
    // sums are formed the same way at each pool width.
    EXPECT_EQ(test::at_width(width, [&] { return weighted_deviance_sum(c.model, y, pred, w, std::nullopt); }).value(),
              one);
  }
  std::vector<float> e(3, 1.0f);
  EXPECT_EQ(error_of(weighted_deviance_sum(c.model, y, pred, w, std::span<const float>(e))),
            "shape mismatch: graduation deviance lengths y=100003, pred=100003, weight=100003, exposure=3");
}

TEST(GraduationGuard, ToleranceAndNonFiniteDeviances) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The arguments are the deviance before, the deviance after and the tolerance. A rise from 100
  // to 100.5 passes when all rows are judged but not under the stricter tolerance for eval rows.
  EXPECT_TRUE(graduation_adopts(100.0, 100.5, kGraduationAllRowsTolerance));
  EXPECT_FALSE(graduation_adopts(100.0, 100.5, kGraduationEvalRowsTolerance));
  EXPECT_FALSE(graduation_adopts(100.0, kNaN, kGraduationAllRowsTolerance));
  EXPECT_FALSE(graduation_adopts(100.0, inf, kGraduationAllRowsTolerance));
  // A non-finite starting deviance gives nothing to compare with, so a finite candidate is
  // adopted.
  EXPECT_TRUE(graduation_adopts(kNaN, 100.5, kGraduationAllRowsTolerance));
  EXPECT_TRUE(graduation_adopts(inf, 1e300, kGraduationAllRowsTolerance));
}

TEST(GraduationBudgets, HeadroomOverTheBanksBoxes) {
  TableBank bank = test::fixture_bank({.factored = true});  // one box
  // A budget of 0 stands for the default of 4096. Otherwise the headroom is the budget less the
  // boxes already held, 11 - 1 = 10, and is capped at 4096.
  EXPECT_EQ(graduation_budgets(bank, 0).box_headroom, 4096u);
  EXPECT_EQ(graduation_budgets(bank, 11).box_headroom, 10u);
  EXPECT_EQ(graduation_budgets(bank, 1).box_headroom, 0u);
  EXPECT_EQ(graduation_budgets(bank, 100000).box_headroom, 4096u);
  EXPECT_EQ(graduation_budgets(bank, 0).max_effect_boxes, 1024u);
  EXPECT_EQ(graduation_budgets(bank, 0).mask_entries, 2000000u);
}

TEST(EvaluateGraduation, NothingToDoChecksNoInput) {
  const Case c = log_case({.factored = true});
  // Without updates or an alpha the call returns early, so neither the short weight nor the empty
  // eval rows below is refused.
  GraduationRequest r = request_of(c, {});
  std::vector<float> short_w(5, 1.0f);
  r.weight = short_w;
  r.eval_rows = std::vector<std::uint32_t>{};
  bool bound = false;
  auto got = evaluate_graduation(c.model, r, [&]() -> Result<BinnedMatrix> {
    bound = true;
    return c.x;
  });
  ASSERT_TRUE(got) << error_of(got);
  EXPECT_TRUE(got->adopted);
  // Binding the design can be skipped as well, and the flag shows that the callback was not run.
  EXPECT_FALSE(bound);
  EXPECT_EQ(got->model.bank, c.model.bank);
  EXPECT_TRUE(got->reports.empty());
}

TEST(EvaluateGraduation, RefusesBadInputsInOrder) {
  const Case c = log_case();
  const std::vector<double> v0 = values_of(c.model.bank.tables[0]);
  std::vector<float> short_w(5, 1.0f);
  std::vector<float> zero_exposure(c.y.size(), 1.0f);
  zero_exposure[9] = 0.0f;
  std::vector<float> nan_exposure(c.y.size(), 1.0f);
  nan_exposure[3] = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* name;
    GraduationRequest request;
    std::string message;
  };
  // The requests run after their blocks have closed, so the weight and exposure vectors that they
  // refer to are declared outside, where they outlive them.
  std::vector<Row> rows;
  {
    GraduationRequest r = request_of(c, {{0, v0}});
    r.eval_rows = std::vector<std::uint32_t>{};
    r.weight = short_w;  // the rows come first
    rows.push_back({"empty eval rows", r, "invalid input: graduation eval_rows must not be empty"});
  }
  {
    GraduationRequest r = request_of(c, {{0, v0}});
    // Rows 60 and 61 are both outside the range; the message names the first.
    r.eval_rows = std::vector<std::uint32_t>{3, 60, 61};
    rows.push_back({"eval row = n", r, "invalid input: graduation eval row 60 is out of range for 60 rows"});
  }
  {
    GraduationRequest r = request_of(c, {{0, v0}});
    // No exposure is given here, and the message then reports its length as that of y.
    r.weight = short_w;
    rows.push_back({"weight length", r, "shape mismatch: graduation input lengths y=60, weight=5, exposure=60"});
  }
  {
    GraduationRequest r = request_of(c, {{0, v0}});
    r.exposure = std::span<const float>(short_w);
    rows.push_back({"exposure length", r, "shape mismatch: graduation input lengths y=60, weight=60, exposure=5"});
  }
  for (const auto* e : {&zero_exposure, &nan_exposure}) {
    GraduationRequest r = request_of(c, {{0, v0}});
    r.exposure = std::span<const float>(*e);
    rows.push_back({"exposure entry", r, "invalid input: exposure entries must be finite and > 0"});
  }
  {
    // All inputs are valid here, so the error comes from building the candidate and is passed on
    // unchanged.
    GraduationRequest r = request_of(c, {{0, v0}, {0, v0}});
    rows.push_back({"candidate", r, "invalid input: graduation table 0 was updated more than once"});
  }
  for (const Row& r : rows) EXPECT_EQ(error_of(run(c, r.request)), r.message) << r.name;

  // Columns and row count shrink together, so the matrix agrees with itself and only the
  // comparison with y can fail.
  BinnedMatrix fewer = c.x;
  for (auto& col : fewer.columns) col.pop_back();
  fewer.n_rows -= 1;
  auto got = evaluate_graduation(c.model, request_of(c, {{0, v0}}), [&]() -> Result<BinnedMatrix> { return fewer; });
  EXPECT_EQ(error_of(got), "shape mismatch: graduation design has 59 rows but y has 60");
  // A zero exposure passes with nothing to do.
  GraduationRequest idle = request_of(c, {});
  idle.exposure = std::span<const float>(zero_exposure);
  EXPECT_TRUE(run(c, idle).value().adopted);
}

TEST(EvaluateGraduation, AdoptsCurrentValuesAndRejectsHarm) {
  const Case c = log_case();
  std::vector<double> v0 = values_of(c.model.bank.tables[0]);
  // Without the re-anchor (the targets here are not balanced) nothing moves.
  GraduationRequest keep = request_of(c, {{0, v0}});
  keep.reanchor = false;
  auto same = run(c, keep);
  ASSERT_TRUE(same) << error_of(same);
  EXPECT_TRUE(same->adopted);
  expect_close_predictions(c.model, same->model, c.x, 1e-5);

  std::vector<double> wild = v0;
  // Table 0 holds -0.75, -0.5, -0.25 and 0, which become 4.5, 3, 1.5 and 0: large shifts on the
  // log scale, far from the targets.
  for (double& v : wild) v *= -6.0;
  for (const bool with_rows : {false, true}) {
    GraduationRequest r = request_of(c, {{0, wild}});
    // Row 0 appears twice, which is accepted, and 59 is the last valid row.
    if (with_rows) r.eval_rows = std::vector<std::uint32_t>{0, 0, 5, 59};
    auto got = run(c, r);
    ASSERT_TRUE(got) << error_of(got);
    // A harmful candidate is not an error: the call succeeds, reports that it was not adopted and
    // returns the model with its original bank.
    EXPECT_FALSE(got->adopted) << with_rows;
    EXPECT_EQ(got->model.bank, c.model.bank) << with_rows;
  }
}

TEST(EvaluateGraduation, ReanchorsLogLinksOnly) {
  Case c = log_case();
  std::vector<double> v0 = values_of(c.model.bank.tables[0]);
  for (double& v : v0) v += 0.01;
  // Re-anchored: the weighted predicted total meets the observed total.
  auto got = run(c, request_of(c, {{0, v0}}));
  ASSERT_TRUE(got && got->adopted) << error_of(got);
  const std::vector<float> mu = got->model.predict(c.x, std::nullopt).value();
  // Here a is the weighted observed total and b the weighted predicted one. Under a log link,
  // adding ln(a / b) to f0 multiplies each prediction by a / b, so one shift can make them meet.
  double a = 0.0, b = 0.0;
  for (std::size_t i = 0; i < mu.size(); ++i) {
    a += static_cast<double>(c.weight[i]) * c.y[i];
    b += static_cast<double>(c.weight[i]) * mu[i];
  }
  EXPECT_NEAR(b / a, 1.0, 1e-6);
  // No shift without the flag, with all y zero, or under another link.
  std::vector<double> nudged = values_of(c.model.bank.tables[0]);
  // Small enough for the candidate to pass the guard without the help of a re-anchor.
  for (double& v : nudged) v += 1e-4;
  // Checks adoption before giving f0, since a rejected run would return the old bank and the
  // comparison would say nothing about the shift.
  auto f0_of = [&](const Case& cc, bool reanchor) {
    GraduationRequest r = request_of(cc, {{0, nudged}});
    r.reanchor = reanchor;
    r.eval_rows.reset();
    auto out = run(cc, r);
    EXPECT_TRUE(out && out->adopted) << error_of(out);
    return out->model.bank.f0;
  };
  // The f0 that the rebuild alone produces; an equal f0 from evaluate_graduation means that no
  // shift was added.
  const double plain = apply_graduation_tables(c.model, c.model.bank, {{0, nudged}}).value().bank.f0;
  EXPECT_EQ(f0_of(c, false), plain);
  // All y zero: A = 0, no shift; lower values keep the deviance down.
  Case zeros = c;
  for (float& y : zeros.y) y = 0.0f;
  std::vector<double> lower = values_of(c.model.bank.tables[0]);
  // With y = 0 the Poisson deviance is twice the expected value, so lower predictions reduce it
  // and the guard adopts them.
  for (double& v : lower) v -= 0.01;
  auto z = run(zeros, request_of(zeros, {{0, lower}}));
  ASSERT_TRUE(z && z->adopted) << error_of(z);
  EXPECT_EQ(z->model.bank.f0, apply_graduation_tables(c.model, c.model.bank, {{0, lower}}).value().bank.f0);
  // An identity link is never re-anchored.
  Case identity = c;
  identity.model.link = Link::Identity;
  identity.model.schema.objective = ObjectiveTag{};
  identity.model.bank.f0 += 10.0;  // positive predictions, above the floor of the expected value
  const std::vector<float> pred = identity.model.predict(identity.x, std::nullopt).value();
  // Targets lie 0.5 above and below the predictions in turn, so the nudge of 1e-4 hardly changes
  // the squared error and the candidate is adopted.
  for (std::size_t i = 0; i < pred.size(); ++i) identity.y[i] = pred[i] + (i % 2 == 0 ? 0.5f : -0.5f);
  EXPECT_EQ(f0_of(identity, true),
            apply_graduation_tables(identity.model, identity.model.bank, {{0, nudged}}).value().bank.f0);
}

TEST(EvaluateGraduation, HighOrderDiffusionReportsEitherWay) {
  const Case c = log_case({.factored = true});
  GraduationRequest r = request_of(c, {});
  // With no table updates, smoothing the factored effect is the whole of the work.
  r.alpha = 0.5;
  auto got = run(c, r);
  ASSERT_TRUE(got) << error_of(got);
  ASSERT_EQ(got->reports.size(), 1u);
  EXPECT_TRUE(got->reports[0].applied);
  // The report describes what smoothing did to the candidate. If the guard turns that down, the
  // returned bank still has its single original box.
  EXPECT_EQ(got->model.bank.factored[0].boxes.size(), got->adopted ? got->reports[0].boxes_after : 1u);
  r = request_of(c, {});
  r.alpha = 0.5;
  // This leaves a headroom of 1 - 1 = 0, so the effect is skipped with a reason in its report; the
  // call still succeeds with the bank unchanged.
  r.box_budget = 1;  // the bank holds one box already
  auto none = run(c, r);
  ASSERT_TRUE(none) << error_of(none);
  EXPECT_EQ(none->reports[0].skipped, "factored smoothing expansion budget");
  EXPECT_TRUE(none->adopted);
  EXPECT_EQ(none->model.bank, c.model.bank);
  r = request_of(c, {});
  r.alpha = 1.5;
  EXPECT_EQ(error_of(run(c, r)), "invalid input: higher-order smoothing alpha must be finite and in [0,1]");
}

TEST(EvaluateGraduation, SameOutcomeAtEveryPoolWidth) {
  const Case c = log_case({.factored = true});
  std::vector<double> v1 = values_of(c.model.bank.tables[1]);
  // Adds 0, 0.02 and 0.04 in turn, so the table changes its shape and not just its mean.
  for (std::size_t i = 0; i < v1.size(); ++i) v1[i] += 0.02 * static_cast<double>(i % 3);
  auto at = [&](std::size_t width) {
    return test::at_width(width, [&] {
      GraduationRequest r = request_of(c, {{1, v1}});
      // Combines a table update with smoothing, so both paths run at each width.
      r.alpha = 0.25;
      return run(c, r);
    });
  };
  const auto one = at(1);
  ASSERT_TRUE(one) << error_of(one);
  for (std::size_t width : {2u, 8u}) {
    const auto other = at(width);
    ASSERT_TRUE(other) << error_of(other);
    EXPECT_EQ(other->adopted, one->adopted);
    // Banks and reports are compared exactly, so the rebuild, the smoothing and the adoption
    // decision must not depend on thread timing.
    EXPECT_EQ(other->model.bank, one->model.bank);
    EXPECT_EQ(other->reports, one->reports);
  }
}

}  // namespace
}  // namespace vostrel
