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

}  // namespace vostrel
