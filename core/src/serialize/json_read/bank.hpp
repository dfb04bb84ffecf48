#pragma once
// Readers of a table bank and the records only a bank holds: effect tables,
// their axes and bands, feature sets, factored effects and their boxes. Only
// the JSON form and element ranges are checked here; how the fields fit
// together is the tables model's load check.
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "error/ids.hpp"
#include "explain/bank.hpp"
#include "serialize/json_read/cursor.hpp"

namespace vostrel::json_internal {

Result<TableBank> deserialize_table_bank_json(JsonCursor& c);
Result<std::vector<EffectTable>> deserialize_effect_tables_json(JsonCursor& c);
Result<std::vector<AxisId>> deserialize_axis_ids_json(JsonCursor& c);
Result<std::optional<SeBand>> deserialize_se_band_json(JsonCursor& c);
// Raw ids in document order, repeats kept.
Result<FeatureSet> deserialize_feature_set_json(JsonCursor& c);

Result<std::vector<FactoredEffect>> deserialize_factored_effects_json(JsonCursor& c);
Result<std::vector<FactoredBox>> deserialize_factored_boxes_json(JsonCursor& c);
Result<std::vector<std::vector<double>>> deserialize_f64_lists_json(JsonCursor& c);
Result<std::vector<std::vector<bool>>> deserialize_bool_lists_json(JsonCursor& c);

}  // namespace vostrel::json_internal
