/*
 * Writes the records that tree and tables models have in common, once as bytes and once as JSON.
 * The two serving-record functions at the end write a whole set by calling the per-field writers
 * in a fixed order; the model schema pulls in the encoders, which pull in their levels and
 * settings. A choice becomes an index followed by its payload in bytes, and a name, with payload
 * fields where there are any, in JSON. Several of the small writers are also called directly by
 * the other model writers.
 */
#include "serialize/schema_writers.hpp"

#include "serialize/json_forms.hpp"

namespace vostrel {
namespace {

// The variant index of an enumeration, one byte for every enumeration here.
template <class E>
std::uint32_t index_of(E e) {
  // The stored number is the enumerator's own value, so reordering or inserting enumerators
  // changes what existing bytes mean.
  return static_cast<std::uint32_t>(e);
}

// Field widths are part of the format: a u16 bin count and a one-byte missing bin here, while the
// JSON form passes both as u64.
void write_grid_binary(BinWriter& w, const BorderGrid& g) {
  w.write_f32_list(g.borders);
  w.write_u16(g.n_bins);
  w.write_byte(g.missing_bin);
}

// Each choice is an index, then only the field that choice uses. Ordered with n_perms 4 gives its
// index and the u32 4, while LeaveOneOut gives the index alone. Nothing marks a payload as left
// out, so a reader must branch on the index in the same way.
void write_ts_config_binary(BinWriter& w, const TsConfig& c) {
  w.write_variant_index(index_of(c.leakage.tag));
  if (c.leakage.tag == LeakageScheme::Tag::Ordered) w.write_u32(c.leakage.n_perms);
  if (c.leakage.tag == LeakageScheme::Tag::KFold) w.write_u32(c.leakage.k);
  w.write_variant_index(index_of(c.smooth.tag));
  if (c.smooth.tag == Smooth::Tag::Fixed) w.write_f32(c.smooth.m);
  w.write_variant_index(index_of(c.target.tag));
  if (c.target.tag == CatTarget::Tag::ClassFreq) w.write_u32(c.target.class_index);
  w.write_u32(c.target_borders);
  w.write_u32(c.one_hot_max_size);
  w.write_f32(c.min_data_per_group);
}

void write_level_binary(BinWriter& w, const CatLevel& l) {
  w.write_string(l.label);
  serialize_strings_binary(w, l.members);
  w.write_f32(l.encoding);
  w.write_byte(l.bin);
  w.write_f32(l.weight);
}

void write_encoder_binary(BinWriter& w, const CatEncoder& e) {
  w.write_u32(e.raw.value);
  w.write_byte(e.id.value);
  w.write_list(std::span<const CatLevel>(e.levels), write_level_binary);
  w.write_f32(e.base);
  write_ts_config_binary(w, e.config);
}

using json_forms::begin_variant;
using json_forms::end_variant;

void write_grid_json(JsonWriter& w, const BorderGrid& g) {
  w.begin_object();
  serialize_borders_field_json(w, g.borders);
  w.member_u64("n_bins", g.n_bins);
  w.member_u64("missing_bin", g.missing_bin);
  w.end_object();
}

// A choice with a payload opens a variant and writes its field inside; a choice without one is a
// bare string. The key is written before each switch, so a new tag needs its own case or the key
// is left with no value.
void write_ts_config_json(JsonWriter& w, const TsConfig& c) {
  w.begin_object();
  w.key("leakage");
  switch (c.leakage.tag) {
    case LeakageScheme::Tag::Ordered:
      begin_variant(w, "Ordered");
      w.member_u64("n_perms", c.leakage.n_perms);
      end_variant(w);
      break;
    case LeakageScheme::Tag::KFold:
      begin_variant(w, "KFold");
      w.member_u64("k", c.leakage.k);
      end_variant(w);
      break;
    case LeakageScheme::Tag::LeaveOneOut: w.write_string("LeaveOneOut"); break;
  }
  w.key("smooth");
  // Any tag other than Fixed comes out as Auto.
  if (c.smooth.tag == Smooth::Tag::Fixed) {
    begin_variant(w, "Fixed");
    w.member_f32("m", c.smooth.m);
    end_variant(w);
  } else {
    w.write_string("Auto");
  }
  w.key("target");
  switch (c.target.tag) {
    case CatTarget::Tag::Mean: w.write_string("Mean"); break;
    case CatTarget::Tag::LogMean: w.write_string("LogMean"); break;
    case CatTarget::Tag::Count: w.write_string("Count"); break;
    case CatTarget::Tag::ClassFreq:
      begin_variant(w, "ClassFreq");
      w.member_u64("class", c.target.class_index);
      end_variant(w);
      break;
  }
  w.member_u64("target_borders", c.target_borders);
  w.member_u64("one_hot_max_size", c.one_hot_max_size);
  w.member_f32("min_data_per_group", c.min_data_per_group);
  w.end_object();
}

void write_encoder_json(JsonWriter& w, const CatEncoder& e) {
  w.begin_object();
  serialize_raw_field_json(w, e.raw.value);
  w.member_u64("id", e.id.value);
  w.key("levels");
  w.begin_array();
  for (const CatLevel& l : e.levels) {
    w.begin_object();
    w.member_string("label", l.label);
    w.key("members");
    w.write_string_array(l.members);
    w.member_f32("encoding", l.encoding);
    w.member_u64("bin", l.bin);
    w.member_f32("weight", l.weight);
    w.end_object();
  }
  w.end_array();
  w.member_f32("base", e.base);
  w.key("config");
  write_ts_config_json(w, e.config);
  w.end_object();
}

}  // namespace

void serialize_border_grids_binary(BinWriter& w, std::span<const BorderGrid> grids) {
  w.write_list(grids, write_grid_binary);
}

void serialize_axis_kind_binary(BinWriter& w, const AxisKind& kind) {
  w.write_variant_index(index_of(kind.tag));
  // The encoding byte exists only for CategoricalTS; for the other kinds the index is the whole
  // record.
  if (kind.tag == AxisKind::Tag::CategoricalTS) w.write_byte(kind.encoding.value);
}

void serialize_axis_provenance_binary(BinWriter& w, std::span<const AxisProvenance> provenance) {
  w.write_list(provenance, [](BinWriter& bw, const AxisProvenance& p) {
    bw.write_u32(p.raw);
    serialize_axis_kind_binary(bw, p.kind);
  });
}

void serialize_link_binary(BinWriter& w, Link link) { w.write_variant_index(index_of(link)); }

void serialize_objective_tag_binary(BinWriter& w, const ObjectiveTag& tag) {
  serialize_link_binary(w, tag.link);
  w.write_variant_index(index_of(tag.loss));
  // The option is written whatever the loss is, so a reader expects it after the loss index in
  // every case.
  w.write_option(tag.tweedie_rho, [](BinWriter& bw, float rho) { bw.write_f32(rho); });
}

void serialize_exactness_mode_binary(BinWriter& w, const ExactnessMode& mode) {
  // The mode holds a bool rather than an enumeration, so the indexes are set by hand: 0 for exact
  // with nothing after it, 1 for not exact followed by the reason string.
  w.write_variant_index(mode.exact ? 0 : 1);
  if (!mode.exact) w.write_string(mode.reason);
}

void serialize_strings_binary(BinWriter& w, std::span<const std::string> strings) {
  w.write_list(strings, [](BinWriter& bw, const std::string& s) { bw.write_string(s); });
}

// The option keeps absent labels distinct from an empty list, as null and an empty array do in
// JSON.
void serialize_class_labels_binary(BinWriter& w, const std::optional<std::vector<std::string>>& labels) {
  w.write_option(labels, [](BinWriter& bw, const std::vector<std::string>& l) { serialize_strings_binary(bw, l); });
}

void serialize_model_schema_binary(BinWriter& w, const ModelSchema& schema) {
  serialize_strings_binary(w, schema.feature_names);
  w.write_list(std::span<const AxisKind>(schema.feature_kinds), serialize_axis_kind_binary);
  // The bytes hold the encoders as a bare list, while the JSON form wraps them in an object of
  // their own.
  w.write_list(std::span<const CatEncoder>(schema.cat_encoders.encoders), write_encoder_binary);
  serialize_class_labels_binary(w, schema.class_labels);
  serialize_objective_tag_binary(w, schema.objective);
}

// The key is a parameter because the same array appears as "grids" in the serving records and as
// "merged_grids" in a table bank.
void serialize_border_grids_json(JsonWriter& w, std::string_view key, std::span<const BorderGrid> grids) {
  w.key(key);
  w.begin_array();
  for (const BorderGrid& g : grids) write_grid_json(w, g);
  w.end_array();
}

void serialize_borders_field_json(JsonWriter& w, std::span<const float> borders) {
  w.key("borders");
  w.write_f32_array(borders);
}

// Shared by the axis provenance, the encoders and the axis ids, so all three spell the key alike.
void serialize_raw_field_json(JsonWriter& w, std::uint32_t raw) { w.member_u64("raw", raw); }

void serialize_axis_kind_json(JsonWriter& w, const AxisKind& kind) {
  switch (kind.tag) {
    case AxisKind::Tag::Numeric: w.write_string("Numeric"); break;
    case AxisKind::Tag::CategoricalTS:
      begin_variant(w, "CategoricalTS");
      w.member_u64("encoding", kind.encoding.value);
      end_variant(w);
      break;
    case AxisKind::Tag::Missing: w.write_string("Missing"); break;
  }
}

void serialize_axis_provenance_json(JsonWriter& w, std::span<const AxisProvenance> provenance) {
  w.key("provenance");
  w.begin_array();
  for (const AxisProvenance& p : provenance) {
    w.begin_object();
    serialize_raw_field_json(w, p.raw);
    w.key("kind");
    serialize_axis_kind_json(w, p.kind);
    w.end_object();
  }
  w.end_array();
}

void serialize_link_json(JsonWriter& w, Link link) { json_forms::link(w, link); }

void serialize_exactness_mode_json(JsonWriter& w, const ExactnessMode& mode) {
  json_forms::exactness_mode(w, mode);
}

void serialize_model_schema_json(JsonWriter& w, const ModelSchema& schema) {
  w.key("schema");
  w.begin_object();
  w.key("feature_names");
  w.write_string_array(schema.feature_names);
  w.key("feature_kinds");
  w.begin_array();
  for (const AxisKind& k : schema.feature_kinds) serialize_axis_kind_json(w, k);
  w.end_array();
  w.key("cat_encoders");
  w.begin_object();
  w.key("encoders");
  w.begin_array();
  for (const CatEncoder& e : schema.cat_encoders.encoders) write_encoder_json(w, e);
  w.end_array();
  w.end_object();
  w.key("class_labels");
  if (schema.class_labels) {
    w.write_string_array(*schema.class_labels);
  } else {
    w.write_null();
  }
  json_forms::objective(w, schema.objective);
  w.end_object();
}

void serialize_serving_records_binary(BinWriter& w, const ServingRecords& r) {
  serialize_border_grids_binary(w, r.grids);
  serialize_axis_provenance_binary(w, r.provenance);
  serialize_link_binary(w, r.link);
  serialize_exactness_mode_binary(w, r.mode);
  serialize_model_schema_binary(w, r.schema);
  // This closes the shared records: in a tree model the correction bank follows at once, and in a
  // tables model the record ends here.
  w.write_u32(r.schema_version);
}

// These members sit beside the caller's own, such as "trees" or "bank", so a name used here must
// not be reused there.
void serialize_serving_records_json(JsonWriter& w, const ServingRecords& r) {
  serialize_border_grids_json(w, "grids", r.grids);
  serialize_axis_provenance_json(w, r.provenance);
  serialize_link_json(w, r.link);
  serialize_exactness_mode_json(w, r.mode);
  serialize_model_schema_json(w, r.schema);
  w.member_u64("schema_version", r.schema_version);
}

}  // namespace vostrel
