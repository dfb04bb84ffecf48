#pragma once
// Dropout boosting: each round drops a keyed random subset of the trees, fits
// the new tree without them, then rescales the dropped trees to k/(k+1) and
// gives the new tree 1/(k+1).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/boost/ensemble/ensemble_raw.hpp"
#include "engine/boost/round/update_raw.hpp"
#include "engine/mod/tree.hpp"
#include "error/error.hpp"

namespace vostrel {

// One byte per tree present at the start of round t, 1 = dropped; empty
// without a rate. Pure in (seed, t, tree index).
Result<std::vector<std::uint8_t>> dart_drop_mask(std::optional<float> rate, std::uint64_t seed, std::uint32_t round,
                                                 std::size_t n_trees);

// Rescales the dropped trees in place and returns the new tree's alpha.
Result<float> dart_normalize(std::span<WeightedTree> trees, std::span<const std::uint8_t> mask, bool present);

// (tree, alpha, split columns) of every tree whose mask byte is 1, in tree
// order; the first column error ends the list.
Result<std::vector<TreeTerm>> dropped_tree_columns(std::span<const WeightedTree> trees,
                                                   std::span<const std::uint8_t> mask, ColumnViews columns);

// raw += the dropped trees (at their rescaled alphas, in tree order), then the
// new tree at alpha, summed per row in float64 and rounded once. Rows run in
// fixed chunks on the current pool; the lowest failing row's error is kept.
Result<void> dart_incremental_raw(std::span<float> raw, ColumnViews columns, std::span<const WeightedTree> trees,
                                  std::span<const std::uint8_t> mask, const ObliviousTree& new_tree, float alpha);

}  // namespace vostrel
