#pragma once
// Every row's raw score recomputed from the whole ensemble: f0, the row's
// offset and each tree's alpha x leaf, summed in float64 in tree order.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/boost/update_raw.hpp"
#include "error/error.hpp"
#include "scoring/tree_layout.hpp"

namespace vostrel {

// Trees whose drop-mask byte is non-zero are left out; a mask shorter than
// the tree list leaves the later trees in.
Result<std::vector<double>> agbm_ensemble_raw(float f0, std::optional<std::span<const float>> offsets,
                                              ColumnViews columns, std::size_t n_rows,
                                              std::span<const WeightedTree> trees,
                                              std::optional<std::span<const std::uint8_t>> drop_mask);

// The same, each row rounded to float32.
Result<std::vector<float>> ensemble_raw_f32(float f0, std::optional<std::span<const float>> offsets,
                                            ColumnViews columns, std::size_t n_rows,
                                            std::span<const WeightedTree> trees,
                                            std::optional<std::span<const std::uint8_t>> drop_mask);

}  // namespace vostrel
