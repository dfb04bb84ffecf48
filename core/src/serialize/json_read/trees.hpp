#pragma once
// Readers of a tree model's trees and cell corrections. The tree reader is the
// one record reader that checks what it reads: every tree passes the shape
// check of the oblivious-trees module before it is kept. Axes and bins against
// the grids are the loaded model's checks.
#include <optional>
#include <vector>

#include "engine/mod/correction.hpp"
#include "engine/mod/tree.hpp"
#include "error/error.hpp"
#include "serialize/json_read/cursor.hpp"

namespace vostrel::json_internal {

Result<std::vector<Split>> deserialize_splits_json(JsonCursor& c);
// A list of [weight, tree] pairs in boosting order.
Result<std::vector<WeightedTree>> deserialize_model_trees_json(JsonCursor& c);

Result<std::vector<std::vector<std::uint32_t>>> deserialize_u32_lists_json(JsonCursor& c);
Result<std::vector<CorrectionTable>> deserialize_correction_tables_json(JsonCursor& c);
// `null` is none; `{"tables": []}` an empty bank.
Result<std::optional<CorrectionBank>> deserialize_correction_bank_json(JsonCursor& c);

}  // namespace vostrel::json_internal
