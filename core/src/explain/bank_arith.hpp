#pragma once
// Bank arithmetic and the rebuild of a purified bank from raw (unpurified)
// effect tables.
#include <cstdint>
#include <vector>

#include "data/grid/border_grid.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"
#include "explain/measure.hpp"

namespace vostrel {

// Adds the delta's intercept and tables into the target, keeping the target's
// measure and factored effects. A matched table must have the target's extents
// and matching axes; a new support is inserted at its support position. Every
// table is checked before anything changes, so a refused delta leaves the
// target as it was. The touched tables' variances are recomputed under the
// target's own weights.
Result<void> add_bank_assign(TableBank& target, const TableBank& delta);

// One unpurified effect table on the merged cells of its support. `axes`, when
// given, are the table's own (one per raw feature of `u`): a stored joint grid
// keeps no channels, so only they can say which of its raw features are joint.
struct RawEffect {
  FeatureSet u;
  Tensor values;
  Tensor support;
  std::vector<AxisId> axes;
};

Result<void> validate_bank_merged_grid(const BorderGrid& grid, std::uint64_t index);

// A purified bank from raw effects on the stored merged grids, the weights read
// from the raw supports; the stored grids are kept as they are. Every table,
// created ones included, takes the axis the raw effects give for its raw
// feature, else the axis of the stored grid; raw effects that give one raw
// feature two different axes are refused.
Result<TableBank> bank_from_raw_effects(double f0, std::vector<BorderGrid> merged_grids, const RefMeasure& measure,
                                        std::vector<RawEffect> raw_effects);

}  // namespace vostrel
