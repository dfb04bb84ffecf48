/*
 * Reads a tree model record and its optional cell corrections from the shared reader. The fields
 * have no tags, so each read must follow the stored order exactly; one moved line would make every
 * later field start at the wrong byte. Trees are rebuilt through the engine's shape check, while
 * grids, provenance, link, mode and schema go to the schema readers. The first failure is returned
 * at once and the partly filled record is dropped.
 */
#include "serialize/bin_read/model_reader.hpp"

#include <new>
#include <string>
#include <utility>

#include "error/error.hpp"
#include "serialize/bin_read/schema_readers.hpp"

namespace vostrel {
namespace {

BinResult<Split> read_split(BinReader& r) {
  Split s;
  s.axis = VOSTREL_TRY(r.read_u32());
  s.bin_le = VOSTREL_TRY(r.read_byte());
  s.missing_left = VOSTREL_TRY(r.read_bool());
  return s;
}

// Weight, splits, then exactly max(2^splits, 8) leaves and the depth byte. The
// leaf count is implied by the split count, so a count outside 1..=8 is refused
// before any leaf is read.
BinResult<WeightedTree> read_tree(BinReader& r) {
  WeightedTree t;
  t.weight = VOSTREL_TRY(r.read_f32());
  std::vector<Split> splits = VOSTREL_TRY(r.read_list<Split>(read_split, kSplitsCap));
  // The cap passed to read_list is far above the depth limit, so this test is what refuses a long
  // split list. It also keeps the count given to leaf_slots small.
  if (splits.empty() || splits.size() > kMaxTreeDepth)
    return std::unexpected(BinDecodeError::other(oblivious_tree_depth_outside(splits.size())));
  std::vector<float> leaves;
  try {
    // One to three splits all give 8 leaves, and five give 32. Running out of memory is caught so
    // that it leaves as a result like other failures, not as an exception.
    leaves.resize(leaf_slots(static_cast<std::uint32_t>(splits.size())));
  } catch (const std::bad_alloc&) {
    return std::unexpected(BinDecodeError::allocation_failed("leaves"));
  }
  for (float& v : leaves) v = VOSTREL_TRY(r.read_f32());
  // The depth is stored although the split count is known; both go to the shape check along with
  // the leaves.
  const std::uint8_t depth = VOSTREL_TRY(r.read_byte());
  t.tree = VOSTREL_TRY(oblivious_tree_checked_binary(std::move(splits), std::move(leaves), depth));
  return t;
}

// Four lists, each with its own count: the first three hold u32 values, with one inner list per
// bin map, and the cell values are float64.
BinResult<CorrectionTable> read_correction_table(BinReader& r) {
  CorrectionTable t;
  t.axes = VOSTREL_TRY(deserialize_u32s_binary(r));
  t.shape = VOSTREL_TRY(deserialize_u32s_binary(r));
  t.bin_to_cell = VOSTREL_TRY(r.read_list<std::vector<std::uint32_t>>(deserialize_u32s_binary, kBinToCellMapsCap));
  t.values = VOSTREL_TRY(r.read_f64_list());
  return t;
}

BinResult<CorrectionBank> read_correction_bank(BinReader& r) {
  CorrectionBank b;
  b.tables = VOSTREL_TRY(r.read_list<CorrectionTable>(read_correction_table, kCorrectionTablesCap));
  return b;
}

}  // namespace

BinResult<ObliviousTree> oblivious_tree_checked_binary(std::vector<Split> splits, std::vector<float> leaves,
                                                       std::uint8_t depth) {
  auto tree = oblivious_tree_checked(std::move(splits), std::move(leaves), depth);
  // The check's error is plain text, so it is wrapped to travel as a decode failure.
  if (!tree) return std::unexpected(BinDecodeError::other(std::move(tree).error()));
  return std::move(*tree);
}

BinResult<std::vector<std::uint32_t>> deserialize_u32s_binary(BinReader& r) {
  return r.read_list<std::uint32_t>([](BinReader& br) { return br.read_u32(); }, kU32ListCap);
}

// An absent bank decodes to an empty optional, which is not the same as a bank with no tables.
BinResult<std::optional<CorrectionBank>> deserialize_correction_bank_binary(BinReader& r) {
  return r.read_option<CorrectionBank>(read_correction_bank);
}

BinResult<Model> deserialize_model_binary(BinReader& r) {
  Model m;
  m.f0 = VOSTREL_TRY(r.read_f32());
  m.trees = VOSTREL_TRY(r.read_list<WeightedTree>(read_tree, kTreesCap));
  m.grids = VOSTREL_TRY(deserialize_border_grids_binary(r));
  m.provenance = VOSTREL_TRY(deserialize_axis_provenance_binary(r));
  m.link = VOSTREL_TRY(deserialize_link_binary(r));
  m.mode = VOSTREL_TRY(deserialize_exactness_mode_binary(r));
  m.schema = VOSTREL_TRY(deserialize_model_schema_binary(r));
  // This is the model's own schema version, read separately from the one in the document envelope.
  m.schema_version = VOSTREL_TRY(r.read_u32());
  m.correction = VOSTREL_TRY(deserialize_correction_bank_binary(r));
  return m;
}

}  // namespace vostrel
