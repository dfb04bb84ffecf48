#pragma once
// Readers of the tables-only model record and the bank types it carries,
// the inverse of serialize/table_writers.hpp. Values are returned as read
// (NaN, unsorted ids, out-of-range sparse indices): the load check refuses
// them. The bank's run-time joint variance is never read. Internal to the
// serialize module.
#include <cstddef>
#include <vector>

#include "explain/bank.hpp"
#include "serialize/bin_reader.hpp"
#include "table_model/table_model.hpp"

namespace vostrel {

inline constexpr std::size_t kEffectTablesCap = 4228;
inline constexpr std::size_t kFactoredCap = 8192;
inline constexpr std::size_t kPerAxisWeightsCap = 43690;
inline constexpr std::size_t kBoxesCap = 21845;
inline constexpr std::size_t kMasksCap = 43690;
inline constexpr std::size_t kFlagsCap = 1048576;
inline constexpr std::size_t kAxisIdsCap = 13107;
inline constexpr std::size_t kSparseEntriesCap = 65536;

BinResult<FeatureSet> deserialize_feature_set_binary(BinReader& r);
BinResult<std::vector<AxisId>> deserialize_axis_ids_binary(BinReader& r);
BinResult<Tensor> deserialize_tensor_binary(BinReader& r);
BinResult<RefMeasure> deserialize_ref_measure_binary(BinReader& r);
BinResult<EffectTable> deserialize_effect_table_binary(BinReader& r);
BinResult<FactoredEffect> deserialize_factored_effect_binary(BinReader& r);
BinResult<TableBank> deserialize_table_bank_binary(BinReader& r);
BinResult<TableModel> deserialize_table_model_binary(BinReader& r);

}  // namespace vostrel
