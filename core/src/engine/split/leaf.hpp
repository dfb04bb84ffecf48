#pragma once
// Leaf values of a grown tree: Newton values, the monotone clamp and, with a
// positive path_smooth, smoothing toward the parent node and a second clamp.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/hist/fold.hpp"
#include "engine/hist/histogram.hpp"
#include "engine/mod/tree.hpp"
#include "engine/split/split.hpp"
#include "error/error.hpp"

namespace vostrel {

struct LeafAggregates {
  std::array<double, 256> g{};
  std::array<double, 256> h{};
  std::array<std::uint64_t, 256> n{};
};

// The settings of the leaf-value pipeline.
struct LeafParams {
  double lambda = 0.0;
  double l1_leaf = 0.0;
  double learning_rate = 1.0;
  std::optional<double> max_delta_step;
  std::optional<std::span<const MonotoneSign>> monotone;  // one sign per axis
  float path_smooth = 0.0f;
  bool hessian_weighted_smoothing = false;
};

Result<std::vector<float>> leaf_values(std::span<const float> g, std::span<const float> h,
                                       std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_of_row,
                                       std::uint32_t depth, double lambda, double l1_leaf, double learning_rate,
                                       std::optional<double> max_delta_step);

Result<void> clamp_monotone(std::span<float> leaves, std::span<const Split> splits, std::uint32_t depth,
                            std::optional<std::span<const MonotoneSign>> monotone);

// The rows grouped by leaf in kHistChunkRows chunks, as the pooled leaf sums
// group them, made by the pass that last wrote the leaf map; with n_ids 0, no
// grouping, only the fit's buffers for the leaf sums to group the rows in.
struct LeafGrouping {
  hist_fold::PassBuffers* buf = nullptr;
  hist_fold::RowScan scan;
  std::size_t n_ids = 0;
};

// Whether leaf_aggregates sums n_rows on the pool (and so groups them by leaf).
bool leaf_sums_pooled(std::size_t n_rows);

// With `grouped` (of 2^depth leaf ids), the pooled sums read that grouping.
Result<LeafAggregates> leaf_aggregates(std::span<const float> g, std::span<const float> h,
                                       std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_of_row,
                                       std::uint32_t depth, const LeafGrouping* grouped = nullptr);

Result<void> apply_path_smooth(std::span<float> leaves, const LeafAggregates& agg, std::uint32_t depth, double lambda,
                               double l1_leaf, double learning_rate, std::optional<double> max_delta_step,
                               double strength, bool hessian_weighted_smoothing);

// leaf_values -> clamp_monotone -> (path_smooth > 0) leaf_aggregates ->
// apply_path_smooth -> clamp_monotone.
Result<std::vector<float>> leaf_pipeline(std::span<const float> g, std::span<const float> h,
                                         std::span<const std::uint32_t> rows,
                                         std::span<const std::uint8_t> leaf_of_row, std::span<const Split> splits,
                                         std::uint32_t depth, const LeafParams& lp,
                                         const LeafGrouping* grouped = nullptr);

// Recomputes the tree's leaves over the given rows (its splits unchanged).
// spare: the fit's buffers for the leaf sums' grouping, if any; spare_map:
// the fit's storage for the rows' leaf map, if any (its contents discarded).
Result<void> refit_leaf_map(const HistDesign& design, std::span<const float> g, std::span<const float> h,
                            std::span<const std::uint32_t> rows, ObliviousTree& tree, const LeafParams& lp,
                            hist_fold::PassBuffers* spare = nullptr, std::vector<std::uint8_t>* spare_map = nullptr);

}  // namespace vostrel
