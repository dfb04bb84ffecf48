/*
 * Reads a tensor as a record of shape and data, where the tag of the data picks which alternative
 * of the variant is filled. The readers nest: the tensor calls the data reader, which for sparse
 * data calls the entry reader once per element.
 */
#include "serialize/json_read/tensor.hpp"

#include "serialize/json_read/record.hpp"

namespace vostrel {
namespace {

// The position is the index given to the payload reader below, where 0 builds Dense and anything
// else Sparse.
constexpr VariantSpec kDataVariants[] = {{"Dense", VariantForm::Newtype}, {"Sparse", VariantForm::Newtype}};
constexpr FieldSpec kTensorFields[] = {{"shape"}, {"data"}};
constexpr FieldSpec kEntryFields[] = {{"index"}, {"value"}};

// `{"index": 5, "value": 1.5}` and `[5, 1.5]` give the same entry, and neither field may be left
// out.
Result<SparseEntry> read_entry(JsonCursor& c) {
  SparseEntry e;
  static constexpr RecordShape kShape{kSparseEntryTexts, kEntryFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    if (i == 0) {
      e.index = VOSTREL_TRY(read_u64(c));
    } else {
      e.value = VOSTREL_TRY(read_f64(c));
    }
    return {};
  }));
  return e;
}

}  // namespace

Result<decltype(Tensor::data)> deserialize_tensor_data_json(JsonCursor& c) {
  decltype(Tensor::data) data;
  VOSTREL_CHECK(read_enum(c, kDataVariants, [&](std::size_t i) -> Result<void> {
    if (i == 0) {
      data = Tensor::Dense{VOSTREL_TRY(read_list(c, read_f64, "tensor values"))};
    } else {
      data = Tensor::Sparse{VOSTREL_TRY(read_list(c, read_entry, "tensor entries"))};
    }
    return {};
  }));
  return data;
}

Result<Tensor> deserialize_tensor_json(JsonCursor& c) {
  Tensor t;
  static constexpr RecordShape kShape{kTensorTexts, kTensorFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    if (i == 0) {
      t.shape = VOSTREL_TRY(read_list(c, read_u32, "tensor shape"));
    } else {
      t.data = VOSTREL_TRY(deserialize_tensor_data_json(c));
    }
    return {};
  }));
  return t;
}

}  // namespace vostrel
