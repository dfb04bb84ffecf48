/*
 * Rebuilds a tables-only model by pulling its fields out of the body in exactly the order they
 * were written. The bytes carry no field names, so the statement order here is the format:
 * swapping two reads would misplace data or fail further on. The readers nest from the model
 * through its bank down to tensors and ids, and all advance the one BinReader, which holds the
 * cursor and the claimed-byte count. The first error ends the whole read, and the partly filled
 * value is dropped.
 */
#include "serialize/bin_read/table_readers.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include "error/error.hpp"
#include "serialize/bin_read/model_reader.hpp"
#include "serialize/bin_read/schema_readers.hpp"

namespace vostrel {
namespace {

BinResult<AxisId> read_axis_id(BinReader& r) {
  AxisId a;
  a.raw = VOSTREL_TRY(r.read_u32());
  a.borders = VOSTREL_TRY(r.read_f32_list());
  a.cells = VOSTREL_TRY(r.read_u32());
  // The lambda turns the member function read_byte_list into the callable taking a BinReader that
  // read_option expects.
  a.joint_channels =
      VOSTREL_TRY(r.read_option<std::vector<std::uint8_t>>([](BinReader& br) { return br.read_byte_list(); }));
  a.band_of = VOSTREL_TRY(r.read_option<std::vector<std::uint32_t>>(deserialize_u32s_binary));
  return a;
}

// Claims 16 bytes of budget whatever the input size: index 5 takes 1 input byte and the value 8,
// so 9 bytes are consumed.
BinResult<SparseEntry> read_sparse_entry(BinReader& r) {
  SparseEntry e;
  e.index = VOSTREL_TRY(r.read_u64());
  e.value = VOSTREL_TRY(r.read_f64());
  return e;
}

BinResult<std::vector<double>> read_f64s(BinReader& r) { return r.read_f64_list(); }

// Each flag is a whole input byte that must be 0 or 1, so a mask of 3 flags claims 8 + 3 bytes.
// std::vector<bool> has no plain byte storage to copy a block into, hence the loop.
BinResult<std::vector<bool>> read_mask(BinReader& r) {
  const std::uint64_t n = VOSTREL_TRY(r.read_len());
  std::vector<bool> mask;
  try {
    // Bits cost nothing much, yet a hostile count still reserves only the cap.
    mask.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kFlagsCap)));
    for (std::uint64_t i = 0; i < n; ++i) mask.push_back(VOSTREL_TRY(r.read_bool()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(BinDecodeError::allocation_failed("list"));
  }
  return mask;
}

// The sizes of p and low are returned as read; they are not compared here.
BinResult<FactoredBox> read_box(BinReader& r) {
  FactoredBox b;
  b.p = VOSTREL_TRY(r.read_f64_list());
  b.low = VOSTREL_TRY(r.read_list<std::vector<bool>>(read_mask, kMasksCap));
  return b;
}

BinResult<SeBand> read_se_band(BinReader& r) {
  SeBand s;
  s.per_cell = VOSTREL_TRY(deserialize_tensor_binary(r));
  return s;
}

}  // namespace

BinResult<FeatureSet> deserialize_feature_set_binary(BinReader& r) {
  const std::uint64_t n = VOSTREL_TRY(r.read_len());
  FeatureSet u;
  // Grows as ids arrive: a hostile count runs out of input, not of memory.
  try {
    // Each id claims 4 bytes even when its varint takes one, so the budget can end this loop
    // before the input does.
    for (std::uint64_t i = 0; i < n; ++i) u.push_back(FeatureId{VOSTREL_TRY(r.read_u32())});
  } catch (const std::bad_alloc&) {
    return std::unexpected(BinDecodeError::allocation_failed("list"));
  }
  return u;
}

BinResult<std::vector<AxisId>> deserialize_axis_ids_binary(BinReader& r) {
  return r.read_list<AxisId>(read_axis_id, kAxisIdsCap);
}

BinResult<Tensor> deserialize_tensor_binary(BinReader& r) {
  Tensor t;
  t.shape = VOSTREL_TRY(deserialize_u32s_binary(r));
  // Index 0 is dense and 1 is sparse; read_variant_index refuses anything higher, so the else
  // branch means exactly 1. The shape is not compared with the amount of data.
  if (VOSTREL_TRY(r.read_variant_index(2)) == 0) {
    t.data = Tensor::Dense{VOSTREL_TRY(r.read_f64_list())};
  } else {
    t.data = Tensor::Sparse{VOSTREL_TRY(r.read_list<SparseEntry>(read_sparse_entry, kSparseEntriesCap))};
  }
  return t;
}

BinResult<RefMeasure> deserialize_ref_measure_binary(BinReader& r) {
  // Only variants 0 and 3 are followed by an f32; 1 and 2 end at the index. The default branch can
  // only be 3, because larger indices were already refused.
  switch (VOSTREL_TRY(r.read_variant_index(4))) {
    case 0: return RefMeasure::product_marginals(VOSTREL_TRY(r.read_f32()));
    case 1: return RefMeasure::uniform();
    case 2: return RefMeasure::joint();
    default: return RefMeasure::exposure_marginals(VOSTREL_TRY(r.read_f32()));
  }
}

BinResult<EffectTable> deserialize_effect_table_binary(BinReader& r) {
  EffectTable t;
  t.u = VOSTREL_TRY(deserialize_feature_set_binary(r));
  t.axes = VOSTREL_TRY(deserialize_axis_ids_binary(r));
  t.values = VOSTREL_TRY(deserialize_tensor_binary(r));
  t.support = VOSTREL_TRY(deserialize_tensor_binary(r));
  t.se_band = VOSTREL_TRY(r.read_option<SeBand>(read_se_band));
  t.variance = VOSTREL_TRY(r.read_f64());
  return t;
}

BinResult<FactoredEffect> deserialize_factored_effect_binary(BinReader& r) {
  FactoredEffect f;
  f.u = VOSTREL_TRY(deserialize_feature_set_binary(r));
  f.axes = VOSTREL_TRY(deserialize_axis_ids_binary(r));
  f.per_axis_w = VOSTREL_TRY(r.read_list<std::vector<double>>(read_f64s, kPerAxisWeightsCap));
  f.boxes = VOSTREL_TRY(r.read_list<FactoredBox>(read_box, kBoxesCap));
  f.variance = VOSTREL_TRY(r.read_f64());
  return f;
}

BinResult<TableBank> deserialize_table_bank_binary(BinReader& r) {
  TableBank b;
  b.f0 = VOSTREL_TRY(r.read_f64());
  b.tables = VOSTREL_TRY(r.read_list<EffectTable>(deserialize_effect_table_binary, kEffectTablesCap));
  b.merged_grids = VOSTREL_TRY(deserialize_border_grids_binary(r));
  b.w = VOSTREL_TRY(deserialize_ref_measure_binary(r));
  b.factored = VOSTREL_TRY(r.read_list<FactoredEffect>(deserialize_factored_effect_binary, kFactoredCap));
  return b;
}

BinResult<TableModel> deserialize_table_model_binary(BinReader& r) {
  TableModel m;
  m.bank = VOSTREL_TRY(deserialize_table_bank_binary(r));
  // This is a second grid list, separate from the bank's merged_grids. Both go through the same
  // reader, so mixing them up would still decode without an error.
  m.grids = VOSTREL_TRY(deserialize_border_grids_binary(r));
  m.provenance = VOSTREL_TRY(deserialize_axis_provenance_binary(r));
  m.link = VOSTREL_TRY(deserialize_link_binary(r));
  m.mode = VOSTREL_TRY(deserialize_exactness_mode_binary(r));
  m.schema = VOSTREL_TRY(deserialize_model_schema_binary(r));
  // The version comes last, so no earlier field can be decoded differently depending on it.
  m.schema_version = VOSTREL_TRY(r.read_u32());
  return m;
}

}  // namespace vostrel
