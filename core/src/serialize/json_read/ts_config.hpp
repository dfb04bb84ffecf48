#pragma once
// Reader of the target-statistic settings of a categorical encoder and of its
// three enumerations. No range is tested: a fit checks its settings, a load
// keeps what was stored.
#include "cat/records.hpp"
#include "error/error.hpp"
#include "serialize/json_read/cursor.hpp"

namespace vostrel {

Result<LeakageScheme> deserialize_leakage_scheme_json(JsonCursor& c);
Result<Smooth> deserialize_smooth_json(JsonCursor& c);
Result<CatTarget> deserialize_cat_target_json(JsonCursor& c);
Result<TsConfig> deserialize_ts_config_json(JsonCursor& c);

}  // namespace vostrel
