/*
 * Turns per-row gradients and hessians into the leaf values of a tree whose levels each apply one
 * split. Rows are first summed into per-leaf totals, serially or on the pool with the same result;
 * the totals give Newton values, which are then clamped to the monotone signs and, if asked,
 * smoothed from the root down and clamped again. A refit first rebuilds the row-to-leaf map from
 * the tree's splits, then takes the same path. Throughout, bit l of a leaf index is set when the
 * row went left at level l, and both the clamp and the smoothing find related leaves by that bit
 * arithmetic.
 */
#include "engine/split/leaf.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "engine/hist/fold.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

constexpr double kF32Max = static_cast<double>(std::numeric_limits<float>::max());

constexpr std::size_t kRefitChunkRows = 65536;

// Tested in double before narrowing, since converting an out-of-range double to float is
// undefined. NaN and infinity fail as well.
bool representable(double v) { return std::isfinite(v) && std::fabs(v) <= kF32Max; }

// An axis past the end of the sign list counts as unconstrained, not as an error.
MonotoneSign level_sign(std::optional<std::span<const MonotoneSign>> monotone, std::uint32_t axis) {
  if (!monotone || axis >= monotone->size()) return MonotoneSign::NoSign;
  return (*monotone)[axis];
}

bool constrained(MonotoneSign s) { return s == MonotoneSign::Increasing || s == MonotoneSign::Decreasing; }

// Rows below this many are summed on the calling thread.
constexpr std::size_t kPooledLeafRows = std::size_t{1} << 16;

// Views that own nothing. g, h and leaf_of_row are indexed by row id, not by position in `rows`.
struct LeafRows {
  std::span<const float> g;
  std::span<const float> h;
  std::span<const std::uint32_t> rows;
  std::span<const std::uint8_t> leaf_of_row;
  std::uint32_t n_leaves = 0;
};

// What is wrong with listed row r, or null.
const char* leaf_row_fault(const LeafRows& in, std::uint32_t r) {
  // The map's length has to be tested first, because the next check reads leaf_of_row[r].
  if (r >= in.leaf_of_row.size()) return "leaf map";
  if (in.leaf_of_row[r] >= in.n_leaves) return "leaf id out of range in the leaf sums";
  if (r >= in.g.size()) return "gh.g";
  if (r >= in.h.size()) return "gh.h";
  return nullptr;
}

// Adds the rows of `run` into their leaves in list order; returns the first
// row's fault, or null.
const char* sum_leaf_run(const LeafRows& in, std::span<const std::uint32_t> run, LeafAggregates& agg) {
  for (std::uint32_t r : run) {
    if (const char* fault = leaf_row_fault(in, r)) return fault;
    const std::uint32_t i = in.leaf_of_row[r];
    agg.g[i] += static_cast<double>(in.g[r]);
    agg.h[i] += static_cast<double>(in.h[r]);
    agg.n[i] += 1;
  }
  return nullptr;
}

// As sum_leaf_run over all rows, with the same sums: every leaf still adds
// its own rows in list order, one leaf per task, since a leaf's additions form
// one chain that no split of the rows may reorder. The histogram passes' scan
// groups each chunk's rows by leaf, stably, so a leaf's runs taken chunk by
// chunk are its rows in list order.
Result<void> sum_leaves_pooled(const LeafRows& in, LeafAggregates& agg, const LeafGrouping* ready) {
  const std::size_t n = in.n_leaves;
  hist_fold::PassBufferSlot slot(ready != nullptr ? ready->buf : nullptr);
  hist_fold::RowScan scan;
  const hist_fold::PassBuffers* bufp = nullptr;
  // A ready grouping is used when it was made for exactly this many leaf ids. One with n_ids 0
  // never matches, as n is at least 1, so its buffers are filled afresh by the scan.
  if (ready != nullptr && ready->buf != nullptr && ready->n_ids == n) {
    bufp = ready->buf;
    scan = ready->scan;
  } else {
    hist_fold::PassBuffers* own = VOSTREL_TRY(slot.get());
    scan = VOSTREL_TRY(hist_fold::scan_rows(in.rows, in.leaf_of_row, kHistChunkRows, n, *own));
    bufp = own;
  }
  const hist_fold::PassBuffers& buf = *bufp;
  // The tasks below index g and h without checks, so the largest row id must lie below the
  // shortest of the three arrays and the largest leaf id below n.
  if (scan.max_row >= std::min({in.leaf_of_row.size(), in.g.size(), in.h.size()}) || scan.max_leaf >= n) {
    // Some chunk was left ungrouped: the serial pass names its first faulty row.
    LeafAggregates unused;
    return fail(internal_error(sum_leaf_run(in, in.rows, unused)));
  }
  const hist_fold::RunIndex& ix = scan.ix;
  const std::uint32_t* grouped = buf.grouped.data();
  // Each task writes just slot l of the aggregates, so the tasks need no lock.
  parallel::for_each_index(n, [&](std::size_t l) {
    double G = 0.0;
    double H = 0.0;
    std::uint64_t count = 0;
    for (std::size_t c = 0; c < ix.n_chunks; ++c) {
      // Each chunk has its own row of bounds, `stride` entries apart; leaf l's rows in that chunk
      // sit in `grouped` from b[l] up to, not including, b[l + 1].
      const std::uint32_t* b = ix.bounds.data() + c * ix.stride;
      for (std::uint32_t i = b[l]; i < b[l + 1]; ++i) {
        const std::uint32_t r = grouped[i];
        G += static_cast<double>(in.g[r]);
        H += static_cast<double>(in.h[r]);
      }
      count += b[l + 1] - b[l];
    }
    agg.g[l] = G;
    agg.h[l] = H;
    agg.n[l] = count;
  });
  return {};
}

// The Newton value of every leaf from its sums.
Result<std::vector<float>> newton_leaves(const LeafAggregates& agg, std::uint32_t depth, double lambda,
                                         double l1_leaf, double learning_rate, std::optional<double> max_delta_step) {
  const std::uint32_t n = 1u << depth;
  std::vector<float> out(leaf_slots(depth), 0.0f);
  for (std::uint32_t i = 0; i < n; ++i) {
    // The step is limited by max_delta_step before the learning rate scales it. With G = -6, H =
    // 2, lambda = 1, no L1 and a rate of 0.1 the value is 6 / 3 * 0.1 = 0.2; a max_delta_step of
    // 1.5 makes it 0.15. An empty leaf with lambda 0 has no positive denominator and gets 0.
    const double v = newton_leaf_value(agg.g[i], agg.h[i], lambda, l1_leaf, learning_rate, max_delta_step);
    if (!representable(v))
      return fail(CoreError::invalid_input("Newton leaf value is not finite/representable as f32"));
    out[i] = static_cast<float>(v);
  }
  return out;
}

}  // namespace

// Gives the plain Newton values, neither clamped nor smoothed. No grouping is passed on, so a
// pooled sum groups the rows itself.
Result<std::vector<float>> leaf_values(std::span<const float> g, std::span<const float> h,
                                       std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_of_row,
                                       std::uint32_t depth, double lambda, double l1_leaf, double learning_rate,
                                       std::optional<double> max_delta_step) {
  if (depth > kMaxTreeDepth)
    return fail(internal_error(str_cat("leaf_values depth ", depth, " exceeds the cap ", kMaxTreeDepth)));
  const LeafAggregates agg = VOSTREL_TRY(leaf_aggregates(g, h, rows, leaf_of_row, depth));
  return newton_leaves(agg, depth, lambda, l1_leaf, learning_rate, max_delta_step);
}

// Works in place by averaging pairs that break a sign, sweep after sweep, until none does. Splits
// beyond the first `depth` are ignored. On the residual error below, the leaves have already been
// changed.
Result<void> clamp_monotone(std::span<float> leaves, std::span<const Split> splits, std::uint32_t depth,
                            std::optional<std::span<const MonotoneSign>> monotone) {
  if (depth > kMaxTreeDepth || splits.size() < depth || leaves.size() < (std::size_t{1} << std::min(depth, 31u)))
    return fail(internal_error(str_cat("clamp_monotone shape: depth ", depth, " (cap ", kMaxTreeDepth, "), ",
                                       splits.size(), " splits, ", leaves.size(), " leaves")));
  if (!monotone || depth == 0 || splits.empty()) return {};
  std::array<MonotoneSign, 8> signs{};
  bool any = false;
  for (std::uint32_t l = 0; l < depth; ++l) {
    signs[l] = level_sign(monotone, splits[l].axis);
    any = any || constrained(signs[l]);
  }
  if (!any) return {};
  // Leaves that no row can reach are left out of the comparisons. For instance, right of bin 5 and
  // left of bin 3 on one axis contradict each other, unless the missing bin follows that very
  // path.
  const LeafFlags reach = reachable_leaves(splits.first(depth));
  const std::uint32_t n = 1u << depth;
  // The sweep limit grows with the leaves: 64 at depth 2, 1024 at depth 6.
  const std::uint32_t cap = std::max<std::uint32_t>(16u * n, 64u);
  bool changed = false;
  for (std::uint32_t sweep = 0; sweep < cap; ++sweep) {
    changed = false;
    for (std::uint32_t l = 0; l < depth; ++l) {
      if (!constrained(signs[l])) continue;
      // Leaves that differ in bit l alone are compared. At depth 3 and l = 1 the step is 2 and the
      // pairs are (0,2), (1,3), (4,6) and (5,7).
      const std::uint32_t step = 1u << l;
      for (std::uint32_t j = 0; j < n; ++j) {
        if (j & step) continue;
        const std::uint32_t lo = j + step;
        if (!reach[j] || !reach[lo]) continue;
        const float a = leaves[j];
        const float b = leaves[lo];
        // `lo` has the bit set, so it holds the lower bins, and Increasing needs a >= b. A NaN on
        // either side compares false and is left alone.
        const bool bad = signs[l] == MonotoneSign::Increasing ? b > a : a > b;
        if (!bad) continue;
        // With Increasing, a = 1 and b = 3 both become 2. Mending this pair can break one at
        // another level, which is why whole sweeps are repeated.
        const float mean = (a + b) * 0.5f;
        leaves[j] = mean;
        leaves[lo] = mean;
        changed = true;
      }
    }
    // A full sweep without a change means that no constrained pair is out of order.
    if (!changed) return {};
  }
  // Averaging may approach the ordered state without quite reaching it, so a small remainder is
  // accepted, relative to the largest leaf. Starting at 1 keeps the bar from falling below 2^-20;
  // a largest leaf of 8 raises it to 2^-17.
  float largest = 1.0f;
  for (std::uint32_t i = 0; i < n; ++i)
    if (!std::isnan(leaves[i])) largest = std::max(largest, std::fabs(leaves[i]));
  const float bar = largest * 0x1p-20f;
  float worst = 0.0f;
  for (std::uint32_t l = 0; l < depth; ++l) {
    if (!constrained(signs[l])) continue;
    const std::uint32_t step = 1u << l;
    for (std::uint32_t j = 0; j < n; ++j) {
      if ((j & step) || !reach[j] || !reach[j + step]) continue;
      // Positive by the amount the pair is out of order: for Increasing, 3 on the lower side
      // against 2.5 on the upper gives 0.5.
      const float v = signs[l] == MonotoneSign::Increasing ? leaves[j + step] - leaves[j] : leaves[j] - leaves[j + step];
      if (!std::isnan(v)) worst = std::max(worst, v);
    }
  }
  if (worst > bar)
    return fail(internal_error(str_cat("clamp_monotone did not reach the monotone cone in ", cap, " sweeps (depth ",
                                       depth, ", ", n, " leaves): worst residual violation ", worst, " exceeds the ",
                                       bar,
                                       " rounding bar, so these leaves would break a declared monotone constraint on "
                                       "the served model")));
  return {};
}

bool leaf_sums_pooled(std::size_t n_rows) {
  // With a single thread the serial pass is used whatever the row count.
  return n_rows >= kPooledLeafRows && n_rows <= UINT32_MAX && parallel::current_num_threads() > 1;
}

Result<LeafAggregates> leaf_aggregates(std::span<const float> g, std::span<const float> h,
                                       std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_of_row,
                                       std::uint32_t depth, const LeafGrouping* grouped) {
  // The depth has to pass before it is used as a shift count below.
  if (depth > kMaxTreeDepth)
    return fail(internal_error(str_cat("leaf_aggregates depth ", depth, " exceeds the cap ", kMaxTreeDepth)));
  const LeafRows in{g, h, rows, leaf_of_row, 1u << depth};
  LeafAggregates agg;
  // Write positions are 32-bit, as the histogram passes require of the row list.
  if (!leaf_sums_pooled(rows.size())) {
    // The serial pass ignores `grouped`. On a fault the partly filled sums are dropped.
    if (const char* fault = sum_leaf_run(in, rows, agg)) return fail(internal_error(fault));
    return agg;
  }
  VOSTREL_CHECK(sum_leaves_pooled(in, agg, grouped));
  return agg;
}

Result<void> apply_path_smooth(std::span<float> leaves, const LeafAggregates& agg, std::uint32_t depth, double lambda,
                               double l1_leaf, double learning_rate, std::optional<double> max_delta_step,
                               double c, bool hessian_weighted_smoothing) {
  // Zero, negative, infinite or NaN strength means no smoothing and is not an error.
  if (!(std::isfinite(c) && c > 0.0)) return {};
  if (depth > kMaxTreeDepth || leaves.size() < (std::size_t{1} << depth))
    return fail(internal_error(str_cat("apply_path_smooth shape: depth ", depth, " (cap ", kMaxTreeDepth, ")")));
  const std::uint32_t n = 1u << depth;
  double h_tot = 0.0;
  std::uint64_t n_tot = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    h_tot += agg.h[i];
    n_tot += agg.n[i];
  }
  const double mean_h = n_tot == 0 ? 0.0 : h_tot / static_cast<double>(n_tot);
  // Without a usable mean hessian, as when there are no rows, the weight falls back to the row
  // count.
  const bool hw = hessian_weighted_smoothing && std::isfinite(mean_h) && mean_h > 0.0;
  std::vector<double> prev;  // smoothed values of the level above
  for (std::uint32_t v = 0; v <= depth; ++v) {
    const std::uint32_t nodes = 1u << v;
    std::vector<double> cur(nodes, 0.0);
    for (std::uint32_t j = 0; j < nodes; ++j) {
      double G = 0.0, H = 0.0;
      std::uint64_t cnt = 0;
      // The node's leaves share its low v bits. At depth 3, node 1 of level 1 owns leaves 1, 3, 5
      // and 7.
      for (std::uint32_t i = j; i < n; i += nodes) {
        G += agg.g[i];
        H += agg.h[i];
        cnt += agg.n[i];
      }
      // Dividing by the mean hessian puts H on the scale of rows: 200 rows with a total of 50 have
      // a mean of 0.25, so a node with H = 5 weighs 20.
      const double I = hw ? H / mean_h : static_cast<double>(cnt);
      double L = 0.0;
      if (v > 0) {
        // Dropping the highest bit gives the parent: at level 3, node 6 has parent 6 % 4 = 2.
        const std::uint32_t parent = j % (nodes / 2);
        if (parent >= prev.size()) return fail(internal_error("ps parent s"));
        L = c * prev[parent];
      }
      if (v < depth) {
        const double raw = newton_leaf_value(G, H, lambda, l1_leaf, 1.0, max_delta_step);
        // With c = 10, I = 30, a scaled value of 0.4 and a parent of 0.2 the result is (12 + 2) /
        // 40 = 0.35. A node without weight takes its parent's value; the root has no parent term
        // and shrinks toward 0.
        cur[j] = (raw * learning_rate * I + L) / (c + I);
      } else {
        if (j >= leaves.size()) return fail(internal_error("ps leaf v"));
        // The bottom level starts from the leaves as passed in, which in leaf_pipeline are clamped
        // and already scaled, so the learning rate is not applied again.
        cur[j] = (static_cast<double>(leaves[j]) * I + L) / (c + I);
      }
    }
    prev = std::move(cur);
  }
  for (std::uint32_t j = 0; j < n; ++j) {
    if (j >= prev.size()) return fail(internal_error("ps out"));
    if (!representable(prev[j]))
      return fail(CoreError::invalid_input("path_smooth leaf value is not finite/representable as f32"));
    leaves[j] = static_cast<float>(prev[j]);
  }
  return {};
}

Result<std::vector<float>> leaf_pipeline(std::span<const float> g, std::span<const float> h,
                                         std::span<const std::uint32_t> rows,
                                         std::span<const std::uint8_t> leaf_of_row, std::span<const Split> splits,
                                         std::uint32_t depth, const LeafParams& lp, const LeafGrouping* grouped) {
  // The same sums serve the Newton values and the smoothing, so the rows are read once.
  const LeafAggregates agg = VOSTREL_TRY(leaf_aggregates(g, h, rows, leaf_of_row, depth, grouped));
  std::vector<float> leaves =
      VOSTREL_TRY(newton_leaves(agg, depth, lp.lambda, lp.l1_leaf, lp.learning_rate, lp.max_delta_step));
  VOSTREL_CHECK(clamp_monotone(leaves, splits, depth, lp.monotone));
  if (lp.path_smooth > 0.0f) {
    VOSTREL_CHECK(apply_path_smooth(leaves, agg, depth, lp.lambda, lp.l1_leaf, lp.learning_rate, lp.max_delta_step,
                                    static_cast<double>(lp.path_smooth), lp.hessian_weighted_smoothing));
    // Smoothing pulls each leaf by an amount that depends on its own weight, which can put a
    // clamped pair out of order again.
    VOSTREL_CHECK(clamp_monotone(leaves, splits, depth, lp.monotone));
  }
  return leaves;
}

// tree.leaves is assigned last, so a failure on the way leaves the tree as it was.
Result<void> refit_leaf_map(const HistDesign& design, std::span<const float> g, std::span<const float> h,
                            std::span<const std::uint32_t> rows, ObliviousTree& tree, const LeafParams& lp,
                            hist_fold::PassBuffers* spare, std::vector<std::uint8_t>* spare_map) {
  std::vector<std::uint8_t> own;
  std::vector<std::uint8_t>& map = spare_map != nullptr ? *spare_map : own;
  // Cleared first so that the resize writes zero to each slot instead of keeping old leaf ids.
  // Rows not listed stay at 0 and are not summed.
  map.clear();
  VOSTREL_CHECK(try_resize(map, design.n_rows, "refit leaf map", std::uint8_t{0}));
  // Each listed row's leaf index is its own (the rows are distinct), so the
  // chunks run on the pool; the lowest failing chunk's error is the one a
  // single pass in row order meets first.
  const std::span<const Split> splits = tree.splits;
  // Columns are looked up once per split. An axis out of range keeps an empty span here and is
  // reported when a row is read.
  std::vector<std::span<const std::uint8_t>> cols(splits.size());
  for (std::size_t i = 0; i < splits.size(); ++i)
    if (splits[i].axis < design.columns.size()) cols[i] = design.columns[splits[i].axis];
  const auto errors = parallel::map_chunks(rows.size(), kRefitChunkRows, [&](std::size_t lo, std::size_t hi) -> Result<void> {
    for (std::uint32_t r : rows.subspan(lo, hi - lo)) {
      std::uint32_t idx = 0;
      for (std::size_t i = 0; i < splits.size(); ++i) {
        if (splits[i].axis >= design.columns.size()) return fail(internal_error("refit split col"));
        if (r >= cols[i].size()) return fail(internal_error("refit split bin"));
        // Split i sets bit i, as the clamp and the smoothing expect: a row going left at splits 0
        // and 2 but not at 1 lands in leaf 5.
        idx |= static_cast<std::uint32_t>(goes_left(splits[i], cols[i][r])) << i;
      }
      if (r >= map.size()) return fail(internal_error("refit leaf slot"));
      map[r] = static_cast<std::uint8_t>(idx);
    }
    return {};
  });
  for (const Result<void>& e : errors)
    if (!e) return e;
  // The map has just been rebuilt, so whatever grouping the spare buffers hold cannot be relied
  // on; n_ids 0 lends the storage alone.
  const LeafGrouping buffers{spare, {}, 0};
  tree.leaves = VOSTREL_TRY(leaf_pipeline(g, h, rows, map, tree.splits, tree.depth, lp, &buffers));
  return {};
}

}  // namespace vostrel
