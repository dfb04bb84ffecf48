#pragma once
// Accumulation of tree leaves into raw, unpurified tables on merged cells: the
// per-tree supports, the decomposition plan with its cell budgets, and the
// addition of every tree into the table of its support.
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "error/ids.hpp"
#include "explain/bank.hpp"
#include "explain/measure.hpp"
#include "explain/tensor.hpp"

namespace vostrel {

struct MergedGrids;

// Every planned support mapped to the plan's one sparse flag.
using DecompositionPlan = std::map<FeatureSet, bool>;

// One table under accumulation: the sum of the contributions added so far, in
// raw-score units, over the merged cells of its support.
struct RawTable {
  FeatureSet support;
  std::vector<AxisId> axes;  // one per raw id of the support
  Tensor values;
};

using RawTables = std::map<FeatureSet, RawTable>;

// Supports whose trees are shed into factored effects instead of accumulated.
using FactoredRoutes = std::set<FeatureSet>;

struct Accumulation {
  double f0 = 0.0;  // the model intercept, widened
  RawTables tables;
  FactoredRoutes factored_routes;
};

// The sorted distinct raw features of a tree's split axes.
Result<FeatureSet> support_of_splits(std::span<const AxisProvenance> provenance, std::span<const Split> splits);

// One support per tree, in tree order.
Result<std::vector<FeatureSet>> tree_supports(const Model& model);

// The merged cell count of every raw id of the support, in support order.
Result<std::vector<std::uint64_t>> support_extents(const MergedGrids& grids, const FeatureSet& support);

// Every realised support (trees and correction tables) with its subsets, cut at
// order 2 under Factored, checked against the budgets before any allocation.
Result<DecompositionPlan> complete_decomposition_bank(const Model& model, const MergedGrids& grids,
                                                      const OverflowPolicy& policy,
                                                      std::span<const FeatureSet> supports);

Result<Accumulation> accumulate_tree_supports(const Model& model, const MergedGrids& grids,
                                              const OverflowPolicy& policy, std::span<const FeatureSet> supports,
                                              const DecompositionPlan& plan);

// The leaf a tree routes one tuple of merged cells to, cell i on raw feature
// support[i]. Shared with the mass-conservation gate.
Result<std::uint32_t> tree_leaf_of_cells(std::span<const AxisProvenance> provenance, std::span<const Split> splits,
                                         const MergedGrids& grids, std::span<const std::uint32_t> support,
                                         std::span<const std::uint32_t> cells);

}  // namespace vostrel
