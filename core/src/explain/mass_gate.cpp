// The mass-conservation gate: the ensemble's weighted mean under the axis
// weights, computed from the model alone, is the bank's intercept.
#include <vector>

#include "explain/accumulate.hpp"
#include "explain/gates.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// A depth of 32 or more is refused, so each level's bit fits a 32-bit mask and the shift by the
// level stays defined.
constexpr std::size_t kMaxLeafBits = 32;

// Per leaf-bit pattern of one raw feature: the weight of its cells that route
// to it (summed in ascending cell order) and whether any cell does.
struct PatternMass {
  std::uint32_t mask = 0;  // the leaf bits of the levels splitting this feature
  // Both vectors are indexed by the full leaf index, not by packed bits: with mask 0b101 the slots
  // 0, 1, 4 and 5 can be filled and the rest stay zero.
  std::vector<double> mass;
  std::vector<bool> occurs;
};

// Walks the merged cells of one raw feature and files each cell's weight under the leaf bits it
// sets. With the feature split at levels 0 and 2, a cell going left at level 2 alone adds its
// weight to slot 4. The grids must be merged from the same model, or a cell could straddle a
// split.
Result<PatternMass> pattern_mass(const Model& model, const WeightedTree& wt, std::uint32_t raw,
                                 const MergedGrids& grids, const AxisWeights& weights, std::uint64_t n_patterns) {
  if (raw >= grids.by_raw.size()) return fail(internal_error(str_cat("merged grid missing raw feature ", raw)));
  const MergedGrid& grid = grids.by_raw[raw];
  if (raw >= weights.weights.size()) return fail(internal_error(str_cat("weight cache missing raw feature ", raw)));
  const std::vector<double>& w = weights.weights[raw];
  PatternMass out;
  VOSTREL_CHECK(try_resize(out.mass, static_cast<std::size_t>(n_patterns), "mass patterns", 0.0));
  out.occurs.assign(static_cast<std::size_t>(n_patterns), false);
  const std::vector<Split>& splits = wt.tree.splits;
  for (std::size_t l = 0; l < splits.size(); ++l)
    if (model.provenance[splits[l].axis].raw == raw) out.mask |= std::uint32_t{1} << l;
  const std::uint64_t n_cells = merged_cell_count(grid);
  for (std::uint64_t c = 0; c < n_cells; ++c) {
    std::uint32_t pattern = 0;
    for (std::size_t l = 0; l < splits.size(); ++l) {
      // Levels that split another raw feature are passed over, since their axis does not belong to
      // this grid.
      if ((out.mask >> l & 1u) == 0) continue;
      const std::uint8_t b =
          VOSTREL_TRY(rep_model_bin_for_axis(grid, static_cast<std::uint32_t>(c), splits[l].axis));
      if (goes_left(splits[l], b)) pattern |= std::uint32_t{1} << l;
    }
    if (c >= w.size()) return fail(internal_error("mass cell escaped axis weights"));
    out.mass[pattern] += w[c];
    // Kept apart from the mass because a pattern that cells do reach may still weigh zero.
    out.occurs[pattern] = true;
  }
  return out;
}

// Adds every cell of a correction table, weight x value, to m in row-major order.
Result<void> add_correction_mass(const Model& model, const CorrectionTable& table, const AxisWeights& weights,
                                 double& m) {
  std::vector<std::uint32_t> rho;
  for (const std::uint32_t a : table.axes) {
    if (a >= model.provenance.size())
      return fail(internal_error(str_cat("correction mass axis ", a, " absent from provenance")));
    rho.push_back(model.provenance[a].raw);
  }
  // A table without dimensions is a single constant and counts with weight 1.
  if (table.shape.empty()) {
    if (!table.axes.empty()) return fail(internal_error("correction mass tuple shorter than support"));
    if (table.values.empty()) return fail(internal_error("correction mass flat index escaped values"));
    m += table.values[0];
    return {};
  }
  // A zero-length dimension leaves no cells to add. This must be settled first, because the loop
  // below reads a cell before it tests for the end.
  for (const std::uint32_t s : table.shape)
    if (s == 0) return {};
  if (rho.size() > table.shape.size()) return fail(internal_error("correction mass tuple shorter than support"));
  std::vector<std::uint32_t> cell(table.shape.size(), 0);
  for (std::uint64_t flat = 0;; ++flat) {
    double q = 1.0;
    // The index m hides the accumulator m inside this loop; the addition after it goes to the
    // parameter again.
    for (std::size_t m = 0; m < rho.size(); ++m) {
      if (rho[m] >= weights.weights.size())
        return fail(internal_error(str_cat("weight cache missing raw feature ", rho[m])));
      const std::vector<double>& w = weights.weights[rho[m]];
      if (cell[m] >= w.size()) return fail(internal_error("correction mass cell escaped axis weights"));
      q *= w[cell[m]];
    }
    if (flat >= table.values.size()) return fail(internal_error("correction mass flat index escaped values"));
    m += q * table.values[flat];
    // Steps the cell like an odometer, last dimension fastest, in line with flat: for shape {2,
    // 3}, cell (0, 2) at flat 2 becomes (1, 0) at flat 3. When every position wraps, i underflows
    // to the largest size_t, which ends the walk.
    std::size_t i = cell.size();
    while (i-- > 0) {
      if (++cell[i] < table.shape[i]) break;
      cell[i] = 0;
    }
    if (i == static_cast<std::size_t>(-1)) return {};
  }
}

}  // namespace

// Under product weights a leaf's share is the product of its features' pattern masses. With left
// masses 0.3 at level 0 and 0.6 at level 1 on two features, leaf 3 weighs 0.18 and leaf 0 weighs
// 0.7 x 0.4 = 0.28. A tree without splits yields its one leaf value. The tree's own weight is left
// to the caller.
Result<double> tree_mass(const Model& model, const WeightedTree& wt, const MergedGrids& grids,
                         const AxisWeights& weights) {
  const FeatureSet support = VOSTREL_TRY(support_of_splits(model.provenance, wt.tree.splits));
  const std::size_t depth = wt.tree.splits.size();
  if (depth >= kMaxLeafBits) return fail(internal_error("split level escaped the leaf index"));
  const std::uint64_t n_patterns = std::uint64_t{1} << depth;
  std::vector<PatternMass> per_feature;
  per_feature.reserve(support.size());
  for (const FeatureId id : support)
    per_feature.push_back(VOSTREL_TRY(pattern_mass(model, wt, id.value, grids, weights, n_patterns)));
  // The features' leaf bits are disjoint, so every leaf index is one pattern per feature.
  const std::vector<float>& leaves = wt.tree.leaves;
  double mass = 0.0;
  for (std::uint64_t leaf = 0; leaf < n_patterns; ++leaf) {
    double r = 1.0;
    bool occurs = true;
    for (const PatternMass& p : per_feature) {
      const std::uint32_t pattern = static_cast<std::uint32_t>(leaf) & p.mask;
      if (!p.occurs[pattern]) {
        occurs = false;
        break;
      }
      r *= p.mass[pattern];
    }
    if (!occurs) continue;
    // Tested after the skip above, so a short leaf vector is an error just when a reachable leaf
    // lies beyond it.
    if (leaf >= leaves.size())
      return fail(internal_error(str_cat("mass: oblivious leaf index ", leaf, " escaped 0..", leaves.size())));
    mass += static_cast<double>(leaves[leaf]) * r;
  }
  return mass;
}

Result<void> check_mass_conservation(const Model& model, double bank_f0, const AxisWeights& weights,
                                     ScoreScale* scale) {
  const double tol = gate_tolerance(model);
  const MergedGrids grids = VOSTREL_TRY(merge_model_grids(model));
  double m = static_cast<double>(model.f0);
  for (const WeightedTree& wt : model.trees)
    m = m + VOSTREL_TRY(tree_mass(model, wt, grids, weights)) * static_cast<double>(wt.weight);
  if (model.correction)
    for (const CorrectionTable& t : model.correction->tables) VOSTREL_CHECK(add_correction_mass(model, t, weights, m));
  // Captures the finished sum, so judging at another tolerance does not walk the trees again.
  auto verdict = [&](double t) -> Result<void> {
    if (!within_gate_tolerance(m - bank_f0, t)) return fail(CoreError::invariant_violated(Invariant::MassConservation));
    return {};
  };
  return judge_at_scale(
      tol, verdict, [](const CoreError& e) { return is_invariant(e, Invariant::MassConservation); },
      [&](bool full) { return scale_of(model, scale, full); });
}

}  // namespace vostrel
