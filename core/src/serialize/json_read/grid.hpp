#pragma once
// Readers of the per-axis records of a model: the border grid list, the axis
// provenance list and single axis kinds. Lengths, orders and cross-references
// are the loaded model's checks, not the reader's.
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "data/grid/border_grid.hpp"
#include "error/error.hpp"
#include "error/ids.hpp"
#include "serialize/json_read/cursor.hpp"

namespace vostrel {

Result<std::vector<BorderGrid>> deserialize_border_grids_json(JsonCursor& c);
Result<std::vector<AxisProvenance>> deserialize_axis_provenance_json(JsonCursor& c);
Result<AxisKind> deserialize_axis_kind_json(JsonCursor& c);

}  // namespace vostrel
