#pragma once
// Reader of a model schema, shared by tree models and tables-only models.
// Lengths and cross-references are the loaded model's checks.
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "serialize/json_read/cursor.hpp"

namespace vostrel {

// feature_names, feature_kinds, cat_encoders, class_labels (an optional value
// without a default: absent or null is none, [] is a present empty list; the
// array form must hold it), objective.
Result<ModelSchema> deserialize_model_schema_json(JsonCursor& c);

}  // namespace vostrel
