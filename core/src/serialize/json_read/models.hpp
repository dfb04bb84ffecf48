#pragma once
// Readers of the four model records kept in documents: the tree model, the
// multiclass tree model, the tables-only model and the multiclass tables-only
// model. They check the JSON form only; versions, lengths and indices are the
// documents layer's rules and the kind's validation after the read. Nothing
// run-time only (gate reports, fit reports, joint variances) is ever read.
#include <vector>

#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "scoring/multiclass.hpp"
#include "serialize/json_read/cursor.hpp"
#include "table_model/multiclass_tables.hpp"
#include "table_model/table_model.hpp"

namespace vostrel::json_internal {

Result<Model> deserialize_model_json(JsonCursor& c);
Result<std::vector<Model>> deserialize_model_list_json(JsonCursor& c);
Result<MultiClassModel> deserialize_multiclass_model_json(JsonCursor& c);

Result<TableModel> deserialize_table_model_json(JsonCursor& c);
Result<std::vector<TableModel>> deserialize_table_model_list_json(JsonCursor& c);
Result<MultiClassTableModel> deserialize_multiclass_table_model_json(JsonCursor& c);

}  // namespace vostrel::json_internal
