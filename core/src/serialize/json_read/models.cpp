/*
 * Reads the tree and tables-only models, alone, in lists or as multiclass records. Each reader
 * gives `read_record` a field table and a callback that picks the member by field index. The
 * fields common to both model kinds go through one helper, and both multiclass kinds share one
 * template that takes the class list reader as an argument. A record is filled locally and handed
 * back only when every step has succeeded.
 */
#include "serialize/json_read/models.hpp"

#include "serialize/json_read/bank.hpp"
#include "serialize/json_read/grid.hpp"
#include "serialize/json_read/objective.hpp"
#include "serialize/json_read/record.hpp"
#include "serialize/json_read/schema.hpp"
#include "serialize/json_read/trees.hpp"

namespace vostrel::json_internal {
namespace {

// The positions are the indices used in `deserialize_model_json`, and 2 to 6 are also those of
// `read_serving_field`. Inserting a field before `schema_version` shifts both.
constexpr FieldSpec kModelFields[] = {{"f0"},   {"trees"},  {"grids"},          {"provenance"},
                                      {"link"}, {"mode"},   {"schema"},         {"schema_version"},
                                      {"correction", FieldRule::Defaulted}};
// From `grids` to `schema` the order must match the tree model's table, because one constant
// offset maps one onto the other.
constexpr FieldSpec kTableModelFields[] = {{"bank"}, {"grids"},  {"provenance"},    {"link"},
                                           {"mode"}, {"schema"}, {"schema_version"}};
constexpr FieldSpec kMultiClassFields[] = {{"classes"}, {"class_labels"}, {"schema_version"}};

Result<std::vector<std::string>> read_labels(JsonCursor& c) { return read_list(c, read_string, "class labels"); }

// The fields every model kind shares, at their index in the tree model's
// field list (grids 2 .. schema 6); the tables model's are one lower.
template <class M>
Result<void> read_serving_field(JsonCursor& c, M& m, std::size_t shared_index) {
  // Expects 2 to 6 only: the default case takes any other index as the schema, so callers must
  // handle their own fields first.
  switch (shared_index) {
    case 2: m.grids = VOSTREL_TRY(deserialize_border_grids_json(c)); break;
    case 3: m.provenance = VOSTREL_TRY(deserialize_axis_provenance_json(c)); break;
    case 4: m.link = VOSTREL_TRY(deserialize_link_json(c)); break;
    case 5: m.mode = VOSTREL_TRY(deserialize_exactness_mode_json(c)); break;
    default: m.schema = VOSTREL_TRY(deserialize_model_schema_json(c)); break;
  }
  return {};
}

// The multiclass record of either kind: classes read by `read_classes`.
template <class MC, class ReadClasses>
Result<MC> read_multiclass(JsonCursor& c, const RecordTexts& texts, ReadClasses&& read_classes) {
  MC mc;
  // Built on each call because the texts arrive as a parameter; the single-model readers have
  // fixed texts and use a static constant.
  const RecordShape shape{texts, kMultiClassFields};
  VOSTREL_CHECK(read_record(c, shape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      // Reads the whole class list; the argument decides whether the elements are tree models or
      // tables-only models.
      case 0: mc.classes = VOSTREL_TRY(read_classes(c)); break;
      case 1: mc.class_labels = VOSTREL_TRY(read_labels(c)); break;
      default: mc.schema_version = VOSTREL_TRY(read_u32(c)); break;
    }
    return {};
  }));
  return mc;
}

}  // namespace

Result<Model> deserialize_model_json(JsonCursor& c) {
  Model m;
  static constexpr RecordShape kShape{kModelTexts, kModelFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: m.f0 = VOSTREL_TRY(read_f32(c)); break;
      case 1: m.trees = VOSTREL_TRY(deserialize_model_trees_json(c)); break;
      case 7: m.schema_version = VOSTREL_TRY(read_u32(c)); break;
      // `correction` is the only field in these tables with the Defaulted rule.
      case 8: m.correction = VOSTREL_TRY(deserialize_correction_bank_json(c)); break;
      // Indices 0, 1, 7 and 8 are taken above, which leaves exactly the shared range 2 to 6.
      default: return read_serving_field(c, m, i);
    }
    return {};
  }));
  return m;
}

Result<std::vector<Model>> deserialize_model_list_json(JsonCursor& c) {
  return read_list(c, deserialize_model_json, "multiclass classes");
}

Result<MultiClassModel> deserialize_multiclass_model_json(JsonCursor& c) {
  return read_multiclass<MultiClassModel>(c, kMultiClassModelTexts, deserialize_model_list_json);
}

Result<TableModel> deserialize_table_model_json(JsonCursor& c) {
  TableModel m;
  static constexpr RecordShape kShape{kTableModelTexts, kTableModelFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: m.bank = VOSTREL_TRY(deserialize_table_bank_json(c)); break;
      case 6: m.schema_version = VOSTREL_TRY(read_u32(c)); break;
      // Moves this table's 1 to 5 onto the shared 2 to 6: `grids` is 1 here and 2 there, `schema`
      // 5 here and 6 there.
      default: return read_serving_field(c, m, i + 1);
    }
    return {};
  }));
  return m;
}

Result<std::vector<TableModel>> deserialize_table_model_list_json(JsonCursor& c) {
  return read_list(c, deserialize_table_model_json, "multiclass tables classes");
}

Result<MultiClassTableModel> deserialize_multiclass_table_model_json(JsonCursor& c) {
  return read_multiclass<MultiClassTableModel>(c, kMultiClassTableModelTexts, deserialize_table_model_list_json);
}

}  // namespace vostrel::json_internal
