// The tuple gates of a finished bank: reconstruction, variance sum and the
// three-way agreement of ensemble, tables and Shapley sum. Each sweeps its
// tuples on the current pool; the verdict and the error are those of the
// first failing tuple in sweep order, so they do not depend on the width.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "explain/gates.hpp"
#include "explain/summaries.hpp"
#include "explain/sweep_terms.hpp"
#include "scoring/predict.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// What the reconstruction and three-way gates evaluate at every tuple, laid
// out once and read by every task.
struct BankSweep {
  double tol = 0.0;
  MergedGrids grids;
  std::vector<std::uint32_t> feats;
  std::optional<SweepEnsemble> routed;
  SweepTerms terms;  // the bank's tables, then its factored effects
};

Result<BankSweep> prepare_bank_sweep(const Model& model, const TableBank& bank) {
  BankSweep s;
  s.tol = gate_tolerance(model);
  s.grids = VOSTREL_TRY(merge_model_grids(model));
  s.feats = VOSTREL_TRY(gate_raw_features(model, bank.tables));
  s.routed = VOSTREL_TRY(route_ensemble(model, s.grids, s.feats));
  s.terms = VOSTREL_TRY(bank_sweep_terms(bank, s.grids, s.feats));
  return s;
}

// F: the ensemble at the tuple, as ensemble_value gives it.
Result<double> ensemble_at(const Model& model, const BankSweep& s, std::span<const std::uint32_t> tuple,
                           const TupleContext& ctx) {
  return s.routed ? routed_ensemble_value(model, *s.routed, tuple, ctx.rep_bins) : ensemble_value(model, ctx.rep_bins);
}

struct ThreeWayScratch {
  TupleContext ctx;
  std::vector<double> values;  // one per effect
  std::vector<double> phi;     // one per merged grid of the bank
};

// X: the tables' stored variances from -0.0, plus the factored effects' from
// -0.0 when there are any.
double bank_variance(const TableBank& bank) {
  double tables = -0.0;
  for (const EffectTable& t : bank.tables) tables += t.variance;
  if (bank.factored.empty()) return tables;
  double factored = -0.0;
  for (const FactoredEffect& e : bank.factored) factored += e.variance;
  return tables + factored;
}

// The weight of a written tuple: 1.0 x w_f[c_f] in set order.
Result<double> tuple_weight(std::span<const std::uint32_t> feats, const AxisWeights& weights,
                            std::span<const std::uint32_t> x_cells) {
  double g = 1.0;
  for (const std::uint32_t f : feats) {
    if (f >= x_cells.size()) return fail(internal_error("joint-weight raw index escaped x_cells"));
    if (f >= weights.weights.size()) return fail(internal_error(str_cat("weight cache missing raw feature ", f)));
    const std::vector<double>& w = weights.weights[f];
    const std::uint32_t c = x_cells[f];
    if (c >= w.size()) return fail(internal_error("joint-weight cell escaped axis weights"));
    g *= w[c];
  }
  return g;
}

struct VarianceSweep {
  MergedGrids grids;
  std::vector<std::uint32_t> feats;
  std::optional<SweepEnsemble> routed;
};

// The ensemble without intercept at a written tuple, as raw_score_row gives it.
Result<double> raw_value_at(const Model& model, const VarianceSweep& s, std::span<const std::uint32_t> tuple,
                            std::span<const std::uint8_t> rep_bins) {
  return s.routed ? routed_raw_score(model, *s.routed, tuple, rep_bins) : raw_score_row(model, rep_bins);
}

// Every tuple weighted by its product weight; the running update exactly as
// written, in odometer order, after the values are computed in parallel.
Result<double> exact_variance(const Model& model, const VarianceSweep& s, const AxisWeights& weights,
                              std::uint64_t count) {
  std::vector<double> xs, gs;
  VOSTREL_CHECK(try_resize(xs, static_cast<std::size_t>(count), "variance check values", 0.0));
  VOSTREL_CHECK(try_resize(gs, static_cast<std::size_t>(count), "variance check weights", 0.0));
  VOSTREL_CHECK(sweep_cell_tuples_parallel(
      s.feats, s.grids, [&] { return TupleContext(s.grids); },
      [&](std::span<const std::uint32_t> tuple, TupleContext& ctx, std::uint64_t t) -> Result<void> {
        VOSTREL_CHECK(write_tuple(s.grids, s.feats, tuple, ctx));
        gs[t] = VOSTREL_TRY(tuple_weight(s.feats, weights, ctx.x_cells));
        xs[t] = VOSTREL_TRY(raw_value_at(model, s, tuple, ctx.rep_bins));
        return {};
      }));
  double w = 0.0, mean = 0.0, m2 = 0.0;
  for (std::size_t t = 0; t < xs.size(); ++t) {
    const double g = gs[t];
    if (!(g > 0.0)) continue;
    const double w_new = w + g;
    const double c = (xs[t] - mean) * g;
    mean = c / w_new + mean;
    m2 = (xs[t] - mean) * c + m2;
    w = w_new;
  }
  if (!(w > 0.0 && std::isfinite(w))) return fail(internal_error("variance check accumulated non-positive total weight"));
  return m2 / w;
}

// kSweepTuples tuples drawn cell by cell from the clamped axis weights; the
// unweighted running update in sample order. The population variance.
Result<double> sampled_variance(const Model& model, const VarianceSweep& s, const AxisWeights& weights) {
  std::vector<std::vector<double>> cdf(s.feats.size());
  std::vector<double> totals(s.feats.size(), 0.0);
  for (std::size_t j = 0; j < s.feats.size(); ++j) {
    const std::uint32_t f = s.feats[j];
    if (f >= weights.weights.size()) return fail(internal_error(str_cat("weight cache missing raw feature ", f)));
    const std::vector<double>& w = weights.weights[f];
    VOSTREL_CHECK(try_resize(cdf[j], w.size(), "variance sampler cdf", 0.0));
    double acc = 0.0;
    // A negative or NaN weight counts as 0.
    for (std::size_t i = 0; i < w.size(); ++i) cdf[j][i] = acc += w[i] > 0.0 ? w[i] : 0.0;
    totals[j] = acc;
    if (!(acc > 0.0 && std::isfinite(acc)))
      return fail(internal_error("variance sampler: axis has non-positive total weight"));
  }
  std::vector<double> xs;
  VOSTREL_CHECK(try_resize(xs, static_cast<std::size_t>(kSweepTuples), "variance check values", 0.0));
  auto make_scratch = [&] { return std::pair(TupleContext(s.grids), std::vector<std::uint32_t>(s.feats.size(), 0)); };
  VOSTREL_CHECK(for_tuples_first_failing(kSweepTuples, make_scratch, [&](std::uint64_t t, auto& scratch) -> Result<void> {
    TupleContext& ctx = scratch.first;
    std::vector<std::uint32_t>& tuple = scratch.second;
    for (std::size_t j = 0; j < s.feats.size(); ++j) {
      const double u = static_cast<double>(sweep_hash(t, j) >> 11) * 0x1p-53;
      const double target = u * totals[j];
      const std::vector<double>& c = cdf[j];
      std::size_t cell = static_cast<std::size_t>(std::upper_bound(c.begin(), c.end(), target) - c.begin());
      cell = std::min(cell, c.size() - 1);
      const std::uint32_t f = s.feats[j];
      if (f >= ctx.x_cells.size()) return fail(internal_error("variance sample x_cells index escaped"));
      if (f >= s.grids.by_raw.size()) return fail(internal_error(str_cat("merged grid missing raw feature ", f)));
      tuple[j] = static_cast<std::uint32_t>(cell);
      ctx.x_cells[f] = tuple[j];
      VOSTREL_CHECK(write_rep_bins(s.grids.by_raw[f], tuple[j], ctx.rep_bins));
    }
    xs[t] = VOSTREL_TRY(raw_value_at(model, s, tuple, ctx.rep_bins));
    return {};
  }));
  double mean = 0.0, m2 = 0.0;
  for (std::size_t t = 0; t < xs.size(); ++t) {
    const double k = static_cast<double>(t + 1);
    const double d = xs[t] - mean;
    mean = mean + d / k;
    m2 = m2 + (xs[t] - mean) * d;
  }
  return m2 * 0x1p-20;
}

}  // namespace

Result<void> check_reconstruction(const Model& model, const TableBank& bank) {
  const BankSweep s = VOSTREL_TRY(prepare_bank_sweep(model, bank));
  return sweep_cell_tuples_parallel(
      s.feats, s.grids, [&] { return TupleContext(s.grids); },
      [&](std::span<const std::uint32_t> tuple, TupleContext& ctx) -> Result<void> {
        VOSTREL_CHECK(write_tuple(s.grids, s.feats, tuple, ctx));
        const double f = VOSTREL_TRY(ensemble_at(model, s, tuple, ctx));
        const double w = VOSTREL_TRY(s.terms.sum(bank.f0, tuple, ctx.x_cells));
        if (!within_gate_tolerance(f - w, s.tol)) return fail(CoreError::invariant_violated(Invariant::Reconstruction));
        return {};
      });
}

// S is shap_raw's sum at the tuple: the same effect values, spread equally
// among their raw features, summed from -0.0 and added to f0.
Result<void> check_three_way_equal(const Model& model, const TableBank& bank) {
  const BankSweep s = VOSTREL_TRY(prepare_bank_sweep(model, bank));
  auto make_scratch = [&] {
    return ThreeWayScratch{TupleContext(s.grids), std::vector<double>(s.terms.size(), 0.0),
                           std::vector<double>(bank.merged_grids.size(), 0.0)};
  };
  return sweep_cell_tuples_parallel(
      s.feats, s.grids, make_scratch,
      [&](std::span<const std::uint32_t> tuple, ThreeWayScratch& sc) -> Result<void> {
        VOSTREL_CHECK(write_tuple(s.grids, s.feats, tuple, sc.ctx));
        const double f = VOSTREL_TRY(ensemble_at(model, s, tuple, sc.ctx));
        VOSTREL_CHECK(s.terms.values(tuple, sc.ctx.x_cells, sc.values));
        double w = bank.f0;
        for (const double v : sc.values) w += v;
        VOSTREL_CHECK(spread_shapley(bank, sc.values, sc.phi));
        double sum = -0.0;
        for (const double p : sc.phi) sum += p;
        const double sh = bank.f0 + sum;
        if (!within_gate_tolerance(f - w, s.tol) || !within_gate_tolerance(w - sh, s.tol))
          return fail(CoreError::invariant_violated(Invariant::ThreeWayEqual));
        return {};
      });
}

Result<void> check_variance_sum(const Model& model, const TableBank& bank, const AxisWeights& weights) {
  const double tol16 = 16.0 * gate_tolerance(model);
  VarianceSweep s;
  s.grids = VOSTREL_TRY(merge_model_grids(model));
  s.feats = VOSTREL_TRY(gate_raw_features(model, bank.tables));
  const std::vector<std::uint64_t> n = VOSTREL_TRY(sweep_cell_counts(s.feats, s.grids));
  s.routed = VOSTREL_TRY(route_ensemble(model, s.grids, s.feats));
  const double x = bank_variance(bank);
  const std::uint64_t p = sweep_tuple_product(n);
  if (p <= kSweepTuples) {
    const double v = VOSTREL_TRY(exact_variance(model, s, weights, p));
    if (!within_gate_tolerance(v - x, tol16)) return fail(CoreError::invariant_violated(Invariant::VarianceSum));
    return {};
  }
  const double v = VOSTREL_TRY(sampled_variance(model, s, weights));
  const double bound = tol16 + (std::fabs(v) + std::fabs(x)) * 0.05;
  if (!within_gate_tolerance(v - x, bound)) return fail(CoreError::invariant_violated(Invariant::VarianceSum));
  return {};
}

}  // namespace vostrel
