#pragma once
// Serve-time cell maps of one tables model: the binding of its serve grids to
// the bank's merged cells, built once for repeated scoring, with a record of
// the model storage they were built from, which says in O(1) which model they
// belong to. Made for serving, they also carry the bank compiled under them.
#include <cstddef>
#include <memory>
#include <vector>

#include "cat/records.hpp"
#include "data/grid/binned_matrix.hpp"
#include "data/grid/border_grid.hpp"
#include "explain/bank_scoring.hpp"

namespace vostrel {

struct TableModel;

// Where a model keeps what its cell maps and compiled bank are built from:
// the buffers of its grids, provenance, encoders, merged grids, tables and
// factored effects. Two models alive at once never share a buffer, and a
// model that is moved keeps its buffers, so equal records say the maps were
// built from this model's own storage; a copy of a model has storage of its
// own and is refused. The maps are for a model that outlives them unchanged.
struct ModelStorage {
  const void* grids = nullptr;
  const void* provenance = nullptr;
  const void* encoders = nullptr;
  const void* merged_grids = nullptr;
  const void* tables = nullptr;
  const void* factored = nullptr;
  std::size_t n_grids = 0;
  std::size_t n_provenance = 0;
  std::size_t n_encoders = 0;
  std::size_t n_merged_grids = 0;
  std::size_t n_tables = 0;
  std::size_t n_factored = 0;

  friend bool operator==(const ModelStorage&, const ModelStorage&) = default;
};

ModelStorage storage_of(const TableModel& model);

struct CellMaps {
  std::vector<CellMap> maps;  // one per raw feature of the bank
  ModelStorage built_for;
  // The model's bank compiled under `maps` (TableModel::build_serve_maps);
  // absent from TableModel::build_cell_maps, whose callers compile per call.
  std::shared_ptr<const CompiledBank> compiled;
};

}  // namespace vostrel
