#pragma once
// Multiclass tables-only models: one tables model per class.
#include <cstdint>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "table_model/table_model.hpp"

namespace vostrel {

struct MultiClassTableModel {
  std::vector<TableModel> classes;
  std::vector<std::string> class_labels;
  std::uint32_t schema_version = kTablesSchemaVersion;

  // The lowest schema version the model may carry: 7 with classes, 2 without.
  std::uint32_t required_schema_version() const;
  Result<void> validate() const;
};

// n x K raw scores, row-major (row r, class k at r * K + k); `cell_maps`, when
// given, holds one set per class as `TableModel::build_cell_maps` built it.
Result<std::vector<float>> multiclass_tables_predict_raw(const MultiClassTableModel& mc, const BinnedMatrix& x,
                                                         const std::vector<CellMaps>* cell_maps = nullptr);
Result<std::vector<float>> multiclass_tables_predict_proba(const MultiClassTableModel& mc, const BinnedMatrix& x,
                                                           const std::vector<CellMaps>* cell_maps = nullptr);

}  // namespace vostrel
