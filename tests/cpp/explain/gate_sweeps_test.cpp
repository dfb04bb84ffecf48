// The tuple gates decide 16 tuples side by side; their verdicts must be those
// of the plain tuple-by-tuple evaluation. Banks of fitted models are shifted
// to the edge of the tolerance at their scale (the intercept by tol + k x
// 3e-15, the stored variance by 16 tol + k x 1e-16), where a verdict turns on the last bit of
// one tuple's sums, and every verdict is compared with a serial oracle written
// from the public evaluations, at pool widths 1 and 4.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

#include "explain/driver.hpp"
#include "explain/driver_fixture.hpp"
#include "explain/shed_fixture.hpp"
#include "explain/gates.hpp"
#include "explain/summaries.hpp"
#include "parallel/parallel.hpp"
#include "scoring/predict.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

struct Fitted {
  test::Interacting f;
  TableBank bank;
  AxisWeights weights;
};

Fitted fitted(std::size_t n_feat, std::uint32_t n_trees, std::uint8_t depth, std::uint8_t max_bin, std::uint64_t seed) {
  Fitted out{test::interacting(2000, n_feat, n_trees, depth, depth, max_bin, seed), {}, {}};
  const Model& m = out.f.model;
  const MergedGrids grids = merge_model_grids(m).value();
  auto bank = explain_model(m, out.f.data.design, RefMeasure::product_marginals(1.0f),
                            test::policy_of(OverflowPolicy::Mode::Factored), true, std::nullopt);
  EXPECT_TRUE(bank) << to_string(bank.error());
  if (bank) out.bank = std::move(*bank);
  out.weights = build_weights(out.f.data.design, grids, RefMeasure::product_marginals(1.0f), std::nullopt).value();
  return out;
}

struct Oracle {
  bool reconstruction = true, three_way = true;
};

// The tolerance the tuple gates judge a model by: the gate tolerance times the
// scale of its scores (above 1 for these models).
double scaled_tolerance(const Model& m) {
  return gate_tolerance(m) * score_scale(m).value();
}

// Every swept tuple in order: F from ensemble_value, each table's and each
// effect's value_at_cells, and the shap_raw values summed from -0.0. None of
// them reads the bank's intercept, so one sweep serves every shifted one.
struct SweptTuples {
  std::size_t effects = 0;
  std::vector<double> f, values, shap_sum;
};

SweptTuples sweep_tuples(const Model& m, const TableBank& bank) {
  const MergedGrids grids = merge_model_grids(m).value();
  const std::vector<std::uint32_t> feats = gate_raw_features(m, bank.tables).value();
  TupleContext ctx(grids);
  SweptTuples out;
  out.effects = bank.tables.size() + bank.factored.size();
  EXPECT_TRUE(sweep_cell_tuples(feats, grids, [&](std::span<const std::uint32_t> tuple) -> Result<void> {
    VOSTREL_CHECK(write_tuple(grids, feats, tuple, ctx));
    out.f.push_back(VOSTREL_TRY(ensemble_value(m, ctx.rep_bins)));
    for (const EffectTable& t : bank.tables) out.values.push_back(VOSTREL_TRY(t.value_at_cells(ctx.x_cells)));
    for (const FactoredEffect& e : bank.factored) out.values.push_back(VOSTREL_TRY(e.value_at_cells(ctx.x_cells)));
    double sum = -0.0;
    for (const double p : VOSTREL_TRY(shap_raw(bank, ctx.x_cells))) sum += p;
    out.shap_sum.push_back(sum);
    return {};
  }));
  return out;
}

// The verdicts at intercept f0, summed as written: W = f0 + each table's and
// each effect's value in bank order, S = f0 + the shap_raw sum.
Oracle tuple_oracle(const SweptTuples& swept, double f0, double tol) {
  Oracle o;
  for (std::size_t i = 0; i < swept.f.size(); ++i) {
    double w = f0;
    for (std::size_t j = 0; j < swept.effects; ++j) w += swept.values[i * swept.effects + j];
    const bool recon = within_gate_tolerance(swept.f[i] - w, tol);
    o.reconstruction = o.reconstruction && recon;
    o.three_way = o.three_way && recon && within_gate_tolerance(w - (f0 + swept.shap_sum[i]), tol);
  }
  return o;
}

// The exact-mode variance as written: product weights, the weighted running
// update over the tuples in odometer order.
double variance_oracle(const Model& m, const TableBank& bank, const AxisWeights& aw) {
  const MergedGrids grids = merge_model_grids(m).value();
  const std::vector<std::uint32_t> feats = gate_raw_features(m, bank.tables).value();
  TupleContext ctx(grids);
  double w = 0.0, mean = 0.0, m2 = 0.0;
  EXPECT_TRUE(sweep_cell_tuples(feats, grids, [&](std::span<const std::uint32_t> tuple) -> Result<void> {
    VOSTREL_CHECK(write_tuple(grids, feats, tuple, ctx));
    double g = 1.0;
    for (const std::uint32_t f : feats) g *= aw.weights[f][ctx.x_cells[f]];
    const double x = VOSTREL_TRY(raw_score_row(m, ctx.rep_bins));
    if (!(g > 0.0)) return {};
    const double w_new = w + g;
    const double c = (x - mean) * g;
    mean = c / w_new + mean;
    m2 = (x - mean) * c + m2;
    w = w_new;
    return {};
  }));
  return m2 / w;
}

double stored_variance(const TableBank& bank) {
  double tables = -0.0;
  for (const EffectTable& t : bank.tables) tables += t.variance;
  if (bank.factored.empty()) return tables;
  double factored = -0.0;
  for (const FactoredEffect& e : bank.factored) factored += e.variance;
  return tables + factored;
}

template <class F>
void at_widths(F&& f) {
  for (const std::size_t width : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(width);
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool);
    parallel::install(**pool, f);
  }
}

// Five features of a few cells: an exhaustive sweep, cheap for the oracle
// (the hashed sweep is held to the same verdicts by bench/explain_gates_bench).
TEST(GateSweeps, EdgeVerdictsMatchTheTupleOracle) {
  for (const auto& [n_feat, trees, depth, bins, seed] : {std::tuple{5, 60, 4, 8, 1}}) {
    SCOPED_TRACE(n_feat);
    const Fitted fx = fitted(n_feat, trees, depth, bins, seed);
    const Model& m = fx.f.model;
    ASSERT_FALSE(fx.bank.factored.empty());
    const double tol = scaled_tolerance(m);
    ASSERT_GT(tol, gate_tolerance(m));
    const SweptTuples swept = sweep_tuples(m, fx.bank);
    int passes = 0, fails = 0;
    for (int k = -12; k <= 12; ++k) {
      SCOPED_TRACE(k);
      TableBank shifted = fx.bank;
      shifted.f0 = fx.bank.f0 + (tol + k * 3e-15);
      const Oracle want = tuple_oracle(swept, shifted.f0, tol);
      (want.reconstruction ? passes : fails) += 1;
      at_widths([&] {
        EXPECT_EQ(check_reconstruction(m, shifted).has_value(), want.reconstruction);
        EXPECT_EQ(check_three_way_equal(m, shifted).has_value(), want.three_way);
        EXPECT_EQ(reconstruction_and_three_way_pass(m, shifted), want.reconstruction && want.three_way);
      });
    }
    // The ladder crosses the edge, so the verdicts turn on single bits.
    EXPECT_GT(passes, 0);
    EXPECT_GT(fails, 0);
  }
}

TEST(GateSweeps, ExactVarianceEdgeMatchesTheOracle) {
  const Fitted fx = fitted(5, 60, 4, 8, 1);
  const Model& m = fx.f.model;
  const double tol16 = 16.0 * gate_tolerance(m);
  const double v = variance_oracle(m, fx.bank, fx.weights);
  ASSERT_GT(v, 1.0);
  int passes = 0, fails = 0;
  for (const double side : {-1.0, 1.0}) {
    for (int k = -12; k <= 12; ++k) {
      TableBank shifted = fx.bank;
      // The variances are judged at 16 tol times the larger of the two
      // compared, so the edge lies at v / (1 - 16 tol) above and v (1 - 16 tol) below.
      const double edge = side > 0.0 ? v / (1.0 - tol16) : v * (1.0 - tol16);
      shifted.tables[0].variance += edge - stored_variance(fx.bank) + k * 1e-16;
      const double scale = std::fmax(1.0, std::fmax(std::fabs(v), std::fabs(stored_variance(shifted))));
      const bool want = within_gate_tolerance(v - stored_variance(shifted), tol16 * scale);
      (want ? passes : fails) += 1;
      at_widths([&] { EXPECT_EQ(check_variance_sum(m, shifted, fx.weights).has_value(), want) << side << " " << k; });
    }
  }
  EXPECT_GT(passes, 0);
  EXPECT_GT(fails, 0);
}

// The driver's single sweep fails where the reconstruction gate fails, which
// then names its own invariant.
TEST(GateSweeps, CombinedSweepFailsWhereAGateFails) {
  const Fitted fx = fitted(5, 60, 4, 8, 1);
  TableBank bad = fx.bank;
  std::get<Tensor::Dense>(bad.tables[1].values.data).values[1] += 4.0 * scaled_tolerance(fx.f.model);
  EXPECT_FALSE(reconstruction_and_three_way_pass(fx.f.model, bad));
  const auto r = check_reconstruction(fx.f.model, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().invariant, Invariant::Reconstruction);
  EXPECT_TRUE(reconstruction_and_three_way_pass(fx.f.model, fx.bank));
}

}  // namespace
}  // namespace vostrel
