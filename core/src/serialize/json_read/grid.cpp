/*
 * Turns the JSON of border grids and axis provenance into records by handing field tables and
 * callbacks to the shared record, list and enum readers. Each callback gets a field index and
 * stores the value in a local record, which is returned only if the whole read succeeds. A
 * provenance entry reads its kind through the same axis kind reader that is offered to other
 * callers.
 */
#include "serialize/json_read/grid.hpp"

#include "serialize/json_read/record.hpp"

namespace vostrel {
namespace {

// A name's position is the index `read_grid` switches on, so reordering the table means reordering
// the cases.
constexpr FieldSpec kGridFields[] = {{"borders"}, {"n_bins"}, {"missing_bin"}};
constexpr FieldSpec kProvenanceFields[] = {{"raw"}, {"kind"}};
// In AxisKind::Tag order.
constexpr VariantSpec kAxisKindVariants[] = {{"Numeric"}, {"CategoricalTS", VariantForm::Struct}, {"Missing"}};
constexpr FieldSpec kEncodingField[] = {{"encoding"}};

Result<BorderGrid> read_grid(JsonCursor& c) {
  BorderGrid grid;
  static constexpr RecordShape kShape{kBorderGridTexts, kGridFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: grid.borders = VOSTREL_TRY(read_list(c, read_f32, "grid borders")); break;
      case 1: grid.n_bins = VOSTREL_TRY(read_u16(c)); break;
      default: grid.missing_bin = VOSTREL_TRY(read_u8(c)); break;
    }
    return {};
  }));
  return grid;
}

Result<AxisProvenance> read_provenance(JsonCursor& c) {
  AxisProvenance prov;
  static constexpr RecordShape kShape{kAxisProvenanceTexts, kProvenanceFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    // Index 0 is `raw`; the table has two entries, so the other branch is `kind`.
    if (i == 0) {
      prov.raw = VOSTREL_TRY(read_u32(c));
    } else {
      prov.kind = VOSTREL_TRY(deserialize_axis_kind_json(c));
    }
    return {};
  }));
  return prov;
}

}  // namespace

Result<std::vector<BorderGrid>> deserialize_border_grids_json(JsonCursor& c) {
  return read_list(c, read_grid, "border grids");
}

Result<std::vector<AxisProvenance>> deserialize_axis_provenance_json(JsonCursor& c) {
  return read_list(c, read_provenance, "axis provenance");
}

Result<AxisKind> deserialize_axis_kind_json(JsonCursor& c) {
  // Assigned only by the variant callback and used only for CategoricalTS, so the 0 never reaches
  // the other kinds.
  std::uint8_t encoding = 0;
  // The callback ignores the variant index because CategoricalTS is the only variant declared with
  // a struct form.
  const std::size_t v = VOSTREL_TRY(read_enum(c, kAxisKindVariants, [&](std::size_t) -> Result<void> {
    return read_one_field_variant(c, kAxisKindCategoricalTSTexts, kEncodingField, [&](JsonCursor& in) -> Result<void> {
      encoding = VOSTREL_TRY(read_u8(in));
      return {};
    });
  }));
  switch (static_cast<AxisKind::Tag>(v)) {
    case AxisKind::Tag::Numeric: return AxisKind::numeric();
    case AxisKind::Tag::CategoricalTS: return AxisKind::categorical_ts(TsEncodingId{encoding});
    case AxisKind::Tag::Missing: return AxisKind::missing();
  }
  // Reached only if the variant table has an entry with no matching tag.
  return fail(internal_error("axis kind variant out of range"));
}

}  // namespace vostrel
