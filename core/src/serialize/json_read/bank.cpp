/*
 * Reads a table bank from JSON by recursive descent over one shared cursor. Each record reader
 * pairs a field table with a callback that receives a field's index and reads its value into a
 * fresh record, while the list readers apply such a reader to every element under a label of their
 * own. Control alternates between the two, from bank to effect tables to axes and down to plain
 * numbers. The first error travels back up through every level, and the partly filled records are
 * dropped.
 */
#include "serialize/json_read/bank.hpp"

#include <utility>

#include "serialize/json_read/grid.hpp"
#include "serialize/json_read/objective.hpp"
#include "serialize/json_read/record.hpp"
#include "serialize/json_read/tensor.hpp"

namespace vostrel::json_internal {
namespace {

// A field's position here is the index its reader switches on, and the last field falls to the
// default branch. Inserting or moving an entry without renumbering the cases would store values in
// the wrong members. The same holds for the tables below.
constexpr FieldSpec kBankFields[] = {
    {"f0"}, {"tables"}, {"merged_grids"}, {"w"}, {"factored", FieldRule::Defaulted}};
// The band may be left out of an object; in an array its slot is always there
// while `variance` follows, so a short array names the variance's position.
constexpr FieldSpec kTableFields[] = {{"u"},       {"axes"}, {"values"}, {"support"}, {"se_band", FieldRule::Defaulted},
                                      {"variance"}};
// The two Defaulted fields stand last, so that an array can also end before them, unlike the band
// in the table above.
constexpr FieldSpec kAxisFields[] = {
    {"raw"}, {"borders"}, {"cells"}, {"joint_channels", FieldRule::Defaulted}, {"band_of", FieldRule::Defaulted}};
constexpr FieldSpec kBandFields[] = {{"per_cell"}};
constexpr FieldSpec kFactoredFields[] = {{"u"}, {"axes"}, {"per_axis_w"}, {"boxes"}, {"variance"}};
constexpr FieldSpec kBoxFields[] = {{"p"}, {"low"}};

// Leaves the fields as read: whether the borders suit the cell count is not looked at here.
Result<AxisId> read_axis(JsonCursor& c) {
  AxisId a;
  static constexpr RecordShape kShape{kAxisIdTexts, kAxisFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: a.raw = VOSTREL_TRY(read_u32(c)); break;
      case 1: a.borders = VOSTREL_TRY(read_list(c, read_f32, "axis borders")); break;
      case 2: a.cells = VOSTREL_TRY(read_u32(c)); break;
      case 3:
        // The lambda binds the list label, giving read_optional a reader that takes just the
        // cursor. Channels are read as 8-bit values, while the band map below takes 32-bit ones.
        a.joint_channels = VOSTREL_TRY(read_optional(c, [](JsonCursor& in) {
          return read_list(in, read_u8, "joint channels");
        }));
        break;
      default:
        a.band_of = VOSTREL_TRY(read_optional(c, [](JsonCursor& in) { return read_list(in, read_u32, "band map"); }));
        break;
    }
    return {};
  }));
  return a;
}

Result<SeBand> read_band(JsonCursor& c) {
  SeBand band;
  static constexpr RecordShape kShape{kSeBandTexts, kBandFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t) -> Result<void> {
    // The index is ignored because the shape has a single field.
    band.per_cell = VOSTREL_TRY(deserialize_tensor_json(c));
    return {};
  }));
  return band;
}

// Calls the public list and optional readers defined further down, which in turn call read_axis
// and read_band above; the header's declarations make this order possible.
Result<EffectTable> read_effect_table(JsonCursor& c) {
  EffectTable t;
  static constexpr RecordShape kShape{kEffectTableTexts, kTableFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: t.u = VOSTREL_TRY(deserialize_feature_set_json(c)); break;
      case 1: t.axes = VOSTREL_TRY(deserialize_axis_ids_json(c)); break;
      case 2: t.values = VOSTREL_TRY(deserialize_tensor_json(c)); break;
      case 3: t.support = VOSTREL_TRY(deserialize_tensor_json(c)); break;
      // Not run when an object leaves the band out, so t.se_band then keeps the value it was
      // constructed with.
      case 4: t.se_band = VOSTREL_TRY(deserialize_se_band_json(c)); break;
      default: t.variance = VOSTREL_TRY(read_f64(c)); break;
    }
    return {};
  }));
  return t;
}

// These two read one inner list each and serve as element readers for the list-of-lists functions
// at the end. Inner and outer lists carry different labels, "factored weights" against "factored
// weight lists", which keeps the two levels apart.
Result<std::vector<double>> read_f64s(JsonCursor& c) { return read_list(c, read_f64, "factored weights"); }
Result<std::vector<bool>> read_bools(JsonCursor& c) { return read_list(c, read_bool, "factored masks"); }

Result<FactoredBox> read_box(JsonCursor& c) {
  FactoredBox box;
  static constexpr RecordShape kShape{kFactoredBoxTexts, kBoxFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    if (i == 0) {
      box.p = VOSTREL_TRY(read_list(c, read_f64, "box coefficients"));
    } else {
      // One list of booleans per entry, read by the same function that is offered to other readers
      // through the header.
      box.low = VOSTREL_TRY(deserialize_bool_lists_json(c));
    }
    return {};
  }));
  return box;
}

// Follows the pattern of read_effect_table, but the content is per-axis weight lists and boxes
// instead of tensors. The number of weight lists is not compared with the number of axes here.
Result<FactoredEffect> read_factored(JsonCursor& c) {
  FactoredEffect e;
  static constexpr RecordShape kShape{kFactoredEffectTexts, kFactoredFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: e.u = VOSTREL_TRY(deserialize_feature_set_json(c)); break;
      case 1: e.axes = VOSTREL_TRY(deserialize_axis_ids_json(c)); break;
      case 2: e.per_axis_w = VOSTREL_TRY(deserialize_f64_lists_json(c)); break;
      case 3: e.boxes = VOSTREL_TRY(deserialize_factored_boxes_json(c)); break;
      default: e.variance = VOSTREL_TRY(read_f64(c)); break;
    }
    return {};
  }));
  return e;
}

}  // namespace

Result<TableBank> deserialize_table_bank_json(JsonCursor& c) {
  TableBank bank;
  static constexpr RecordShape kShape{kTableBankTexts, kBankFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: bank.f0 = VOSTREL_TRY(read_f64(c)); break;
      case 1: bank.tables = VOSTREL_TRY(deserialize_effect_tables_json(c)); break;
      case 2: bank.merged_grids = VOSTREL_TRY(deserialize_border_grids_json(c)); break;
      case 3: bank.w = VOSTREL_TRY(deserialize_ref_measure_json(c)); break;
      // Runs only when the document has the field; a bank without it keeps its default-constructed
      // `factored`.
      default: bank.factored = VOSTREL_TRY(deserialize_factored_effects_json(c)); break;
    }
    return {};
  }));
  return bank;
}

Result<std::vector<EffectTable>> deserialize_effect_tables_json(JsonCursor& c) {
  return read_list(c, read_effect_table, "effect tables");
}

Result<std::vector<AxisId>> deserialize_axis_ids_json(JsonCursor& c) { return read_list(c, read_axis, "table axes"); }

Result<std::optional<SeBand>> deserialize_se_band_json(JsonCursor& c) { return read_optional(c, read_band); }

Result<FeatureSet> deserialize_feature_set_json(JsonCursor& c) {
  // Ids are read as plain integers first and wrapped afterwards, since the list reader yields the
  // element type of read_u32. Nothing is sorted or merged: [3,1,3] gives the ids 3, 1, 3.
  const std::vector<std::uint32_t> ids = VOSTREL_TRY(read_list(c, read_u32, "feature set"));
  FeatureSet u;
  u.reserve(ids.size());
  for (const std::uint32_t id : ids) u.push_back(FeatureId{id});
  return u;
}

Result<std::vector<FactoredEffect>> deserialize_factored_effects_json(JsonCursor& c) {
  return read_list(c, read_factored, "factored effects");
}

Result<std::vector<FactoredBox>> deserialize_factored_boxes_json(JsonCursor& c) {
  return read_list(c, read_box, "factored boxes");
}

Result<std::vector<std::vector<double>>> deserialize_f64_lists_json(JsonCursor& c) {
  return read_list(c, read_f64s, "factored weight lists");
}

Result<std::vector<std::vector<bool>>> deserialize_bool_lists_json(JsonCursor& c) {
  return read_list(c, read_bools, "factored mask lists");
}

}  // namespace vostrel::json_internal
