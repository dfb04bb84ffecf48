#pragma once
// Loading the four JSON documents: the whole text read as one envelope, the
// schema versions settled (tree and tables documents may be raised from older
// versions), then the kind's load check, which alone yields the model. Every
// read failure is a serialization error whose text ends in the position.
#include <string_view>

#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "scoring/multiclass.hpp"
#include "table_model/multiclass_tables.hpp"
#include "table_model/table_model.hpp"

namespace vostrel {

Result<Model> decode_model_json(std::string_view text);
Result<TableModel> decode_tables_json(std::string_view text);
Result<MultiClassModel> decode_multiclass_json(std::string_view text);
Result<MultiClassTableModel> decode_multiclass_tables_json(std::string_view text);

// Raises a tables model's own version to the current one when its content
// allows; the range and below refusals name "tables JSON model".
Result<void> migrate_table_model_json(TableModel& model);

}  // namespace vostrel
