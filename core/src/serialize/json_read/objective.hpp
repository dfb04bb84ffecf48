#pragma once
// Readers of the small tagged records several larger ones share: the objective
// tag with its link and loss, the exactness mode and the reference measure.
// They check the grammar and the type and width of each value only; what the
// values must satisfy is checked after the read.
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "explain/measure.hpp"
#include "loss/objective.hpp"
#include "serialize/json_read/cursor.hpp"

namespace vostrel {

Result<Link> deserialize_link_json(JsonCursor& c);
Result<Loss> deserialize_loss_json(JsonCursor& c);
// link, loss, tweedie_rho (an optional value without a default: it may be left
// out of the object form, never out of the array form).
Result<ObjectiveTag> deserialize_objective_tag_json(JsonCursor& c);
Result<ExactnessMode> deserialize_exactness_mode_json(JsonCursor& c);
Result<RefMeasure> deserialize_ref_measure_json(JsonCursor& c);

}  // namespace vostrel
