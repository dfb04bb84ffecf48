#pragma once
// Factored shedding of high-order effects: the trees of a support of order 3 to
// 8 become boxes on its merged cells, the boxes are centred under the axis
// weights, and what centring removes is handed down one order (as deposited
// boxes above order 3, as additions to pair raw tables at order 3), so the sum
// of the intercept, the tables and the factored effects stays exact.
#include <cstddef>
#include <map>
#include <span>
#include <vector>

#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "error/ids.hpp"
#include "explain/accumulate.hpp"
#include "explain/bank.hpp"
#include "explain/tensor.hpp"
#include "explain/weights.hpp"

namespace vostrel {

struct MergedGrids;

// Boxes waiting for a lower-order support to be shed, keyed by that support.
using DepositMap = std::map<FeatureSet, std::vector<FactoredBox>>;

// Low-side and high-side masses of a box, one per axis.
struct SideWeights {
  std::vector<double> lo;
  std::vector<double> hi;
};

Result<SideWeights> side_weights(std::span<const std::vector<bool>> masks,
                                 std::span<const std::vector<double>> weights);

// Centres the corner coefficients along every axis in order, in place; returns
// per axis e the 2^(k-1) means it removed, entry t indexed by the sides of the
// other axes (ascending, bit i the i-th of them, 1 = low).
Result<std::vector<std::vector<double>>> center_box_capturing(std::span<double> p, std::span<const double> lo,
                                                              std::span<const double> hi);

// values[x][y] += c[a[x] + 2 * b[y]] at every cell of a rank-2 table.
Result<void> add_marginal_pair(Tensor& values, const std::vector<bool>& a, const std::vector<bool>& b,
                               std::span<const double> c);

// The boxes of one tree of support u before centring, equal to weight x leaf at
// every tuple of merged cells: one rank-one box when every raw feature is split
// once, else one region box per region tuple whose value is not zero.
Result<std::vector<FactoredBox>> factored_tree_boxes(const Model& model, const FeatureSet& u, const WeightedTree& wt,
                                                     const MergedGrids& grids);

// Centres the boxes of support u and sheds what centring removes; a raw table
// held for u itself (a folded cell correction) joins as one box per non-zero
// cell first, so its values are kept. On failure the maps keep what was
// already added and are to be discarded.
Result<FactoredEffect> shed_boxes(const FeatureSet& u, std::vector<std::vector<double>> per_axis_w,
                                  std::vector<AxisId> axes, std::vector<FactoredBox> boxes, bool merge,
                                  const MergedGrids& grids, RawTables& raw, DepositMap& deposit_map);

// The factored effect of u from its trees (indices into model.trees) after the
// deposits higher orders left for it. Prints one "[shed]" line when
// VOSTREL_PROFILE is present, looked up once per call.
Result<FactoredEffect> factored_shed(const Model& model, const FeatureSet& u, std::span<const std::size_t> trees,
                                     const MergedGrids& grids, const AxisWeights& weights, RawTables& raw,
                                     std::vector<FactoredBox> deposits, DepositMap& deposit_map);

}  // namespace vostrel
