#pragma once
// The rating basis a `tables` call may rebase its export on, read from JSON:
// {"reference":[...]} (members in any order, others ignored) or the array
// form [[...]]; each reference {"feature_set":[...],"coord":[...]} or
// [feature_set, coord], every number a u32. Only the form is checked here;
// whether a reference names a dense table and fits it is the export
// builder's check.
//
// Unlike the document readers, values of ignored members count towards the
// 127 open arrays and objects: a basis is small, and a deep ignored value is
// refused with "recursion limit exceeded" rather than scanned.
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "serialize/json_read/cursor.hpp"
#include "table_model/rating_export.hpp"

namespace vostrel {

// The reference list at the cursor (the value of the member "reference").
Result<std::vector<RatingReference>> deserialize_rating_reference(JsonCursor& c);
// One RatingBasis at the cursor.
Result<RatingBasis> deserialize_rating_basis(JsonCursor& c);
// The whole text as one RatingBasis, whitespace only after it; errors are the
// reader's own, each ending " at line L column C".
Result<RatingBasis> read_rating_basis_json(std::string_view text);

}  // namespace vostrel
