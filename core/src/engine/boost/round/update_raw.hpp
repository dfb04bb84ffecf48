#pragma once
// Bringing every fit row's raw score (and the optional mean buffer) up to date
// with a new tree: rows the growth step already placed come from its leaf
// map, the others are walked through the tree.
#include <cstdint>
#include <optional>
#include <span>

#include "engine/mod/tree.hpp"
#include "error/error.hpp"

namespace vostrel {

using ColumnViews = std::span<const std::span<const std::uint8_t>>;

// Every row in order; with a leaf map, entry j serves row j. Rows are
// independent: fixed chunks run on the current pool, and an error is the
// lowest failing row's, as in one pass.
Result<void> update_raw(std::span<float> raw, std::optional<std::span<double>> mean, ColumnViews columns,
                        const ObliviousTree& tree, std::optional<std::span<const std::uint8_t>> leaf_map);

// Covered rows through the leaf map, then walk rows through the tree; other
// rows are untouched. Split columns are resolved only when there are walk rows.
Result<void> update_raw_split(std::span<float> raw, std::optional<std::span<double>> mean, ColumnViews columns,
                              const ObliviousTree& tree, std::span<const std::uint8_t> leaf_map,
                              std::span<const std::uint32_t> covered, std::span<const std::uint64_t> walk);

}  // namespace vostrel

namespace vostrel {

// The plain-mode update, fused: acc[r] += leaf in float64 and raw[r] =
// f32(acc[r]), with the mean buffer (when given) stepped from the float32
// sum of the update. Equal to update_raw followed by the accumulator pass
// over every row (update_raw's float32 sum is overwritten), with the same
// checks; rows are cut into fixed chunks run on the current pool and the
// lowest failing row's error is returned.
Result<void> accumulate_raw(std::span<float> raw, std::span<double> acc, std::optional<std::span<double>> mean,
                            ColumnViews columns, const ObliviousTree& tree,
                            std::optional<std::span<const std::uint8_t>> leaf_map);

// The same over covered rows (leaf map) and walk rows (tree walk).
Result<void> accumulate_raw_split(std::span<float> raw, std::span<double> acc, std::optional<std::span<double>> mean,
                                  ColumnViews columns, const ObliviousTree& tree,
                                  std::span<const std::uint8_t> leaf_map, std::span<const std::uint32_t> covered,
                                  std::span<const std::uint64_t> walk);

}  // namespace vostrel
