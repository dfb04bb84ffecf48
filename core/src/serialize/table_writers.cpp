/*
 * Writes tables models, a bank of effects plus the shared serving records, as bytes or as JSON.
 * The model writer puts the bank first, and the bank walks its tables, merged grids, reference
 * measure and factored effects, with axis ids and tensors handled by their own writers. Tensor
 * values and variances are 64-bit, while borders stay 32-bit. The functions append to the caller's
 * writer and return nothing, so the order of calls is the order of the output.
 */
#include "serialize/table_writers.hpp"

#include <variant>

#include "serialize/json_forms.hpp"
#include "serialize/schema_writers.hpp"

namespace vostrel {
namespace {

void write_u32s_binary(BinWriter& w, std::span<const std::uint32_t> xs) {
  w.write_list(xs, [](BinWriter& bw, std::uint32_t x) { bw.write_u32(x); });
}

void write_feature_set_binary(BinWriter& w, const FeatureSet& u) {
  w.write_len(u.size());
  for (const FeatureId id : u) w.write_u32(id.value);
}

// At most one parameter follows the index, laplace or floor, and a reader needs the index to know
// which; any other tag ends at the index.
void write_ref_measure_binary(BinWriter& w, const RefMeasure& m) {
  w.write_variant_index(static_cast<std::uint32_t>(m.tag));
  if (m.tag == RefMeasure::Tag::ProductMarginals) w.write_f32(m.laplace);
  if (m.tag == RefMeasure::Tag::ExposureMarginals) w.write_f32(m.floor);
}

void write_table_binary(BinWriter& w, const EffectTable& t) {
  write_feature_set_binary(w, t.u);
  serialize_axis_ids_binary(w, t.axes);
  serialize_tensor_binary(w, t.values);
  serialize_tensor_binary(w, t.support);
  // Only the per-cell tensor of the band is written, so a further field in SeBand would have to be
  // added here and in write_table_json.
  w.write_option(t.se_band, [](BinWriter& bw, const SeBand& s) { serialize_tensor_binary(bw, s.per_cell); });
  w.write_f64(t.variance);
}

void write_factored_binary(BinWriter& w, const FactoredEffect& f) {
  write_feature_set_binary(w, f.u);
  serialize_axis_ids_binary(w, f.axes);
  w.write_list(std::span<const std::vector<double>>(f.per_axis_w),
               [](BinWriter& bw, const std::vector<double>& ws) { bw.write_f64_list(ws); });
  w.write_list(std::span<const FactoredBox>(f.boxes), [](BinWriter& bw, const FactoredBox& b) {
    bw.write_f64_list(b.p);
    bw.write_len(b.low.size());
    // A std::vector<bool> packs its flags and cannot be viewed as a span of bool, so counts and
    // flags are written by hand. Masks {1, 0} and {1} give the count 2, then 2 and two flags, then
    // 1 and one flag.
    for (const std::vector<bool>& mask : b.low) {
      bw.write_len(mask.size());
      for (const bool flag : mask) bw.write_bool(flag);
    }
  });
  w.write_f64(f.variance);
}

void write_bank_binary(BinWriter& w, const TableBank& bank) {
  // This f0 is 64-bit, whereas the one in a tree model is 32-bit, so the two are not
  // interchangeable in bytes.
  w.write_f64(bank.f0);
  w.write_list(std::span<const EffectTable>(bank.tables), write_table_binary);
  serialize_border_grids_binary(w, bank.merged_grids);
  write_ref_measure_binary(w, bank.w);
  w.write_list(std::span<const FactoredEffect>(bank.factored), write_factored_binary);
}

void write_table_json(JsonWriter& w, const EffectTable& t) {
  w.begin_object();
  serialize_feature_set_json(w, t.u);
  serialize_axis_ids_json(w, t.axes);
  serialize_tensor_json(w, "values", t.values);
  serialize_tensor_json(w, "support", t.support);
  // The key is written either way, with an object or with null as its value.
  w.key("se_band");
  if (t.se_band) {
    w.begin_object();
    serialize_tensor_json(w, "per_cell", t.se_band->per_cell);
    w.end_object();
  } else {
    w.write_null();
  }
  w.member_f64("variance", t.variance);
  w.end_object();
}

void write_factored_json(JsonWriter& w, const FactoredEffect& f) {
  w.begin_object();
  serialize_feature_set_json(w, f.u);
  serialize_axis_ids_json(w, f.axes);
  w.key("per_axis_w");
  w.begin_array();
  for (const std::vector<double>& ws : f.per_axis_w) w.write_f64_array(ws);
  w.end_array();
  w.key("boxes");
  w.begin_array();
  for (const FactoredBox& b : f.boxes) {
    w.begin_object();
    w.key("p");
    w.write_f64_array(b.p);
    w.key("low");
    w.begin_array();
    // The masks need no counts here, unlike in the bytes, because the array brackets bound them.
    for (const std::vector<bool>& mask : b.low) {
      w.begin_array();
      for (const bool flag : mask) w.write_bool(flag);
      w.end_array();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.member_f64("variance", f.variance);
  w.end_object();
}

}  // namespace

void serialize_axis_ids_binary(BinWriter& w, std::span<const AxisId> axes) {
  w.write_list(axes, [](BinWriter& bw, const AxisId& a) {
    bw.write_u32(a.raw);
    bw.write_f32_list(a.borders);
    bw.write_u32(a.cells);
    // Both options are written for each axis, so a reader meets two presence marks even when
    // neither list is there.
    bw.write_option(a.joint_channels,
                    [](BinWriter& b, const std::vector<std::uint8_t>& c) { b.write_byte_list(c); });
    bw.write_option(a.band_of, [](BinWriter& b, const std::vector<std::uint32_t>& m) { write_u32s_binary(b, m); });
  });
}

void serialize_tensor_binary(BinWriter& w, const Tensor& t) {
  write_u32s_binary(w, t.shape);
  // The index is the position of the alternative inside the std::variant, so reordering the
  // alternatives changes the stored number.
  w.write_variant_index(static_cast<std::uint32_t>(t.data.index()));
  if (const auto* dense = std::get_if<Tensor::Dense>(&t.data)) {
    w.write_f64_list(dense->values);
    return;
  }
  // Reached only when the data is not dense. std::get throws for any alternative but Sparse, so
  // another storage form would need its own branch before this.
  w.write_list(std::span<const SparseEntry>(std::get<Tensor::Sparse>(t.data).entries),
               [](BinWriter& bw, const SparseEntry& e) {
                 bw.write_u64(e.index);
                 bw.write_f64(e.value);
               });
}

void serialize_table_model_binary(BinWriter& w, const TableModel& m) {
  write_bank_binary(w, m.bank);
  serialize_serving_records_binary(w, {m.grids, m.provenance, m.link, m.mode, m.schema, m.schema_version});
}

void serialize_feature_set_json(JsonWriter& w, const FeatureSet& u) { json_forms::feature_ids(w, "u", u); }

void serialize_axis_ids_json(JsonWriter& w, std::span<const AxisId> axes) {
  w.key("axes");
  w.begin_array();
  for (const AxisId& a : axes) {
    w.begin_object();
    serialize_raw_field_json(w, a.raw);
    serialize_borders_field_json(w, a.borders);
    w.member_u64("cells", a.cells);
    w.key("joint_channels");
    if (a.joint_channels) {
      w.write_uint_array(std::span<const std::uint8_t>(*a.joint_channels));
    } else {
      w.write_null();
    }
    w.key("band_of");
    if (a.band_of) {
      w.write_uint_array(std::span<const std::uint32_t>(*a.band_of));
    } else {
      w.write_null();
    }
    w.end_object();
  }
  w.end_array();
}

// A dense tensor of shape [2, 3] becomes an object whose "shape" is [2, 3] and whose "data" is an
// object with the single member "Dense", a flat array of the values. A sparse one has "Sparse"
// there instead, an array of index and value objects.
void serialize_tensor_json(JsonWriter& w, std::string_view key, const Tensor& t) {
  w.key(key);
  w.begin_object();
  w.key("shape");
  w.write_uint_array(std::span<const std::uint32_t>(t.shape));
  w.key("data");
  w.begin_object();
  if (const auto* dense = std::get_if<Tensor::Dense>(&t.data)) {
    w.key("Dense");
    w.write_f64_array(dense->values);
  } else {
    w.key("Sparse");
    w.begin_array();
    for (const SparseEntry& e : std::get<Tensor::Sparse>(t.data).entries) {
      w.begin_object();
      w.member_u64("index", e.index);
      w.member_f64("value", e.value);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  w.end_object();
}

// Writes one object as a value, so the key must already be in place, as serialize_table_model_json
// does with "bank".
void serialize_table_bank_json(JsonWriter& w, const TableBank& bank) {
  w.begin_object();
  w.member_f64("f0", bank.f0);
  w.key("tables");
  w.begin_array();
  for (const EffectTable& t : bank.tables) write_table_json(w, t);
  w.end_array();
  serialize_border_grids_json(w, "merged_grids", bank.merged_grids);
  json_forms::ref_measure(w, "w", bank.w);
  w.key("factored");
  w.begin_array();
  for (const FactoredEffect& f : bank.factored) write_factored_json(w, f);
  w.end_array();
  w.end_object();
}

void serialize_table_model_json(JsonWriter& w, const TableModel& m) {
  w.begin_object();
  w.key("bank");
  serialize_table_bank_json(w, m.bank);
  // The bank object is closed by now, so its "merged_grids" stay inside it and the "grids" written
  // here sit beside it.
  serialize_serving_records_json(w, {m.grids, m.provenance, m.link, m.mode, m.schema, m.schema_version});
  w.end_object();
}

}  // namespace vostrel
