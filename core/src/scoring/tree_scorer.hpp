#pragma once
// Reading trees one row at a time: over the columns of a binned matrix (fit
// time) or over one row's bins (the decomposition and out-of-bag paths).
#include <cstdint>
#include <span>

#include "engine/mod/correction.hpp"
#include "engine/mod/tree.hpp"
#include "error/error.hpp"
#include "util/small_vector.hpp"

namespace vostrel {

using SplitColumns = SmallVector<std::span<const std::uint8_t>, 8>;

Result<SplitColumns> gather_split_columns(std::span<const Split> splits,
                                          std::span<const std::span<const std::uint8_t>> columns);
Result<std::uint32_t> tree_leaf_index(std::span<const Split> splits, const SplitColumns& cols, std::size_t row);
Result<float> tree_leaf_value(const ObliviousTree& tree, const SplitColumns& cols, std::size_t row);
Result<float> tree_leaf_value_row(const ObliviousTree& tree, std::span<const std::uint8_t> row_bins);

// correction (0 without a bank) + sum of weight x leaf, in float64, no f0.
Result<double> raw_score_row(std::span<const WeightedTree> trees, const CorrectionBank* correction,
                             std::span<const std::uint8_t> row_bins);

// Writes f32(f64(f0) + trees + correction) at every listed row id; other
// entries are untouched. Serial.
Result<void> score_trees_rows(std::span<const WeightedTree> trees, const CorrectionBank* correction, float f0,
                              std::span<const std::span<const std::uint8_t>> columns,
                              std::span<const std::uint32_t> rows, std::span<float> out);

}  // namespace vostrel
