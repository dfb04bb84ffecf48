/*
 * Writes a tree model as bytes or as JSON into a writer the caller owns, visiting the fields in
 * the same order in both forms. The public functions hand nested pieces to the small helpers
 * before them, while the grids, provenance, link, mode and schema go through the shared record
 * writers. The bytes carry no field names, so position alone tells a reader what a value is, and a
 * reordered call changes the format.
 */
#include "serialize/model_writers.hpp"

#include "serialize/schema_writers.hpp"

namespace vostrel {
namespace {

// The leaf count is not written: a reader takes max(2^splits, 8) from the
// split count just read, and the depth byte follows the leaves.
void write_tree_binary(BinWriter& w, const WeightedTree& t) {
  w.write_f32(t.weight);
  w.write_list(std::span<const Split>(t.tree.splits), [](BinWriter& bw, const Split& s) {
    bw.write_u32(s.axis);
    bw.write_byte(s.bin_le);
    bw.write_bool(s.missing_left);
  });
  // With 2 splits a reader takes max(4, 8) = 8 leaves and with 4 splits 16, so the vector must
  // already have that exact length; any other length shifts the depth byte and everything after
  // it.
  w.write_f32_run(t.tree.leaves);
  w.write_byte(t.tree.depth);
}

void write_correction_table_binary(BinWriter& w, const CorrectionTable& t) {
  const auto u32_list = [](BinWriter& bw, std::span<const std::uint32_t> xs) {
    bw.write_list(xs, [](BinWriter& b, std::uint32_t x) { b.write_u32(x); });
  };
  u32_list(w, t.axes);
  u32_list(w, t.shape);
  w.write_list(std::span<const std::vector<std::uint32_t>>(t.bin_to_cell),
               [&](BinWriter& bw, const std::vector<std::uint32_t>& m) { u32_list(bw, m); });
  w.write_f64_list(t.values);
}

// Gives a two-element array, the weight and then an object holding the tree, rather than one
// object with a weight member.
void write_tree_json(JsonWriter& w, const WeightedTree& t) {
  w.begin_array();
  w.write_f32(t.weight);
  w.begin_object();
  w.key("splits");
  w.begin_array();
  for (const Split& s : t.tree.splits) {
    w.begin_object();
    w.member_u64("axis", s.axis);
    w.member_u64("bin_le", s.bin_le);
    w.member_bool("missing_left", s.missing_left);
    w.end_object();
  }
  w.end_array();
  w.key("leaves");
  w.write_f32_array(t.tree.leaves);
  w.member_u64("depth", t.tree.depth);
  w.end_object();
  w.end_array();
}

// The key is written before the check, so a model without a bank still has the member, as null.
void write_correction_json(JsonWriter& w, const std::optional<CorrectionBank>& bank) {
  w.key("correction");
  if (!bank) {
    w.write_null();
    return;
  }
  w.begin_object();
  w.key("tables");
  w.begin_array();
  for (const CorrectionTable& t : bank->tables) {
    w.begin_object();
    w.key("axes");
    w.write_uint_array(std::span<const std::uint32_t>(t.axes));
    w.key("shape");
    w.write_uint_array(std::span<const std::uint32_t>(t.shape));
    w.key("bin_to_cell");
    w.begin_array();
    for (const auto& m : t.bin_to_cell) w.write_uint_array(std::span<const std::uint32_t>(m));
    w.end_array();
    w.key("values");
    w.write_f64_array(t.values);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

void serialize_correction_bank_binary(BinWriter& w, const std::optional<CorrectionBank>& bank) {
  w.write_option(bank, [](BinWriter& bw, const CorrectionBank& b) {
    bw.write_list(std::span<const CorrectionTable>(b.tables), write_correction_table_binary);
  });
}

void serialize_model_binary(BinWriter& w, const Model& m) {
  w.write_f32(m.f0);
  w.write_list(std::span<const WeightedTree>(m.trees), write_tree_binary);
  // The braces fill ServingRecords by position, so this order must follow its declaration; its
  // spans and references borrow from m for the length of the call.
  serialize_serving_records_binary(w, {m.grids, m.provenance, m.link, m.mode, m.schema, m.schema_version});
  serialize_correction_bank_binary(w, m.correction);
}

void serialize_model_json(JsonWriter& w, const Model& m) {
  w.begin_object();
  w.member_f32("f0", m.f0);
  w.key("trees");
  w.begin_array();
  for (const WeightedTree& t : m.trees) write_tree_json(w, t);
  w.end_array();
  serialize_serving_records_json(w, {m.grids, m.provenance, m.link, m.mode, m.schema, m.schema_version});
  write_correction_json(w, m.correction);
  w.end_object();
}

}  // namespace vostrel
