#include "table_model/multiclass_tables.hpp"

#include "scoring/multiclass.hpp"

namespace vostrel {

std::uint32_t MultiClassTableModel::required_schema_version() const {
  return classes.empty() ? kLowestSchemaVersion : kTablesSchemaVersion;
}

Result<void> MultiClassTableModel::validate() const {
  const std::uint32_t req = required_schema_version();
  if (schema_version < req || schema_version > kHighestSchemaVersion)
    return fail(CoreError::serialization(str_cat("multiclass tables schema_version ", schema_version, " outside ", req,
                                                 "..=", kHighestSchemaVersion)));
  const std::size_t k = classes.size();
  if (k < 2) return fail(CoreError::invalid_input(str_cat("multiclass tables model must have >= 2 classes, got ", k)));
  if (class_labels.size() != k)
    return fail(CoreError::shape_mismatch(
        str_cat("multiclass tables class_labels len ", class_labels.size(), " != class count ", k)));
  VOSTREL_CHECK(check_unique_class_labels(class_labels));
  VOSTREL_CHECK(classes[0].validate());
  for (std::size_t c = 1; c < k; ++c) {
    VOSTREL_CHECK(classes[c].validate());
    if (!(classes[c].grids == classes[0].grids))
      return fail(CoreError::shape_mismatch(str_cat("multiclass tables class ", c, " grids differ from class 0")));
    if (!(classes[c].provenance == classes[0].provenance))
      return fail(CoreError::shape_mismatch(str_cat("multiclass tables class ", c, " provenance differ from class 0")));
  }
  return {};
}

}  // namespace vostrel
