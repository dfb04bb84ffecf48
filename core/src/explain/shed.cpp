/*
 * Represents a high-order effect as a sum of boxes, each with a cell mask per axis and 2^k corner
 * coefficients, where corner bit j set means axis j is on its low side (mask true). factored_shed
 * gathers the deposits and tree boxes of a support, and shed_boxes folds in a raw table held for
 * it, centres each box and passes the removed marginals on. They land in deposit_map or raw under
 * supports with one axis fewer. Supports therefore have to be handled from the highest order down,
 * or a lower one would be shed before its deposits are complete.
 */
#include "explain/shed.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unordered_map>

#include "explain/merged_grid.hpp"
#include "explain/phase_clock.hpp"
#include "explain/purify.hpp"
#include "parallel/interrupt.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

using Clock = PhaseClock;

// Combines the per-axis mask hashes in axis order, seeded with the number of axes. It merely
// narrows the search in merge_equal_masks, which still compares the masks, so a collision costs
// time and not correctness.
std::size_t mask_list_hash(const std::vector<std::vector<bool>>& masks) {
  std::size_t h = masks.size();
  const std::hash<std::vector<bool>> hash;
  for (const std::vector<bool>& m : masks) h ^= hash(m) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

// Later boxes with the mask list of an earlier one are folded into it and
// dropped; the first of each key keeps its place.
std::vector<FactoredBox> merge_equal_masks(std::vector<FactoredBox> boxes) {
  std::vector<FactoredBox> kept;
  kept.reserve(boxes.size());
  std::unordered_multimap<std::size_t, std::size_t> by_hash;
  by_hash.reserve(boxes.size());
  for (FactoredBox& box : boxes) {
    const std::size_t h = mask_list_hash(box.low);
    const auto [lo, hi] = by_hash.equal_range(h);
    auto it = lo;
    for (; it != hi; ++it)
      if (kept[it->second].low == box.low) break;
    if (it == hi) {
      by_hash.emplace(h, kept.size());
      kept.push_back(std::move(box));
      continue;
    }
    // Boxes with equal masks pick the same corner at a given cell tuple, so their coefficients can
    // be added: {1, 0} and {2, 5} on one axis become {3, 5}. Centring is linear, so merging first
    // leaves the effect unchanged apart from rounding.
    std::vector<double>& into = kept[it->second].p;
    const std::size_t n = std::min(into.size(), box.p.size());
    for (std::size_t i = 0; i < n; ++i) into[i] += box.p[i];
  }
  return kept;
}

// One box per cell of a raw table of u whose value is not exactly zero (a NaN
// is kept), cells in row-major order: the cell's indicator on every axis and
// the value at the all-low corner.
Result<void> append_cell_boxes(const Tensor& values, std::size_t order, std::vector<FactoredBox>& boxes) {
  const std::vector<std::uint32_t>& shape = values.shape;
  if (shape.size() != order) return fail(internal_error("raw table of a shed support does not match its order"));
  auto push_cell = [&](std::uint64_t flat, double v) -> Result<void> {
    FactoredBox box;
    VOSTREL_CHECK(try_resize(box.p, std::size_t{1} << order, "shed cell box corners", 0.0));
    // back() is corner 2^order - 1, with the low bit set for each axis. The other corners stay 0,
    // so the box contributes nothing outside its cell.
    box.p.back() = v;
    box.low.resize(order);
    // Peels the flat index from the last axis, which varies fastest: with shape {2, 3}, flat 5
    // gives 5 % 3 = 2 on axis 1, then 5 / 3 = 1 on axis 0.
    for (std::size_t j = order; j-- > 0;) {
      box.low[j].assign(shape[j], false);
      box.low[j][flat % shape[j]] = true;
      flat /= shape[j];
    }
    boxes.push_back(std::move(box));
    return {};
  };
  if (values.is_dense()) {
    const std::vector<double>& v = std::get<Tensor::Dense>(values.data).values;
    if (v.size() != values.n_cells())
      return fail(internal_error("raw table of a shed support does not match its order"));
    for (std::uint64_t i = 0; i < v.size(); ++i)
      if (v[i] != 0.0) VOSTREL_CHECK(push_cell(i, v[i]));
  } else {
    for (const SparseEntry& e : std::get<Tensor::Sparse>(values.data).entries)
      if (e.value != 0.0) VOSTREL_CHECK(push_cell(e.index, e.value));
  }
  return {};
}

// Adds the marginal over position e of a three-axis box to the raw table of the remaining pair v.
// An absent table is first created as zeros on the merged axes, so contributions from several
// boxes and supports accumulate in one place. Bit 0 of the index into captured is the side of the
// lower remaining position and bit 1 that of the higher, which is the layout add_marginal_pair
// reads.
Result<void> shed_to_pair(const FeatureSet& v, const FactoredBox& box, std::size_t e,
                          std::span<const double> captured, const MergedGrids& grids, RawTables& raw) {
  // The two remaining positions, ascending.
  const std::size_t a = e == 0 ? 1 : 0;
  // Removing e = 0, 1 or 2 leaves (1, 2), (0, 2) or (0, 1).
  const std::size_t b = e == 2 ? 1 : 2;
  if (!raw.contains(v)) {
    RawTable fresh;
    fresh.support = v;
    std::vector<std::uint64_t> extents;
    for (FeatureId id : v) {
      if (id.value >= grids.by_raw.size())
        return fail(internal_error(str_cat("merged grid missing raw feature ", id.value)));
      fresh.axes.push_back(VOSTREL_TRY(merged_axis_id(grids, id.value)));
      extents.push_back(merged_cell_count(grids.by_raw[id.value]));
    }
    fresh.values = VOSTREL_TRY(Tensor::zeros(extents));
    raw.emplace(v, std::move(fresh));
  }
  const auto it = raw.find(v);
  if (it == raw.end()) return fail(internal_error("factored shed target vanished"));
  if (a >= box.low.size()) return fail(internal_error("shed mask a missing"));
  if (b >= box.low.size()) return fail(internal_error("shed mask b missing"));
  if (captured.size() < 4) return fail(internal_error("shed marginal corner escaped the 2x2 pair"));
  return add_marginal_pair(it->second.values, box.low[a], box.low[b], captured);
}

struct Timer {
  bool on = false;
  Clock::duration total{};
  Clock::time_point t0{};
  void start() {
    if (on) t0 = Clock::now();
  }
  void stop() {
    if (on) total += Clock::now() - t0;
  }
  double ms() const { return elapsed_ms(total); }
};

}  // namespace

// The boxes of one tree of support u: rank-one when every raw feature is split
// once, else one region box per non-zero region tuple.
Result<std::vector<FactoredBox>> factored_tree_boxes(const Model& model, const FeatureSet& u, const WeightedTree& wt,
                                                     const MergedGrids& grids) {
  const std::size_t k = u.size();
  struct LevelMask {
    std::size_t level = 0;
    std::vector<bool> mask;
  };
  std::vector<std::vector<LevelMask>> by_axis(k);
  const std::vector<Split>& splits = wt.tree.splits;
  for (std::size_t l = 0; l < splits.size(); ++l) {
    const Split& s = splits[l];
    if (s.axis >= model.provenance.size()) return fail(internal_error("factored split axis absent from provenance"));
    const std::uint32_t r = model.provenance[s.axis].raw;
    const auto pos = std::find(u.begin(), u.end(), FeatureId{r});
    if (pos == u.end()) return fail(internal_error("factored split raw absent from support"));
    if (r >= grids.by_raw.size()) return fail(internal_error(str_cat("merged grid missing raw feature ", r)));
    const MergedGrid& grid = grids.by_raw[r];
    const std::uint64_t n = merged_cell_count(grid);
    // A merged cell is decided by the model bin that represents it on the split's own axis, so
    // splits on different model axes of one raw feature end up as masks over the same cells. True
    // means the split sends the cell left, the low side.
    LevelMask lm{l, {}};
    lm.mask.assign(n, false);
    for (std::uint64_t c = 0; c < n; ++c)
      lm.mask[c] = goes_left(s, VOSTREL_TRY(rep_model_bin_for_axis(grid, static_cast<std::uint32_t>(c), s.axis)));
    by_axis[static_cast<std::size_t>(pos - u.begin())].push_back(std::move(lm));
  }
  for (std::size_t j = 0; j < k; ++j)
    if (by_axis[j].empty()) return fail(internal_error(str_cat("factored support axis ", j, " has no split in this tree")));

  const std::vector<float>& leaves = wt.tree.leaves;
  const double alpha = static_cast<double>(wt.weight);
  const std::size_t corners = std::size_t{1} << k;
  std::vector<FactoredBox> out;

  // No axis is empty at this point, so k splits over k axes means exactly one per axis, and a
  // single box can carry one leaf per corner.
  if (splits.size() == k) {
    FactoredBox box;
    box.p.assign(corners, 0.0);
    std::vector<std::size_t> level(k);
    for (std::size_t j = 0; j < k; ++j) {
      if (by_axis[j].size() != 1) return fail(internal_error("rank-1 factored axis lost its split"));
      box.low.push_back(std::move(by_axis[j][0].mask));
      level[j] = by_axis[j][0].level;
    }
    // Corner bits follow the axis order of u while leaf bits follow split levels, so K is
    // remapped: with levels {2, 0, 1}, corner 3 (axes 0 and 1 low) reads leaf 4 + 1 = 5.
    for (std::size_t K = 0; K < corners; ++K) {
      std::size_t leaf = 0;
      for (std::size_t j = 0; j < k; ++j)
        if (K >> j & 1u) leaf += std::size_t{1} << level[j];
      if (leaf >= leaves.size()) return fail(internal_error("factored leaf index escaped the tree's leaf table"));
      box.p[K] = static_cast<double>(leaves[leaf]) * alpha;
    }
    out.push_back(std::move(box));
    return out;
  }

  // Regions: the distinct per-cell bit patterns of an axis's masks, numbered in
  // order of first appearance.
  std::vector<std::vector<std::uint32_t>> region_of(k);
  std::vector<std::vector<std::uint32_t>> patterns(k);
  std::uint64_t n_tuples = 1;
  for (std::size_t j = 0; j < k; ++j) {
    const std::vector<LevelMask>& masks = by_axis[j];
    const std::size_t n = masks[0].mask.size();
    region_of[j].resize(n);
    for (std::size_t c = 0; c < n; ++c) {
      // Bit i records whether split i of this axis sends the cell left. Masks 1100 and 1000 over
      // four cells give patterns 3, 1, 0, 0 and hence regions 0, 1, 2, 2.
      std::uint32_t pattern = 0;
      for (std::size_t i = 0; i < masks.size(); ++i) {
        if (c >= masks[i].mask.size()) return fail(internal_error("region mask cell escaped"));
        if (masks[i].mask[c]) pattern |= std::uint32_t{1} << i;
      }
      const auto it = std::find(patterns[j].begin(), patterns[j].end(), pattern);
      region_of[j][c] = static_cast<std::uint32_t>(it - patterns[j].begin());
      if (it == patterns[j].end()) patterns[j].push_back(pattern);
    }
    if (__builtin_mul_overflow(n_tuples, std::uint64_t{patterns[j].size()}, &n_tuples))
      return fail(internal_error("lifted region tuple count overflowed usize"));
  }
  std::vector<std::uint32_t> tuple(k, 0);
  // Walks combinations of patterns that occur in the merged cells, so a leaf that needs
  // contradictory answers on one axis is never read. The regions of an axis are disjoint, hence
  // exactly one tuple covers a given cell tuple and the boxes add up to the weighted tree.
  for (std::uint64_t t = 0; t < n_tuples; ++t) {
    std::size_t leaf = 0;
    for (std::size_t j = 0; j < k; ++j) {
      const std::uint32_t pattern = patterns[j][tuple[j]];
      for (std::size_t i = 0; i < by_axis[j].size(); ++i)
        if (pattern >> i & 1u) leaf += std::size_t{1} << by_axis[j][i].level;
    }
    if (leaf >= leaves.size())
      return fail(internal_error("lifted factored leaf index escaped the tree's leaf table"));
    const double value = static_cast<double>(leaves[leaf]) * alpha;
    // A zero value adds nothing and gets no box, so a tree may yield an empty list; NaN differs
    // from 0 and is kept.
    if (value != 0.0) {
      FactoredBox box;
      VOSTREL_CHECK(try_resize(box.p, corners, "region box corners", 0.0));
      box.p[corners - 1] = value;
      box.low.resize(k);
      for (std::size_t j = 0; j < k; ++j) {
        box.low[j].resize(region_of[j].size());
        for (std::size_t c = 0; c < region_of[j].size(); ++c) box.low[j][c] = region_of[j][c] == tuple[j];
      }
      out.push_back(std::move(box));
    }
    for (std::size_t j = k; j-- > 0;) {
      if (++tuple[j] < patterns[j].size()) break;
      tuple[j] = 0;
    }
  }
  return out;
}

// Divides each axis's weight by its mask, true cells to lo and the rest to hi. Mask {1, 0, 0} with
// weights {0.2, 0.3, 0.5} gives lo 0.2 and hi 0.8. Cells past the shorter of the two vectors are
// left out.
Result<SideWeights> side_weights(std::span<const std::vector<bool>> masks,
                                 std::span<const std::vector<double>> weights) {
  if (masks.size() != weights.size())
    return fail(CoreError::shape_mismatch(
        str_cat("side_weights: ", masks.size(), " masks against ", weights.size(), " weight vectors")));
  SideWeights out;
  out.lo.assign(masks.size(), 0.0);
  out.hi.assign(masks.size(), 0.0);
  for (std::size_t i = 0; i < masks.size(); ++i) {
    const std::size_t n = std::min(masks[i].size(), weights[i].size());
    double lo = 0.0, hi = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
      if (masks[i][c]) {
        lo += weights[i][c];
      } else {
        hi += weights[i][c];
      }
    }
    out.lo[i] = lo;
    out.hi[i] = hi;
  }
  return out;
}

// Each axis is centred on the result of the axes before it, so captured[e] is already centred on
// those. The original coefficients equal the centred ones plus the captured marginals of the k
// axes, which is what lets the caller move the marginals elsewhere without changing the sum. A
// later axis does not undo an earlier one, since it combines slices that already average to zero.
// The removed values are true weighted means when lo[e] + hi[e] is 1.
Result<std::vector<std::vector<double>>> center_box_capturing(std::span<double> p, std::span<const double> lo,
                                                              std::span<const double> hi) {
  const std::size_t k = lo.size();
  if (hi.size() != k || k >= 64 || p.size() != (std::size_t{1} << k))
    return fail(internal_error(str_cat("center_box_capturing shape mismatch: ", p.size(), " corners for ", k, " axes")));
  std::vector<std::vector<double>> captured(k);
  const std::size_t half = p.size() / 2;
  for (std::size_t e = 0; e < k; ++e) {
    std::vector<double>& out = captured[e];
    VOSTREL_CHECK(try_resize(out, half, "captured marginal", 0.0));
    // With e = 1, below is 1, and t = 3 maps to L = 5 and H = 7: bit 0 stays and bit 1 moves to
    // bit 2.
    const std::size_t below = (std::size_t{1} << e) - 1;
    for (std::size_t t = 0; t < half; ++t) {
      // The other axes ascending take the bits of t: bits below e stay, the rest move up past e.
      const std::size_t L = ((t & ~below) << 1) | (t & below);
      const std::size_t H = L | (std::size_t{1} << e);
      // H has axis e on its low side, so p[H] pairs with lo. With p[L] = 2, p[H] = 6, lo = 0.25
      // and hi = 0.75 the mean is 3, leaving -1 and 3, whose weighted mean is 0.
      const double m = p[H] * lo[e] + hi[e] * p[L];
      out[t] = m;
      p[L] = p[L] - m;
      p[H] = p[H] - m;
    }
  }
  return captured;
}

Result<void> add_marginal_pair(Tensor& values, const std::vector<bool>& a, const std::vector<bool>& b,
                               std::span<const double> c) {
  if (values.shape.size() != 2) return fail(internal_error("add_marginal_pair requires a rank-2 tensor"));
  const std::size_t n0 = values.shape[0], n1 = values.shape[1];
  if (a.size() < n0 || b.size() < n1) return fail(internal_error("add_marginal_pair mask shorter than tensor axis"));
  if (c.size() < 4) return fail(internal_error("shed marginal corner escaped the 2x2 pair"));
  if (values.is_dense()) {
    std::vector<double>& v = std::get<Tensor::Dense>(values.data).values;
    if (v.size() != static_cast<std::uint64_t>(n0) * n1)
      return fail(CoreError::shape_mismatch("add_marginal_pair dense backing length does not match shape"));
    // A row of the addition depends on x through a[x] alone, so the two possible rows are built
    // once and the main loop just adds one of them. Index 0 + 2b is the high side of a, 1 + 2b the
    // low side.
    std::vector<double> row_high(n1), row_low(n1);
    for (std::size_t y = 0; y < n1; ++y) {
      row_high[y] = c[0 + 2 * std::size_t{b[y]}];
      row_low[y] = c[1 + 2 * std::size_t{b[y]}];
    }
    for (std::size_t x = 0; x < n0; ++x) {
      const std::vector<double>& row = a[x] ? row_low : row_high;
      double* out = v.data() + x * n1;
      for (std::size_t y = 0; y < n1; ++y) out[y] += row[y];
    }
    return {};
  }
  std::uint64_t coord[2];
  for (std::size_t x = 0; x < n0; ++x) {
    for (std::size_t y = 0; y < n1; ++y) {
      coord[0] = x;
      coord[1] = y;
      VOSTREL_CHECK(values.add_at(coord, c[std::size_t{a[x]} + 2 * std::size_t{b[y]}]));
    }
  }
  return {};
}

Result<FactoredEffect> shed_boxes(const FeatureSet& u, std::vector<std::vector<double>> per_axis_w,
                                  std::vector<AxisId> axes, std::vector<FactoredBox> boxes, bool merge,
                                  const MergedGrids& grids, RawTables& raw, DepositMap& deposit_map) {
  const std::size_t k = u.size();
  // A folded cell correction of this support would otherwise be dropped with
  // the table below: it joins the boxes and is centred and shed like them.
  if (auto node = raw.extract(u)) VOSTREL_CHECK(append_cell_boxes(node.mapped().values, k, boxes));
  if (merge) boxes = merge_equal_masks(std::move(boxes));

  FactoredEffect effect;
  effect.u = u;
  effect.axes = std::move(axes);
  effect.per_axis_w = std::move(per_axis_w);
  VOSTREL_CHECK(try_reserve(effect.boxes, boxes.size(), "factored effect boxes"));
  for (FactoredBox& box : boxes) {
    // Each box adds to whole pair tables: a deep effect's boxes take a
    // large share of a second, and a re-expressed bank sheds them all at once.
    VOSTREL_CHECK(parallel::check_interrupt());
    const SideWeights sw = VOSTREL_TRY(side_weights(box.low, effect.per_axis_w));
    std::vector<std::vector<double>> captured = VOSTREL_TRY(center_box_capturing(box.p, sw.lo, sw.hi));
    for (std::size_t e = 0; e < k; ++e) {
      if (e >= captured.size()) return fail(internal_error("shed marginal axis escaped the support"));
      const FeatureSet v = support_without_axis(u, e);
      // Above the lowest order the marginal becomes a box of order k - 1. Its coefficients are
      // indexed by the other axes in ascending order, so the masks must be taken in that same
      // order to stay aligned with the bits. They are copied because later axes and the stored
      // effect still need them, while captured[e] is used once and can be moved.
      if (k > kMinFactoredOrder) {
        FactoredBox down;
        down.p = std::move(captured[e]);
        down.low.reserve(k - 1);
        for (std::size_t j = 0; j < k; ++j)
          if (j != e) down.low.push_back(box.low[j]);
        deposit_map[v].push_back(std::move(down));
      } else if (k < kMinFactoredOrder) {
        return fail(internal_error(str_cat("the dense order-3 shed was reached at order ", k,
                                           ": the two-axis mapping below is only valid at order ", kMinFactoredOrder,
                                           " (higher orders shed as boxes)")));
      } else {
        VOSTREL_CHECK(shed_to_pair(v, box, e, captured[e], grids, raw));
      }
    }
    effect.boxes.push_back(std::move(box));
  }
  // A support is never both a raw table and a factored effect.
  raw.erase(u);
  return effect;
}

Result<FactoredEffect> factored_shed(const Model& model, const FeatureSet& u, std::span<const std::size_t> trees,
                                     const MergedGrids& grids, const AxisWeights& weights, RawTables& raw,
                                     std::vector<FactoredBox> deposits, DepositMap& deposit_map) {
  const std::size_t k = u.size();
  if (k < kMinFactoredOrder || k > kMaxFactoredOrder)
    return fail(internal_error(str_cat("a factored effect needs an order in ", kMinFactoredOrder, "..=",
                                       kMaxFactoredOrder, ", got ", k)));
  std::vector<std::vector<double>> per_axis_w;
  per_axis_w.reserve(k);
  for (FeatureId id : u) {
    if (id.value >= weights.weights.size())
      return fail(internal_error(str_cat("weight cache missing raw feature ", id.value)));
    per_axis_w.push_back(weights.weights[id.value]);
  }
  std::vector<AxisId> axes;
  axes.reserve(k);
  for (FeatureId id : u) axes.push_back(VOSTREL_TRY(merged_axis_id(grids, id.value)));
  // Looked up afresh on every call: the fit's per-thread cached switch does not apply here.
  const bool profile = std::getenv("VOSTREL_PROFILE") != nullptr;
  Timer scan{profile}, build{profile};

  std::vector<FactoredBox> boxes = std::move(deposits);
  // Deposits from different boxes can share masks, so their presence turns merging on. A list made
  // just of single tree boxes stays unmerged, one box per tree.
  bool merge = !boxes.empty();
  for (const std::size_t t : trees) {
    if (t >= model.trees.size())
      return fail(internal_error(str_cat("factored tree index ", t, " escaped the ensemble")));
    const WeightedTree& wt = model.trees[t];
    scan.start();
    const FeatureSet realised = VOSTREL_TRY(support_of_splits(model.provenance, wt.tree.splits));
    scan.stop();
    if (realised != u)
      return fail(internal_error(str_cat("tree ", t, " indexed under ", u, " realizes another support")));
    build.start();
    std::vector<FactoredBox> made = VOSTREL_TRY(factored_tree_boxes(model, u, wt, grids));
    // A tree split into several regions can repeat the masks of another tree, so merging pays off.
    // A tree whose values are all zero makes no box and also sets the flag.
    if (made.size() != 1) merge = true;
    for (FactoredBox& b : made) boxes.push_back(std::move(b));
    build.stop();
  }

  FactoredEffect effect = VOSTREL_TRY(shed_boxes(u, std::move(per_axis_w), std::move(axes), std::move(boxes), merge,
                                                 grids, raw, deposit_map));
  // The box count is taken after merging and includes deposits and folded cells, so it can differ
  // from the tree count. The two times leave out merging, centring and shedding.
  if (profile) {
    const std::string us = bare_list(u);
    std::fprintf(stderr, "[shed] u=%s trees=%zu boxes=%zu | scan=%.1fms build=%.1fms\n", us.c_str(), trees.size(),
                 effect.boxes.size(), scan.ms(), build.ms());
  }
  return effect;
}

}  // namespace vostrel
