/*
 * Recomputes raw scores from scratch by walking the trees over chunks of rows in parallel. The
 * split columns of each tree are gathered once up front and then only read by the chunks, while
 * each chunk writes its own range of the output. The float32 variant runs the float64 one and
 * narrows its result.
 */
#include "engine/boost/ensemble_raw.hpp"

#include <cfloat>
#include <cmath>

#include "parallel/parallel.hpp"
#include "scoring/tree_scorer.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

constexpr std::size_t kEnsembleChunkRows = 8192;

}  // namespace

Result<std::vector<double>> agbm_ensemble_raw(float f0, std::optional<std::span<const float>> offsets,
                                              ColumnViews columns, std::size_t n_rows,
                                              std::span<const WeightedTree> trees,
                                              std::optional<std::span<const std::uint8_t>> drop_mask) {
  std::vector<double> out;
  VOSTREL_CHECK(try_resize(out, n_rows, "ensemble raw", 0.0));
  std::vector<SplitColumns> cols;
  VOSTREL_CHECK(try_reserve(cols, trees.size(), "ensemble raw"));
  // Gathered for dropped trees as well, so that cols[j] always belongs to trees[j].
  for (const WeightedTree& t : trees) cols.push_back(VOSTREL_TRY(gather_split_columns(t.tree.splits, columns)));
  auto dropped = [&](std::size_t j) { return drop_mask && j < drop_mask->size() && (*drop_mask)[j] != 0; };
  // Rows are independent: each chunk walks the trees in order over its rows,
  // so every row's float64 sum has the same order at every pool width.
  VOSTREL_CHECK(parallel::chunked_for(n_rows, kEnsembleChunkRows, [&](std::size_t lo, std::size_t hi) -> Result<void> {
    for (std::size_t r = lo; r < hi; ++r) {
      double v = static_cast<double>(f0);
      if (offsets) {
        // Checked per row, so an offset span longer than n_rows is accepted and a shorter one
        // fails.
        if (r >= offsets->size()) return fail(internal_error("refit offset row escaped"));
        v += static_cast<double>((*offsets)[r]);
      }
      out[r] = v;
    }
    for (std::size_t j = 0; j < trees.size(); ++j) {
      if (dropped(j)) continue;
      const ObliviousTree& tree = trees[j].tree;
      const double alpha = static_cast<double>(trees[j].weight);
      for (std::size_t r = lo; r < hi; ++r) {
        const std::uint32_t l = VOSTREL_TRY(tree_leaf_index(tree.splits, cols[j], r));
        // The index comes from the splits, so it is checked against the leaf count before the
        // read.
        if (l >= tree.leaves.size()) {
          return fail(internal_error(str_cat("tree scorer: leaf index ", l, " escaped 0..", tree.leaves.size())));
        }
        // With f0 = 0.5, an offset of 0.1 and one tree of leaf 2.0 and alpha 0.1, the row ends at
        // 0.8.
        out[r] += static_cast<double>(tree.leaves[l]) * alpha;
      }
    }
    for (std::size_t r = lo; r < hi; ++r) {
      // Tested after the last tree, so a partial sum may pass the float range as long as the final
      // one fits.
      if (!std::isfinite(out[r]) || std::fabs(out[r]) > static_cast<double>(FLT_MAX)) {
        return fail(CoreError::invalid_input("AGBM raw score is not finite/representable as f32"));
      }
    }
    return {};
  }));
  return out;
}

Result<std::vector<float>> ensemble_raw_f32(float f0, std::optional<std::span<const float>> offsets,
                                            ColumnViews columns, std::size_t n_rows,
                                            std::span<const WeightedTree> trees,
                                            std::optional<std::span<const std::uint8_t>> drop_mask) {
  const std::vector<double> wide = VOSTREL_TRY(agbm_ensemble_raw(f0, offsets, columns, n_rows, trees, drop_mask));
  std::vector<float> out;
  VOSTREL_CHECK(try_resize(out, wide.size(), "ensemble raw", 0.0f));
  // The range check in agbm_ensemble_raw has already bounded each value, so this narrowing only
  // rounds.
  for (std::size_t r = 0; r < wide.size(); ++r) out[r] = static_cast<float>(wide[r]);
  return out;
}

}  // namespace vostrel
