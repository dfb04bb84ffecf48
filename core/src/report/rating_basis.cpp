/*
 * Reads a rating basis from JSON by nesting readers: the text reader runs the basis reader, which
 * passes its one member to the reference list reader, and a reference in turn reads two lists of
 * u32 ids. The first error goes straight back to the caller, so a partly filled basis is not
 * returned.
 */
#include "report/rating_basis.hpp"

#include <cstdint>

#include "serialize/json_read/record.hpp"

namespace vostrel {
namespace {

Result<std::vector<std::uint32_t>> read_ids(JsonCursor& c) { return read_list(c, read_u32, "rating basis ids"); }

Result<RatingReference> read_reference(JsonCursor& c) {
  // The order matters: the callback below takes index 0 as feature_set and anything else as coord.
  static constexpr FieldSpec kFields[] = {{"feature_set"}, {"coord"}};
  static constexpr RecordShape kShape{kRatingReferenceTexts, kFields, {}, false, true};
  RatingReference r;
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    (i == 0 ? r.feature_set : r.coord) = VOSTREL_TRY(read_ids(c));
    return {};
  }));
  return r;
}

}  // namespace

Result<std::vector<RatingReference>> deserialize_rating_reference(JsonCursor& c) {
  return read_list(c, read_reference, "rating basis references");
}

Result<RatingBasis> deserialize_rating_basis(JsonCursor& c) {
  static constexpr FieldSpec kFields[] = {{"reference"}};
  static constexpr RecordShape kShape{kRatingBasisTexts, kFields, {}, false, true};
  RatingBasis basis;
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t) -> Result<void> {
    basis.reference = VOSTREL_TRY(deserialize_rating_reference(c));
    return {};
  }));
  return basis;
}

Result<RatingBasis> read_rating_basis_json(std::string_view text) {
  return read_json_text(text, deserialize_rating_basis);
}

}  // namespace vostrel
