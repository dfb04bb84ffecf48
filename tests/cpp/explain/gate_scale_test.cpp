// The decomposition gates judged at the scale of the scores: fitted models of
// every target scale pass, a model whose scores stay within +-1 keeps the
// plain tolerance, and an error of a few percent of the scale fails at 1 and
// at 1e9 alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "explain/driver.hpp"
#include "explain/gate_runner.hpp"
#include "explain/gates.hpp"
#include "explain/phases_fixture.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::expect_error;

// y = s exp(0.3 x0 + 0.2 x1) + 0.1 s noise on 4 standard normals, 30
// squared-error trees of depth 3.
struct ScaledFit {
  test::Data data;
  Model model;
};

ScaledFit scaled_fit(double s, std::uint8_t max_bin, std::uint64_t seed = 5) {
  ScaledFit f;
  f.data = test::make_data(3000, 4, seed, max_bin);
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (std::size_t r = 0; r < f.data.y.size(); ++r) {
    const double eta = 0.3 * f.data.x[0][r] + 0.2 * f.data.x[1][r];
    f.data.y[r] = static_cast<float>(s * std::exp(eta) + 0.1 * s * noise(gen));
  }
  BoostConfig c;
  c.n_trees = 30;
  c.learning_rate = 0.3f;
  FitInputs in = test::inputs_for(SingleOutputLoss::SquaredError, seed);
  in.interaction.max_depth = 3;
  auto fit = fit_ensemble(c, f.data.design, f.data.y, in, {});
  EXPECT_TRUE(fit.has_value()) << (fit ? "" : to_string(fit.error()));
  if (fit) f.model = std::move(fit->model);
  return f;
}

Result<TableBank> bank_of(const Model& m, const BinnedMatrix& x, bool gated,
                          OverflowPolicy::Mode mode = OverflowPolicy::Mode::Factored) {
  return explain_model(m, x, RefMeasure::product_marginals(1.0f), test::policy_of(mode), gated, std::nullopt);
}

TEST(GateScale, FittedModelsPassAtEveryTargetScale) {
  struct Case {
    double s;
    std::uint8_t max_bin;
  };
  for (const Case c : {Case{1.0, 254}, Case{1e6, 254}, Case{2e6, 32}, Case{1e7, 254}, Case{1e10, 254},
                       Case{1e12, 254}}) {
    SCOPED_TRACE(c.s);
    const ScaledFit f = scaled_fit(c.s, c.max_bin);
    for (const bool gated : {false, true}) {
      const auto bank = bank_of(f.model, f.data.design, gated);
      EXPECT_TRUE(bank.has_value()) << to_string(bank.error());
    }
  }
}

// Every row's raw score is the ensemble at its merged cells, so the scale is
// at least the largest |score| over the rows; and no tuple's score exceeds
// |f0| plus each tree's largest |leaf x weight|. The sampled scale is at most
// the full one.
TEST(GateScale, ScoreScaleIsTheLargestScore) {
  for (const double s : {1.0, 1e9}) {
    SCOPED_TRACE(s);
    const ScaledFit f = scaled_fit(s, 254);
    const auto scale = score_scale(f.model);
    ASSERT_TRUE(scale.has_value());
    double rows = 0.0;
    for (std::size_t r = 0; r < f.data.design.n_rows; ++r) {
      std::vector<std::uint8_t> bins;
      for (const auto& col : f.data.design.columns) bins.push_back(col[r]);
      rows = std::max(rows, std::fabs(raw_score_row(f.model, bins).value() + static_cast<double>(f.model.f0)));
    }
    double bound = std::fabs(static_cast<double>(f.model.f0));
    for (const WeightedTree& t : f.model.trees) {
      double top = 0.0;
      for (const float l : t.tree.leaves) top = std::max(top, std::fabs(static_cast<double>(l) * t.weight));
      bound += top;
    }
    EXPECT_GE(*scale, std::max(1.0, rows));
    EXPECT_LE(*scale, std::max(1.0, bound));
    // The sampled scale takes a subset of the same scores.
    const auto sampled = score_scale(f.model, kScaleSample);
    ASSERT_TRUE(sampled.has_value());
    EXPECT_LE(*sampled, *scale);
    EXPECT_GE(*sampled, 1.0);
    EXPECT_GT(*scale, 0.5 * s);
  }
  // Scores within +-1: the scale is 1, so the plain tolerance applies.
  Model small = test::bare_model(2, 4, 0.25f);
  std::mt19937_64 gen(3);
  test::add_random_trees(small, 6, 2, gen);
  for (WeightedTree& t : small.trees)
    for (float& l : t.tree.leaves) l = std::clamp(l, -0.1f, 0.1f);
  EXPECT_EQ(score_scale(small).value_or(0.0), 1.0);
}

// A treeless model's raw check compares f0 alone: at f0 = 0.5 the plain
// tolerance (4 x 2^-23) holds, at f0 = 1e9 it is 1e9 times as wide.
TEST(GateScale, RawCheckOfAnInterceptAtTwoScales) {
  struct Case {
    float f0;
    double off;
    bool passes;
  };
  const double tol = 4.0 * 0x1p-23;
  for (const Case c : {Case{0.5f, 0.9 * tol, true}, Case{0.5f, 1.1 * tol, false}, Case{1e9f, 0.9e9 * tol, true},
                       Case{1e9f, 1.1e9 * tol, false}, Case{1e9f, 0.03e9, false}}) {
    SCOPED_TRACE(c.off);
    const Model m = test::bare_model(3, 4, c.f0);
    const MergedGrids grids = test::grids_of({3, 3, 3});
    const auto r = verify_raw(m, static_cast<double>(c.f0) + c.off, {}, {}, grids);
    EXPECT_EQ(r.has_value(), c.passes);
    if (!r)
      expect_error(r.error(), ErrorKind::Internal, "raw accumulation does not reconstruct the ensemble");
  }
}

using test::Gate;
using test::run_gate;

// An error of 3% of the score scale fails the gates that see it, at scale 1
// and at scale 1e9.
TEST(GateScale, InjectedErrorsFailAtEveryScale) {
  const Invariant names[] = {Invariant::Decomposability, Invariant::MassConservation, Invariant::Reconstruction,
                             Invariant::VarianceSum, Invariant::ThreeWayEqual};
  for (const double s : {1.0, 1e9}) {
    SCOPED_TRACE(s);
    const ScaledFit f = scaled_fit(s, 254);
    const TableBank bank = bank_of(f.model, f.data.design, false).value();
    const MergedGrids grids = merge_model_grids(f.model).value();
    const AxisWeights w =
        build_weights(f.data.design, grids, RefMeasure::product_marginals(1.0f), std::nullopt).value();
    const double delta = 0.03 * score_scale(f.model).value();
    ASSERT_FALSE(bank.tables.empty());
    // The heaviest cell of the first table, so that its slice mean moves most.
    const EffectTable& first = bank.tables[0];
    const std::vector<double>& w0 = w.weights[first.u[0].value];
    const std::size_t cell = static_cast<std::size_t>(std::max_element(w0.begin(), w0.end()) - w0.begin());

    struct Case {
      const char* name;
      std::function<void(TableBank&)> edit;
      std::vector<Gate> fail;  // the others pass
    };
    const std::vector<Case> cases = {
        {"intact", [](TableBank&) {}, {}},
        {"f0", [&](TableBank& b) { b.f0 += delta; }, {Gate::Mass, Gate::Reconstruction, Gate::ThreeWay}},
        {"table cell",
         [&](TableBank& b) { std::get<Tensor::Dense>(b.tables[0].values.data).values[cell] += delta; },
         {Gate::Purity, Gate::Reconstruction, Gate::ThreeWay}},
        {"stored variance", [](TableBank& b) { b.tables[0].variance *= 1.03; }, {Gate::Variance}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TableBank edited = bank;
      c.edit(edited);
      for (const Gate g : {Gate::Purity, Gate::Mass, Gate::Reconstruction, Gate::Variance, Gate::ThreeWay}) {
        SCOPED_TRACE(static_cast<int>(g));
        const Result<void> r = run_gate(g, f.model, edited, w);
        EXPECT_EQ(!r, std::find(c.fail.begin(), c.fail.end(), g) != c.fail.end());
        if (!r) {
          EXPECT_EQ(r.error().kind, ErrorKind::InvariantViolated);
          EXPECT_EQ(r.error().invariant, names[static_cast<int>(g)]);
        }
      }
    }

    // The raw accumulation with its intercept off by the same amount.
    const std::vector<FeatureSet> supports = tree_supports(f.model).value();
    const OverflowPolicy policy = test::policy_of(OverflowPolicy::Mode::Error);
    const DecompositionPlan plan = complete_decomposition_bank(f.model, grids, policy, supports).value();
    const Accumulation acc = accumulate_tree_supports(f.model, grids, policy, supports, plan).value();
    EXPECT_TRUE(verify_raw(f.model, acc.f0, acc.tables, {}, grids));
    const auto off = verify_raw(f.model, acc.f0 + delta, acc.tables, {}, grids);
    ASSERT_FALSE(off);
    expect_error(off.error(), ErrorKind::Internal, "raw accumulation does not reconstruct the ensemble");
  }
}

// Loaded documents may hold one leaf far beyond the rest: the bank is built
// and passes every gate, for an identity and a logit link alike.
TEST(GateScale, OneHugeLeafExplains) {
  for (const SingleOutputLoss loss : {SingleOutputLoss::SquaredError, SingleOutputLoss::Logistic}) {
    test::Data d = test::make_data(1500, 3, 9);
    if (loss == SingleOutputLoss::Logistic)
      for (std::size_t r = 0; r < d.y.size(); ++r) d.y[r] = d.y[r] > 0.0f ? 1.0f : 0.0f;
    BoostConfig c;
    c.n_trees = 20;
    c.learning_rate = 0.3f;
    auto fit = fit_ensemble(c, d.design, d.y, test::inputs_for(loss), {});
    ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
    for (const float leaf : {1e7f, 1e15f}) {
      SCOPED_TRACE(leaf);
      Model m = fit->model;
      std::vector<float>& leaves = m.trees[3].tree.leaves;
      const auto top = std::max_element(leaves.begin(), leaves.end(),
                                        [](float a, float b) { return std::fabs(a) < std::fabs(b); });
      *top = leaf;
      const auto bank = bank_of(m, d.design, true);
      EXPECT_TRUE(bank.has_value()) << to_string(bank.error());
    }
  }
}

}  // namespace
}  // namespace vostrel
