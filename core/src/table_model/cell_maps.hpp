#pragma once
// Serve-time cell maps of one tables model: the binding of its serve grids to
// the bank's merged cells, built once for repeated scoring, with copies of the
// inputs they were built from (those copies identify the model they belong to).
#include <vector>

#include "cat/records.hpp"
#include "data/grid/binned_matrix.hpp"
#include "data/grid/border_grid.hpp"
#include "explain/bank_scoring.hpp"

namespace vostrel {

struct CellMaps {
  std::vector<CellMap> maps;  // one per raw feature of the bank
  std::vector<BorderGrid> merged_grids;
  std::vector<BorderGrid> grids;
  std::vector<AxisProvenance> provenance;
  std::vector<CatEncoder> encoders;
};

}  // namespace vostrel
