#pragma once
// Loading the four binary documents: magic (all but the tree document),
// budget from the body length, envelope and model on one budgeted reader,
// the whole body consumed, then the kind's load check, which alone yields
// the model. A decode failure is a serialization error whose message is the
// failure's printed form. The binary path migrates nothing.
#include <cstdint>
#include <span>

#include "error/error.hpp"
#include "engine/mod/model.hpp"
#include "scoring/multiclass.hpp"
#include "table_model/multiclass_tables.hpp"
#include "table_model/table_model.hpp"

namespace vostrel {

// Any input is taken as a tree-model document; there is no magic to miss.
Result<Model> decode_model_bytes(std::span<const std::uint8_t> input);
Result<TableModel> decode_tables_bytes(std::span<const std::uint8_t> input);
Result<MultiClassModel> decode_multiclass_bytes(std::span<const std::uint8_t> input);
Result<MultiClassTableModel> decode_multiclass_tables_bytes(std::span<const std::uint8_t> input);

}  // namespace vostrel
