/*
 * Condenses a bank into numbers per effect and per raw feature. table_variance gives one table's
 * weighted variance, sobol_shares turns the variances stored in the bank into sorted fractions,
 * and the two Shapley functions divide effect values among raw features through spread_effect.
 * They differ in their source: shap_raw evaluates the effects at given cells, while spread_shapley
 * takes values already computed.
 */
#include "explain/summaries.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "util/alloc.hpp"

namespace vostrel {

Result<double> table_variance(const FeatureSet& u, const Tensor& values, const AxisWeights& weights) {
  const std::size_t rank = values.shape.size();
  auto weights_of = [&](std::uint32_t raw) -> Result<const std::vector<double>*> {
    if (raw >= weights.weights.size())
      return fail(internal_error(str_cat("weight cache missing raw feature ", raw)));
    return &weights.weights[raw];
  };
  // The result is E[v^2] - E[v]^2 under the product of the axis weights, which presumes that each
  // axis's weights sum to 1. Weights {0.5, 0.5} with values {1, 3} give 5 - 2 * 2 = 1.
  double sum_wvv = 0.0;
  double sum_wv = 0.0;

  const bool dense = values.is_dense() && std::get<Tensor::Dense>(values.data).values.size() == values.n_cells();
  if (dense && rank >= 1 && rank == u.size()) {
    std::vector<const std::vector<double>*> w(rank);
    for (std::size_t i = 0; i < rank; ++i) w[i] = VOSTREL_TRY(weights_of(u[i].value));
    const std::size_t last = values.shape[rank - 1];
    const std::vector<double>& w_last = *w[rank - 1];
    if (last == 0 || w_last.size() < last) return fail(internal_error("variance cell escaped axis weights"));
    const std::vector<double>& v = std::get<Tensor::Dense>(values.data).values;
    // Counts over the leading axes only; q is their weight product and is constant along a line of
    // the last axis, so it is computed once per line.
    std::vector<std::uint32_t> odo(rank - 1, 0);
    for (std::size_t start = 0; start < v.size(); start += last) {
      double q = 1.0;
      for (std::size_t i = 0; i + 1 < rank; ++i) {
        if (odo[i] >= w[i]->size()) return fail(internal_error("variance cell escaped axis weights"));
        q = q * (*w[i])[odo[i]];
      }
      const double* line = v.data() + start;
      for (std::size_t k = 0; k < last; ++k) {
        const double o = q * w_last[k] * line[k];
        sum_wvv += o * line[k];
        sum_wv += o;
      }
      for (std::size_t i = rank - 1; i-- > 0;) {
        if (++odo[i] < values.shape[i]) break;
        odo[i] = 0;
      }
    }
    return sum_wvv - sum_wv * sum_wv;
  }

  // General path: every coordinate of the shape, stored or not.
  std::vector<std::uint64_t> coord(rank, 0);
  for (;;) {
    double wprod = 1.0;
    for (std::size_t i = 0; i < rank; ++i) {
      if (i >= u.size()) return fail(internal_error("variance axis escaped support"));
      const std::vector<double>& w = *VOSTREL_TRY(weights_of(u[i].value));
      if (coord[i] >= w.size()) return fail(internal_error("variance cell escaped axis weights"));
      wprod = wprod * w[coord[i]];
    }
    const auto flat = flat_index(values.shape, coord);
    if (!flat) return fail(internal_error("variance coord out of range"));
    const auto v = values.get_flat(*flat);
    if (!v) return fail(internal_error("variance coord out of range"));
    const double o = wprod * *v;
    sum_wvv += o * *v;
    sum_wv += o;
    std::size_t k = rank;
    while (k-- > 0) {
      if (++coord[k] < values.shape[k]) break;
      coord[k] = 0;
    }
    // k has wrapped below zero when every axis rolled over, which ends the walk. A rank-0 table
    // gets there after its single cell, with weight 1.
    if (k == static_cast<std::size_t>(-1)) break;
  }
  return sum_wvv - sum_wv * sum_wv;
}

SobolList sobol_shares(const TableBank& bank) {
  double total = 0.0;
  if (bank.w.tag == RefMeasure::Tag::Joint) {
    // Under a joint measure the total is the one stored in the bank and not the sum of the effect
    // variances; without it no shares can be formed and the list is empty.
    if (!bank.joint_total_variance) return {};
    total = *bank.joint_total_variance;
  } else {
    for (const EffectTable& t : bank.tables) total += t.variance;
    for (const FactoredEffect& f : bank.factored) total += f.variance;
  }
  SobolList out;
  out.reserve(bank.tables.size() + bank.factored.size());
  auto share = [&](double v) { return total > 0.0 ? v / total : 0.0; };
  for (const EffectTable& t : bank.tables) out.emplace_back(t.u, share(t.variance));
  for (const FactoredEffect& f : bank.factored) out.emplace_back(f.u, share(f.variance));
  // Largest share first, ties by support. strong_order ranks NaN too, so the comparison stays a
  // valid ordering for the sort.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const std::strong_ordering c = std::strong_order(a.second, b.second);
    if (c != 0) return c > 0;
    return a.first < b.first;
  });
  return out;
}

namespace {

// An effect's value split equally among its raw features.
Result<void> spread_effect(const FeatureSet& u, double v, std::span<double> phi) {
  // A value of 6 on features {0, 2} adds 3 to each. An empty support divides by 1 and then adds
  // nothing.
  const double share = v / static_cast<double>(std::max<std::size_t>(1, u.size()));
  for (FeatureId id : u) {
    if (id.value >= phi.size()) return fail(internal_error("shap raw index escaped phi"));
    phi[id.value] += share;
  }
  return {};
}

}  // namespace

Result<std::vector<double>> shap_raw(const TableBank& bank, std::span<const std::uint32_t> x_cells) {
  std::vector<double> phi;
  // One slot per raw feature; a feature that appears in no effect keeps 0. The intercept is not
  // included.
  VOSTREL_CHECK(try_resize(phi, bank.merged_grids.size(), "shap values", 0.0));
  for (const EffectTable& t : bank.tables) VOSTREL_CHECK(spread_effect(t.u, VOSTREL_TRY(t.value_at_cells(x_cells)), phi));
  for (const FactoredEffect& e : bank.factored)
    VOSTREL_CHECK(spread_effect(e.u, VOSTREL_TRY(e.value_at_cells(x_cells)), phi));
  return phi;
}

// effect_values must hold the tables' values in bank order, followed by those of the factored
// effects, because one running index serves both loops. Previous contents of phi are overwritten.
Result<void> spread_shapley(const TableBank& bank, std::span<const double> effect_values, std::span<double> phi) {
  std::fill(phi.begin(), phi.end(), 0.0);
  std::size_t i = 0;
  for (const EffectTable& t : bank.tables) VOSTREL_CHECK(spread_effect(t.u, effect_values[i++], phi));
  for (const FactoredEffect& e : bank.factored) VOSTREL_CHECK(spread_effect(e.u, effect_values[i++], phi));
  return {};
}

}  // namespace vostrel
