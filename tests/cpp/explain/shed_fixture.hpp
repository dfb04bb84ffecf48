#pragma once
// Fixtures of the factored shedding: the phases up to and including the
// shedding in the bank build's order (supports visited from order 8 down to
// 3, deposits consumed as their support comes), and axis weights for
// hand-made models.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "explain/gates.hpp"
#include "explain/phases_fixture.hpp"
#include "explain/shed.hpp"

namespace vostrel::test {

struct Shed {
  MergedGrids grids;
  AxisWeights weights;
  Accumulation acc;  // raw tables after the fold and the shedding
  std::vector<FactoredEffect> effects;
  DepositMap deposits;  // empty once every support was visited
};

// Positive random weights summing to 1 per raw feature over its merged cells.
inline AxisWeights random_weights(const MergedGrids& grids, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> w(0.05, 1.0);
  AxisWeights out;
  out.measure = RefMeasure::product_marginals(1.0f);
  for (const MergedGrid& g : grids.by_raw) {
    std::vector<double> v(merged_cell_count(g));
    double sum = 0.0;
    for (double& x : v) sum += (x = w(gen));
    for (double& x : v) x /= sum;
    out.weights.push_back(std::move(v));
  }
  return out;
}

// The shedding phase of a bank build under Factored, with the given weights.
inline Result<Shed> run_shed(const Model& m, const MergedGrids& grids, AxisWeights weights) {
  Shed s;
  s.grids = grids;
  s.weights = std::move(weights);
  const OverflowPolicy policy = policy_of(OverflowPolicy::Mode::Factored);
  const std::vector<FeatureSet> supports = VOSTREL_TRY(tree_supports(m));
  const DecompositionPlan plan = VOSTREL_TRY(complete_decomposition_bank(m, s.grids, policy, supports));
  s.acc = VOSTREL_TRY(accumulate_tree_supports(m, s.grids, policy, supports, plan));
  if (m.correction) VOSTREL_CHECK(fold_correction_tables(m.provenance, s.grids, m.correction->tables, s.acc.tables));
  std::map<FeatureSet, std::vector<std::size_t>> trees_of;
  for (std::size_t t = 0; t < supports.size(); ++t)
    if (s.acc.factored_routes.contains(supports[t])) trees_of[supports[t]].push_back(t);
  for (std::size_t q = 8; q >= 3; --q) {
    std::set<FeatureSet> visit;
    for (const auto& [u, ts] : trees_of)
      if (u.size() == q) visit.insert(u);
    for (const auto& [u, boxes] : s.deposits)
      if (u.size() == q) visit.insert(u);
    for (const FeatureSet& u : visit) {
      std::vector<FactoredBox> deposits;
      if (auto node = s.deposits.extract(u)) deposits = std::move(node.mapped());
      const auto it = trees_of.find(u);
      const std::vector<std::size_t> none;
      const std::vector<std::size_t>& ts = it == trees_of.end() ? none : it->second;
      s.effects.push_back(VOSTREL_TRY(
          factored_shed(m, u, ts, s.grids, s.weights, s.acc.tables, std::move(deposits), s.deposits)));
    }
  }
  return s;
}

inline Result<Shed> run_shed(const Model& m, const BinnedMatrix& serve, const RefMeasure& measure) {
  const MergedGrids grids = VOSTREL_TRY(merge_model_grids(m));
  AxisWeights w = VOSTREL_TRY(build_weights(serve, grids, measure, std::nullopt));
  return run_shed(m, grids, std::move(w));
}

// The intercept, the raw tables and the shed effects at one tuple.
inline double shed_sum_at(const Shed& s, std::span<const std::uint32_t> x_cells) {
  double g = raw_sum_at(s.acc, x_cells);
  for (const FactoredEffect& e : s.effects) g += e.value_at_cells(x_cells).value();
  return g;
}

}  // namespace vostrel::test
