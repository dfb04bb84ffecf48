// The tuple gates of a finished bank: reconstruction, variance sum and the
// three-way agreement of ensemble, tables and Shapley sum. Each sweeps its
// tuples on the current pool; the verdict and the error are those of the
// first failing tuple in sweep order, so they do not depend on the width.
#include <algorithm>
#include <array>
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
  MergedGrids grids;
  std::vector<std::uint32_t> feats;
  std::optional<SweepEnsemble> routed;
  SweepTerms terms;  // the bank's tables, then its factored effects
};

Result<BankSweep> prepare_bank_sweep(const Model& model, const TableBank& bank) {
  BankSweep s;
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

// xs[b] = raw_value_at at lane b < n of a block (the lanes written when the
// model has corrections); false where that would fail.
bool raw_values_block(const Model& model, const SweepEnsemble& routed, std::span<const std::uint32_t> cells,
                      std::size_t n, std::span<const TupleContext> lanes, double* xs) {
  std::array<double, kSweepBlock> acc{};
  for (std::size_t b = 0; b < n; ++b) {
    const auto c = correction_for_row(model, lanes[b].rep_bins);
    if (!c) return false;
    acc[b] = *c;
  }
  if (!add_routed_trees_block(routed, cells, n, acc)) return false;
  std::copy(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(n), xs);
  return true;
}

// Every tuple weighted by its product weight; the running update exactly as
// written, in odometer order, after the values are computed in parallel.
Result<double> exact_variance(const Model& model, const VarianceSweep& s, const AxisWeights& weights,
                              std::uint64_t count) {
  std::vector<double> xs, gs;
  VOSTREL_CHECK(try_resize(xs, static_cast<std::size_t>(count), "variance check values", 0.0));
  VOSTREL_CHECK(try_resize(gs, static_cast<std::size_t>(count), "variance check weights", 0.0));
  // The weight column of every swept feature, when every one is there.
  std::vector<const std::vector<double>*> wf;
  for (const std::uint32_t f : s.feats)
    if (f < weights.weights.size()) wf.push_back(&weights.weights[f]);
  auto fast = [&](std::uint64_t t0, std::size_t n, std::span<const std::uint32_t> cells, SweepLanes& l) -> bool {
    if (!s.routed || wf.size() != s.feats.size()) return false;
    if (model.correction && !write_block_tuples(s.grids, s.feats, cells, n, l.tuple, l.ctx)) return false;
    // tuple_weight: 1.0 x w_f[c_f] in set order.
    std::array<double, kSweepBlock> g;
    g.fill(1.0);
    for (std::size_t j = 0; j < wf.size(); ++j) {
      const std::vector<double>& w = *wf[j];
      const std::uint32_t* c = cells.data() + j * kSweepBlock;
      for (std::size_t b = 0; b < n; ++b) {
        if (c[b] >= w.size()) return false;
        g[b] *= w[c[b]];
      }
    }
    if (!raw_values_block(model, *s.routed, cells, n, l.ctx, xs.data() + t0)) return false;
    std::copy(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(n), gs.data() + t0);
    return true;
  };
  VOSTREL_CHECK(sweep_cell_blocks_parallel(
      s.feats, s.grids, [&] { return SweepLanes(s.grids, s.feats.size()); }, fast,
      [&](std::span<const std::uint32_t> tuple, SweepLanes& l, std::uint64_t t) -> Result<void> {
        TupleContext& ctx = l.ctx[0];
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
  // The cell of sample t at position j.
  auto draw = [&](std::uint64_t t, std::size_t j) {
    const double u = static_cast<double>(sweep_hash(t, j) >> 11) * 0x1p-53;
    const double target = u * totals[j];
    const std::vector<double>& c = cdf[j];
    // std::upper_bound's halving, with selects in place of its branch.
    std::size_t first = 0, len = c.size();
    while (len > 0) {
      const std::size_t half = len >> 1;
      const bool left = target < c[first + half];
      first = left ? first : first + half + 1;
      len = left ? half : len - half - 1;
    }
    return static_cast<std::uint32_t>(std::min(first, c.size() - 1));
  };
  auto one = [&](std::uint64_t t, SweepLanes& l) -> Result<void> {
    TupleContext& ctx = l.ctx[0];
    std::vector<std::uint32_t>& tuple = l.tuple;
    for (std::size_t j = 0; j < s.feats.size(); ++j) {
      const std::uint32_t f = s.feats[j];
      if (f >= ctx.x_cells.size()) return fail(internal_error("variance sample x_cells index escaped"));
      if (f >= s.grids.by_raw.size()) return fail(internal_error(str_cat("merged grid missing raw feature ", f)));
      tuple[j] = draw(t, j);
      ctx.x_cells[f] = tuple[j];
      VOSTREL_CHECK(write_rep_bins(s.grids.by_raw[f], tuple[j], ctx.rep_bins));
    }
    xs[t] = VOSTREL_TRY(raw_value_at(model, s, tuple, ctx.rep_bins));
    return {};
  };
  // The swept features are checked against the grids before the sweep, and
  // routing wrote every cell's bins, so a routed block cannot fail there.
  auto block = [&](std::uint64_t t0, std::size_t n, auto& sc) -> Result<void> {
    SweepLanes& l = sc.first;
    std::vector<std::uint32_t>& cells = sc.second;
    if (s.routed) {
      for (std::size_t j = 0; j < s.feats.size(); ++j)
        for (std::size_t b = 0; b < n; ++b) cells[j * kSweepBlock + b] = draw(t0 + b, j);
      if ((!model.correction || write_block_tuples(s.grids, s.feats, cells, n, l.tuple, l.ctx)) &&
          raw_values_block(model, *s.routed, cells, n, l.ctx, xs.data() + t0))
        return {};
    }
    for (std::uint64_t t = t0; t < t0 + n; ++t) VOSTREL_CHECK(one(t, l));
    return {};
  };
  VOSTREL_CHECK(for_tuple_blocks_first_failing(
      kSweepTuples,
      [&] { return std::pair(SweepLanes(s.grids, s.feats.size()), std::vector<std::uint32_t>(s.feats.size() * kSweepBlock, 0)); },
      block));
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

Result<void> check_reconstruction(const Model& model, const TableBank& bank, ScoreScale* scale) {
  const BankSweep s = VOSTREL_TRY(prepare_bank_sweep(model, bank));
  auto sweep = [&](double tol) {
    auto fast = [&](std::uint64_t, std::size_t n, std::span<const std::uint32_t> cells, SweepLanes& l) {
      return s.routed && block_reconstructs(model, *s.routed, s.grids, s.feats, s.terms, bank.f0, tol, cells, n, l);
    };
    return sweep_cell_blocks_parallel(
        s.feats, s.grids, [&] { return SweepLanes(s.grids, s.feats.size()); }, fast,
        [&](std::span<const std::uint32_t> tuple, SweepLanes& l, std::uint64_t) -> Result<void> {
          TupleContext& ctx = l.ctx[0];
          VOSTREL_CHECK(write_tuple(s.grids, s.feats, tuple, ctx));
          const double f = VOSTREL_TRY(ensemble_at(model, s, tuple, ctx));
          const double w = VOSTREL_TRY(s.terms.sum(bank.f0, tuple, ctx.x_cells));
          if (!within_gate_tolerance(f - w, tol)) return fail(CoreError::invariant_violated(Invariant::Reconstruction));
          return {};
        });
  };
  return judge_at_scale(
      gate_tolerance(model), sweep, [](const CoreError& e) { return is_invariant(e, Invariant::Reconstruction); },
      [&](bool full) { return scale_of(model, scale, full); });
}

namespace {

// How spread_shapley spreads each effect of a bank (tables, then factored
// effects): its divisor and its raw features; none when some feature is
// beyond the bank's merged grids (spread_shapley then names the fault).
struct ShapleySpread {
  std::vector<double> divisor;
  std::vector<double> reciprocal;  // 1 / divisor when that is exact (a power of two), else 0
  std::vector<std::uint64_t> begin;  // per effect, then one past the end
  std::vector<std::uint32_t> feats;
};

std::optional<ShapleySpread> shapley_spread(const TableBank& bank) {
  ShapleySpread out;
  auto add = [&](const FeatureSet& u) {
    const std::size_t d = std::max<std::size_t>(1, u.size());
    out.divisor.push_back(static_cast<double>(d));
    out.reciprocal.push_back((d & (d - 1)) == 0 ? 1.0 / static_cast<double>(d) : 0.0);
    out.begin.push_back(out.feats.size());
    for (const FeatureId id : u) {
      if (id.value >= bank.merged_grids.size()) return false;
      out.feats.push_back(id.value);
    }
    return true;
  };
  for (const EffectTable& t : bank.tables)
    if (!add(t.u)) return std::nullopt;
  for (const FactoredEffect& e : bank.factored)
    if (!add(e.u)) return std::nullopt;
  out.begin.push_back(out.feats.size());
  return out;
}

struct ThreeWayLanes {
  SweepLanes lanes;
  std::vector<double> values;  // per effect and lane
  std::vector<double> phi;     // per merged grid of the bank and lane
};

// The three-way sweep. S is shap_raw's sum at the tuple: the same effect
// values, spread equally among their raw features, summed from -0.0 and added
// to f0. With decide false a block that does not pass ends the sweep with an
// unnamed failure instead of being decided tuple by tuple.
Result<void> three_way_sweep(const Model& model, const BankSweep& s, const TableBank& bank, bool decide,
                             double tol) {
  const std::optional<ShapleySpread> spread = shapley_spread(bank);
  const std::size_t n_terms = s.terms.size();
  const std::size_t n_phi = bank.merged_grids.size();
  auto make_scratch = [&] {
    return ThreeWayLanes{SweepLanes(s.grids, s.feats.size()),
                         std::vector<double>(std::max<std::size_t>(n_terms, 1) * kSweepBlock, 0.0),
                         std::vector<double>(std::max<std::size_t>(n_phi, 1) * kSweepBlock, 0.0)};
  };
  // Per lane the reference's sums, in its order: w over the effects, phi per
  // feature over the effects, then S over the features.
  auto fast = [&](std::uint64_t, std::size_t n, std::span<const std::uint32_t> cells, ThreeWayLanes& l) -> bool {
    if (!s.routed || !spread) return false;
    SweepLanes& lanes = l.lanes;
    if ((model.correction || s.terms.has_direct()) &&
        !write_block_tuples(s.grids, s.feats, cells, n, lanes.tuple, lanes.ctx))
      return false;
    if (!routed_ensemble_block(model, *s.routed, cells, n, lanes.ctx, lanes.f)) return false;
    if (!s.terms.values_block(cells, n, lanes.x_cells, l.values)) return false;
    std::array<double, kSweepBlock>& w = lanes.g;
    std::fill(w.begin(), w.end(), bank.f0);
    std::fill(l.phi.begin(), l.phi.end(), 0.0);
    for (std::size_t i = 0; i < n_terms; ++i) {
      const double* v = l.values.data() + i * kSweepBlock;
      double share[kSweepBlock];
      for (std::size_t b = 0; b < kSweepBlock; ++b) w[b] += v[b];
      // A quotient by a power of two is the product by its exact reciprocal.
      const double d = spread->divisor[i];
      if (const double r = spread->reciprocal[i]; r != 0.0) {
        for (std::size_t b = 0; b < kSweepBlock; ++b) share[b] = v[b] * r;
      } else {
        for (std::size_t b = 0; b < kSweepBlock; ++b) share[b] = v[b] / d;
      }
      for (std::uint64_t k = spread->begin[i]; k < spread->begin[i + 1]; ++k) {
        double* p = l.phi.data() + std::size_t{spread->feats[k]} * kSweepBlock;
        for (std::size_t b = 0; b < kSweepBlock; ++b) p[b] += share[b];
      }
    }
    double sum[kSweepBlock];
    std::fill(sum, sum + kSweepBlock, -0.0);
    for (std::size_t g = 0; g < n_phi; ++g) {
      const double* p = l.phi.data() + g * kSweepBlock;
      for (std::size_t b = 0; b < kSweepBlock; ++b) sum[b] += p[b];
    }
    for (std::size_t b = 0; b < n; ++b) {
      const double sh = bank.f0 + sum[b];
      if (!within_gate_tolerance(lanes.f[b] - w[b], tol) || !within_gate_tolerance(w[b] - sh, tol)) return false;
    }
    return true;
  };
  return sweep_cell_blocks_parallel(
      s.feats, s.grids, make_scratch, fast,
      [&](std::span<const std::uint32_t> tuple, ThreeWayLanes& l, std::uint64_t) -> Result<void> {
        if (!decide) return fail(CoreError::invariant_violated(Invariant::ThreeWayEqual));
        TupleContext& ctx = l.lanes.ctx[0];
        const std::span<double> values = std::span<double>(l.values).first(n_terms);
        const std::span<double> phi = std::span<double>(l.phi).first(n_phi);
        VOSTREL_CHECK(write_tuple(s.grids, s.feats, tuple, ctx));
        const double f = VOSTREL_TRY(ensemble_at(model, s, tuple, ctx));
        VOSTREL_CHECK(s.terms.values(tuple, ctx.x_cells, values));
        double w = bank.f0;
        for (const double v : values) w += v;
        VOSTREL_CHECK(spread_shapley(bank, values, phi));
        double sum = -0.0;
        for (const double p : phi) sum += p;
        const double sh = bank.f0 + sum;
        if (!within_gate_tolerance(f - w, tol) || !within_gate_tolerance(w - sh, tol))
          return fail(CoreError::invariant_violated(Invariant::ThreeWayEqual));
        return {};
      });
}

// The three-way sweep at the gate tolerance, judged again at the score scale
// when it fails there.
Result<void> scaled_three_way(const Model& model, const TableBank& bank, bool decide, ScoreScale* scale) {
  const BankSweep s = VOSTREL_TRY(prepare_bank_sweep(model, bank));
  return judge_at_scale(
      gate_tolerance(model), [&](double tol) { return three_way_sweep(model, s, bank, decide, tol); },
      [](const CoreError& e) { return is_invariant(e, Invariant::ThreeWayEqual); },
      [&](bool full) { return scale_of(model, scale, full); });
}

}  // namespace

Result<void> check_three_way_equal(const Model& model, const TableBank& bank, ScoreScale* scale) {
  return scaled_three_way(model, bank, true, scale);
}

// The three-way sweep checks F = W at every tuple as the reconstruction gate does, with the same values.
bool reconstruction_and_three_way_pass(const Model& model, const TableBank& bank, ScoreScale* scale) {
  return scaled_three_way(model, bank, false, scale).has_value();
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
  const bool exact = p <= kSweepTuples;
  const double v =
      exact ? VOSTREL_TRY(exact_variance(model, s, weights, p)) : VOSTREL_TRY(sampled_variance(model, s, weights));
  auto verdict = [&](double tol) -> Result<void> {
    const double bound = exact ? tol : tol + (std::fabs(v) + std::fabs(x)) * 0.05;
    if (!within_gate_tolerance(v - x, bound)) return fail(CoreError::invariant_violated(Invariant::VarianceSum));
    return {};
  };
  // The variances are squares of the scores, so they are judged against the
  // larger of the two compared (known at once: no full scale to wait for).
  return judge_at_scale(
      tol16, verdict, [](const CoreError& e) { return is_invariant(e, Invariant::VarianceSum); },
      [&](bool full) -> std::optional<double> {
        if (full) return std::nullopt;
        return std::fmax(1.0, std::fmax(std::fabs(v), std::fabs(x)));
      });
}

}  // namespace vostrel
