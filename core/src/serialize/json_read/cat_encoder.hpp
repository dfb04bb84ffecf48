#pragma once
// Readers of the categorical encoders of a model schema: the store, its
// encoder list and each encoder's level list. Only grammar, types and widths
// are checked; uniqueness of encoders and labels is the loaded model's check.
#include <vector>

#include "cat/records.hpp"
#include "error/error.hpp"
#include "serialize/json_read/cursor.hpp"

namespace vostrel {

Result<CatEncoderStore> deserialize_cat_encoder_store_json(JsonCursor& c);
Result<std::vector<CatEncoder>> deserialize_cat_encoders_json(JsonCursor& c);
Result<std::vector<CatLevel>> deserialize_cat_levels_json(JsonCursor& c);

}  // namespace vostrel
