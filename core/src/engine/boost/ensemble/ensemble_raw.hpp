#pragma once
// Every row's raw score recomputed from the whole ensemble: f0, the row's
// offset and each tree's alpha x leaf, summed in float64 in tree order.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/boost/round/update_raw.hpp"
#include "error/error.hpp"
#include "scoring/tree_layout.hpp"
#include "scoring/tree_scorer.hpp"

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

// One addend of a row sum: the row's leaf of a tree times the tree's alpha.
struct TreeTerm {
  const ObliviousTree* tree = nullptr;
  float alpha = 1.0f;
  SplitColumns cols;  // gathered from the tree's splits
};

// raw[r] = f32(f64(raw[r]) + f64(leaf) x f64(alpha) of every term in order),
// the sum in float64. A leaf beyond a tree's table is an internal error; a sum
// that is not finite or beyond float32 fails with `overflow_message`. Rows run
// in fixed chunks on the current pool; the lowest failing row's error is kept.
Result<void> add_tree_terms(std::span<float> raw, std::span<const TreeTerm> terms, const char* overflow_message);

}  // namespace vostrel
