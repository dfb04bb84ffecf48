#pragma once
// Readers of the tree model record and its cell corrections, the inverse of
// serialize/model_writers.hpp. The run-time gate report is never read: a
// decoded model has none. Internal to the serialize module.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/mod/correction.hpp"
#include "engine/mod/model.hpp"
#include "serialize/bin_reader.hpp"

namespace vostrel {

inline constexpr std::size_t kTreesCap = 16384;
inline constexpr std::size_t kSplitsCap = 131072;
inline constexpr std::size_t kCorrectionTablesCap = 10922;
inline constexpr std::size_t kU32ListCap = 262144;
inline constexpr std::size_t kBinToCellMapsCap = 43690;

// The shape check of a decoded tree, on the engine's own check: the tree, or
// OtherString with the check's bare text. Takes both lists over.
BinResult<ObliviousTree> oblivious_tree_checked_binary(std::vector<Split> splits, std::vector<float> leaves,
                                                       std::uint8_t depth);

// A u32 list (count, then varint values), as ids, shapes and cell maps are stored.
BinResult<std::vector<std::uint32_t>> deserialize_u32s_binary(BinReader& r);
BinResult<std::optional<CorrectionBank>> deserialize_correction_bank_binary(BinReader& r);
BinResult<Model> deserialize_model_binary(BinReader& r);

}  // namespace vostrel
