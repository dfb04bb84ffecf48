/*
 * Reads the objective settings of a model: link, loss, objective tag, exactness mode and reference
 * measure. Plain enums are cast straight from the position of the matched name, so the order of
 * the variant tables is part of the contract. Variants with a payload store it in a local through
 * a callback while `read_enum` runs, and the result is put together afterwards from that local and
 * the variant index.
 */
#include "serialize/json_read/objective.hpp"

#include "serialize/json_read/record.hpp"

namespace vostrel {
namespace {

// The index found in this table is cast directly to `Link`, so its entries must follow the
// enumerator values; the loss table has the same duty towards `Loss`.
constexpr VariantSpec kLinkVariants[] = {{kLinkNames[0]}, {kLinkNames[1]}, {kLinkNames[2]}};
constexpr VariantSpec kLossVariants[] = {{kLossNames[0]}, {kLossNames[1]}, {kLossNames[2]},
                                         {kLossNames[3]}, {kLossNames[4]}, {kLossNames[5]}};
// `Exact` must stay first: `deserialize_exactness_mode_json` recognises it by index 0.
constexpr VariantSpec kModeVariants[] = {{"Exact"}, {"Approximate", VariantForm::Struct}};
// In RefMeasure::Tag order.
constexpr VariantSpec kMeasureVariants[] = {{"ProductMarginals", VariantForm::Struct},
                                            {"Uniform"},
                                            {"Joint"},
                                            {"ExposureMarginals", VariantForm::Struct}};

constexpr FieldSpec kObjectiveFields[] = {{"link"}, {"loss"}, {"tweedie_rho", FieldRule::Optional}};
constexpr FieldSpec kReasonField[] = {{"reason"}};
constexpr FieldSpec kLaplaceField[] = {{"laplace"}};
constexpr FieldSpec kFloorField[] = {{"floor"}};

}  // namespace

Result<Link> deserialize_link_json(JsonCursor& c) {
  return static_cast<Link>(VOSTREL_TRY(read_unit_enum(c, kLinkVariants)));
}

Result<Loss> deserialize_loss_json(JsonCursor& c) {
  return static_cast<Loss>(VOSTREL_TRY(read_unit_enum(c, kLossVariants)));
}

Result<ObjectiveTag> deserialize_objective_tag_json(JsonCursor& c) {
  ObjectiveTag tag;
  static constexpr RecordShape kShape{kObjectiveTagTexts, kObjectiveFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: tag.link = VOSTREL_TRY(deserialize_link_json(c)); break;
      case 1: tag.loss = VOSTREL_TRY(deserialize_loss_json(c)); break;
      // The rho goes through `read_optional`, matching the Optional rule in the field table,
      // whereas link and loss are read directly.
      default: tag.tweedie_rho = VOSTREL_TRY(read_optional(c, read_f32)); break;
    }
    return {};
  }));
  return tag;
}

Result<ExactnessMode> deserialize_exactness_mode_json(JsonCursor& c) {
  ExactnessMode mode;
  const std::size_t v = VOSTREL_TRY(read_enum(c, kModeVariants, [&](std::size_t) -> Result<void> {
    return read_one_field_variant(c, kExactnessModeApproximateTexts, kReasonField, [&](JsonCursor& in) -> Result<void> {
      // Only the Approximate payload assigns the reason; for `Exact` it keeps its initial value.
      mode.reason = VOSTREL_TRY(read_string(in));
      return {};
    });
  }));
  mode.exact = v == 0;
  return mode;
}

Result<RefMeasure> deserialize_ref_measure_json(JsonCursor& c) {
  // One local serves both payloads, `laplace` and `floor`, since a value holds a single variant.
  // Uniform and Joint never look at it.
  float param = 0.0f;
  auto read_param = [&](JsonCursor& in) -> Result<void> {
    param = VOSTREL_TRY(read_f32(in));
    return {};
  };
  const std::size_t v = VOSTREL_TRY(read_enum(c, kMeasureVariants, [&](std::size_t i) -> Result<void> {
    // The struct variants sit at 0 and 3 in the table, so the fallthrough below stands for
    // ExposureMarginals. Another struct variant would need its own test here.
    if (i == 0) return read_one_field_variant(c, kRefMeasureProductMarginalsTexts, kLaplaceField, read_param);
    return read_one_field_variant(c, kRefMeasureExposureMarginalsTexts, kFloorField, read_param);
  }));
  switch (static_cast<RefMeasure::Tag>(v)) {
    case RefMeasure::Tag::ProductMarginals: return RefMeasure::product_marginals(param);
    case RefMeasure::Tag::Uniform: return RefMeasure::uniform();
    case RefMeasure::Tag::Joint: return RefMeasure::joint();
    case RefMeasure::Tag::ExposureMarginals: return RefMeasure::exposure_marginals(param);
  }
  // Guards against a variant table that has grown beyond the tags handled above.
  return fail(internal_error("reference measure variant out of range"));
}

}  // namespace vostrel
