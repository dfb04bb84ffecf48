/*
 * Reads a model schema by giving each field to the reader for its type and storing the result in
 * the schema under construction. read_record matches the keys and passes on a field's position, so
 * the table of fields and the case numbers must change together.
 */
#include "serialize/json_read/schema.hpp"

#include "serialize/json_read/cat_encoder.hpp"
#include "serialize/json_read/grid.hpp"
#include "serialize/json_read/objective.hpp"
#include "serialize/json_read/record.hpp"

namespace vostrel {
namespace {

// The order here is also the element order of the array form.
constexpr FieldSpec kSchemaFields[] = {{"feature_names"},
                                       {"feature_kinds"},
                                       {"cat_encoders"},
                                       {"class_labels", FieldRule::Optional},
                                       {"objective"}};

Result<std::vector<std::string>> read_strings(JsonCursor& c) { return read_list(c, read_string, "schema names"); }

}  // namespace

Result<ModelSchema> deserialize_model_schema_json(JsonCursor& c) {
  ModelSchema schema;
  static constexpr RecordShape kShape{kModelSchemaTexts, kSchemaFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: schema.feature_names = VOSTREL_TRY(read_strings(c)); break;
      case 1: schema.feature_kinds = VOSTREL_TRY(read_list(c, deserialize_axis_kind_json, "feature kinds")); break;
      case 2: schema.cat_encoders = VOSTREL_TRY(deserialize_cat_encoder_store_json(c)); break;
      case 3: schema.class_labels = VOSTREL_TRY(read_optional(c, read_strings)); break;
      // Only index 4 gets here today; a sixth field would be read as an objective unless it had
      // its own case.
      default: schema.objective = VOSTREL_TRY(deserialize_objective_tag_json(c)); break;
    }
    return {};
  }));
  return schema;
}

}  // namespace vostrel
