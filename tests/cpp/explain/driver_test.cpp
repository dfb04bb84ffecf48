// The decomposition driver on fitted models: exact, gated, identical at every
// pool width, and its input checks with their texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "explain/bank_scoring.hpp"
#include "explain/driver.hpp"
#include "explain/driver_fixture.hpp"
#include "explain/explain_fixtures.hpp"
#include "explain/gates.hpp"
#include "explain/phases_fixture.hpp"
#include "scoring/predict.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::expect_error;

// The fit runs once, on first use, and the tests in this file share it. It is const, so a test
// that needs a damaged model or matrix edits a copy.
const test::Interacting& f1() {
  static const test::Interacting f = test::interacting(2000, 5, 60, 4, 4, 8, 1);
  return f;
}

OverflowPolicy factored() { return test::policy_of(OverflowPolicy::Mode::Factored); }

// One reference measure to test, with with_mass saying whether the fixture's row masses are passed
// along. The name becomes part of the test name, so it must be unique and made of characters gtest
// accepts there.
struct MeasureCase {
  const char* name;
  RefMeasure measure;
  bool with_mass;
};

class GatedOnFittedModel : public ::testing::TestWithParam<MeasureCase> {};

// Gated, every gate passes; the bank scores every serve row as the trees do
// (float32 rounding of the tree scores plus the gate tolerance), holds
// factored effects and is closed downwards.
TEST_P(GatedOnFittedModel, PassesEveryGateAndScoresLikeTheTrees) {
  const test::Interacting& f = f1();
  const MeasureCase& c = GetParam();
  // The span only views the fixture's masses, which live as long as the static fixture. Cases
  // without masses pass nullopt, not an empty span.
  const std::optional<std::span<const float>> mass =
      c.with_mass ? std::optional<std::span<const float>>(f.mass) : std::nullopt;
  // With gating on, a failed gate comes back as an error, so the assertion below is what checks
  // the gates.
  auto bank = explain_model(f.model, f.data.design, c.measure, factored(), true, mass);
  ASSERT_TRUE(bank) << to_string(bank.error());
  // Guards against an empty test: without a factored effect, the checks on effects below would
  // pass without looking at anything.
  EXPECT_FALSE(bank->factored.empty());
  EXPECT_TRUE(test::bank_closed_downwards(*bank));
  for (const FactoredEffect& e : bank->factored) EXPECT_GT(e.variance, 0.0);

  const BinnedMatrix& x = f.data.design;
  std::vector<double> scores(x.n_rows);
  ASSERT_TRUE(score_bank_into(*bank, {}, x, scores));
  std::vector<float> trees(x.n_rows);
  ASSERT_TRUE(score_trees_prevalidated(f.model, x, std::nullopt, trees));
  const double tol = gate_tolerance(f.model);
  for (std::size_t r = 0; r < x.n_rows; ++r) {
    const double t = trees[r];
    // The first term scales with the score, as float32 rounding does: four steps of 2^-23, so
    // about 9.5e-7 for a tree score of 2. The gate tolerance keeps the bound above zero for scores
    // near 0. A NaN score fails the comparison.
    EXPECT_LE(std::fabs(scores[r] - t), std::fabs(t) * 0x1p-23 * 4.0 + tol) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Measures, GatedOnFittedModel,
                         ::testing::Values(MeasureCase{"product", RefMeasure::product_marginals(1.0f), false},
                                           MeasureCase{"uniform", RefMeasure::uniform(), false},
                                           MeasureCase{"exposure", RefMeasure::exposure_marginals(0.001f), true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The width 1 bank is the baseline for widths 2 and 4. Any sum whose order depended on how work is
// split between threads could change low bits and break the equality.
TEST(Driver, BanksAreIdenticalAtEveryWidth) {
  const test::Interacting& f = f1();
  auto build = [&] {
    return explain_model(f.model, f.data.design, RefMeasure::product_marginals(1.0f), factored(), true, f.mass);
  };
  const auto one = test::at_width(1, build);
  ASSERT_TRUE(one) << to_string(one.error());
  for (const std::size_t w : {2u, 4u}) {
    const auto other = test::at_width(w, build);
    ASSERT_TRUE(other) << to_string(other.error());
    EXPECT_TRUE(*one == *other) << "width " << w;  // operator== on doubles: bit equality except NaN
  }
}

TEST(Driver, TableSupportsAreTheBanksSupportsInOrder) {
  const test::Interacting& f = f1();
  // Must be given the same model, matrix, measure and policy as the explain_model call below,
  // since the two results are compared support by support.
  auto supports = model_table_supports(f.model, f.data.design, RefMeasure::product_marginals(1.0f), factored());
  ASSERT_TRUE(supports) << to_string(supports.error());
  auto bank = explain_model(f.model, f.data.design, RefMeasure::product_marginals(1.0f), factored(), false,
                            std::nullopt);
  ASSERT_TRUE(bank);
  // The set sorts the supports and drops duplicates, so the vector built from it also fixes the
  // order in which model_table_supports must list them.
  std::set<FeatureSet> expected;
  for (const EffectTable& t : bank->tables) expected.insert(t.u);
  for (const FactoredEffect& e : bank->factored) expected.insert(e.u);
  EXPECT_EQ(*supports, std::vector<FeatureSet>(expected.begin(), expected.end()));
  // The comparison above cannot see a support that the bank holds twice, for instance as a table
  // and as an effect, because the set merges them. Then the sum here would exceed the list's size.
  EXPECT_EQ(supports->size(), bank->tables.size() + bank->factored.size());
}

// Trees of orders 1 and 2 only: no factored effect under any policy.
TEST(Driver, LowOrderModelsHaveNoFactoredEffects) {
  // Depth stays at 4 while the order is capped at 2, so it is the order limit, not shallow trees,
  // that keeps supports to two features.
  static const test::Interacting f = test::interacting(1500, 4, 30, 4, 2, 8, 3);
  // Error mode must succeed too: with these supports the bank has to fit its tables without any
  // overflow handling.
  for (const auto mode : {OverflowPolicy::Mode::Factored, OverflowPolicy::Mode::Error,
                          OverflowPolicy::Mode::SparseFallback}) {
    auto bank = explain_model(f.model, f.data.design, RefMeasure::product_marginals(1.0f), test::policy_of(mode),
                              true, std::nullopt);
    ASSERT_TRUE(bank) << to_string(bank.error());
    EXPECT_TRUE(bank->factored.empty());
    for (const EffectTable& t : bank->tables) EXPECT_LE(t.u.size(), 2u);
  }
}

TEST(Driver, ApproximateModelFailsFirstWithItsReason) {
  // A copy, because the shared fixture must stay exact for the other tests.
  Model m = f1().model;
  m.mode.exact = false;
  m.mode.reason = "histogram sketch was approximate";
  // Default-built, so it has no columns, grids or provenance. Together with the joint measure
  // below, which is refused as well, it shows that the exactness check comes before both.
  BinnedMatrix broken;  // a serve matrix that would fail every check
  for (const bool gated : {true, false})
    expect_error(explain_model(m, broken, RefMeasure::joint(), factored(), gated, std::nullopt).error(),
                 ErrorKind::ExactnessFirewall, "histogram sketch was approximate");
  expect_error(model_table_supports(m, broken, RefMeasure::uniform(), factored()).error(),
               ErrorKind::ExactnessFirewall, "histogram sketch was approximate");
}

// Each case damages one thing in an otherwise valid matrix, so the expected text tells which check
// answered. The counts follow from the fixture: 5 features less one gives 4, and 2000 rows less
// one gives 1999.
TEST(Driver, ServeMatrixChecksInOrder) {
  const test::Interacting& f = f1();
  const BinnedMatrix& good = f.data.design;
  struct Case {
    const char* what;
    void (*edit)(BinnedMatrix&);
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"columns", [](BinnedMatrix& x) { x.columns.pop_back(); }, ErrorKind::ShapeMismatch,
       "serve matrix has 4 columns, model has 5 features"},
      {"grids", [](BinnedMatrix& x) { x.grids.pop_back(); }, ErrorKind::ShapeMismatch,
       "serve matrix has 4 grids, model has 5 features"},
      {"provenance", [](BinnedMatrix& x) { x.provenance.pop_back(); }, ErrorKind::ShapeMismatch,
       "serve matrix has 4 provenance entries, model has 5 features"},
      {"one border", [](BinnedMatrix& x) { x.grids[2].borders[1] += 1e-3f; }, ErrorKind::ShapeMismatch,
       "serve matrix grids do not match model grids"},
      {"NaN border", [](BinnedMatrix& x) { x.grids[0].borders[0] = std::numeric_limits<float>::quiet_NaN(); },
       ErrorKind::ShapeMismatch, "serve matrix grids do not match model grids"},
      {"provenance entry", [](BinnedMatrix& x) { x.provenance[1].raw = 7; }, ErrorKind::ShapeMismatch,
       "serve matrix provenance does not match model provenance"},
      {"column length", [](BinnedMatrix& x) { x.columns[3].pop_back(); }, ErrorKind::ShapeMismatch,
       "serve column 3 len 1999 != n_rows 2000"},
      {"bin code", [](BinnedMatrix& x) { x.columns[1][17] = 200; }, ErrorKind::InvalidInput,
       "serve column 1 row 17 bin 200 outside model grid n_bins 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps the edits from piling up; otherwise the missing column of
    // the first case would hide all later ones.
    BinnedMatrix x = good;
    c.edit(x);
    // The serve checks come before the measure's own check.
    expect_error(explain_model(f.model, x, RefMeasure::joint(), factored(), true, std::nullopt).error(), c.kind,
                 c.message);
  }
  // A serve matrix binned on another model's grids.
  static const test::Interacting other = test::interacting(2000, 5, 10, 4, 4, 8, 9);
  // The other fixture has the same 2000 rows and 5 features but a different seed, so the count
  // checks pass and only the border comparison can refuse it.
  expect_error(explain_model(f.model, other.data.design, RefMeasure::uniform(), factored(), false, std::nullopt)
                   .error(),
               ErrorKind::ShapeMismatch, "serve matrix grids do not match model grids");
}

TEST(Driver, RowMassChecks) {
  const test::Interacting& f = f1();
  const BinnedMatrix& x = f.data.design;
  // Takes the masses by value, so the span made from the parameter stays valid for the whole call
  // and the caller can go on editing its own vector.
  auto run = [&](std::vector<float> mass) {
    return explain_model(f.model, x, RefMeasure::uniform(), factored(), false, std::span<const float>(mass));
  };
  // One mass short of the row count. The values are all valid, so only the length can be refused.
  expect_error(run(std::vector<float>(1999, 1.0f)).error(), ErrorKind::ShapeMismatch,
               "explain mass len 1999 != n_rows 2000");
  std::vector<float> m(2000, 1.0f);
  m[3] = std::numeric_limits<float>::quiet_NaN();
  expect_error(run(m).error(), ErrorKind::InvalidInput, "explain mass row 3 must be finite and >= 0, got NaN");
  m[3] = -1.0f;
  expect_error(run(m).error(), ErrorKind::InvalidInput, "explain mass row 3 must be finite and >= 0, got -1");
  // Negative zero compares equal to zero and so meets the >= 0 rule, unlike the -1 before it. Zero
  // masses are accepted as long as other rows carry weight, here 1998 of them.
  m[3] = -0.0f;
  m[4] = 0.0f;
  EXPECT_TRUE(run(m));
}

// The Joint measure is refused when the weights are built: after the serve
// checks and the accumulation, whose errors come first.
TEST(Driver, JointIsRefusedAtTheWeights) {
  const test::Interacting& f = f1();
  // Everything but the measure is valid here and gating is off, so the refusal comes from the
  // measure itself.
  expect_error(explain_model(f.model, f.data.design, RefMeasure::joint(), factored(), false, std::nullopt).error(),
               ErrorKind::InvalidConfig,
               "Joint reference measure is a v1.5 fork; v1 supports ProductMarginals/ExposureMarginals/Uniform");
  // Now two things are wrong: the joint measure and a budget of 4 cells, which Error mode turns
  // into a failure. Getting the budget error shows that accumulation runs before the weights are
  // built.
  OverflowPolicy tiny = test::policy_of(OverflowPolicy::Mode::Error);
  tiny.max_table_cells = 4;
  EXPECT_EQ(explain_model(f.model, f.data.design, RefMeasure::joint(), tiny, false, std::nullopt).error().kind,
            ErrorKind::TableBudgetExceeded);
}

}  // namespace
}  // namespace vostrel
