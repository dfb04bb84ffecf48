/*
 * Checks that a model's explanation tables are consistent with its trees. The purity check
 * requires the weighted slice sums of tables and the means of factored boxes to vanish within a
 * tolerance; the raw check compares the ensemble with the sum of tables and shed effects on tuples
 * of merged cells. Both hand judge_at_scale a check that takes the tolerance as an argument. Tuple
 * sweeps first try whole blocks through trees laid out by route_ensemble, and fall back to single
 * tuples when a block fails or cannot be evaluated. score_scale uses the same machinery to find
 * the largest absolute ensemble value.
 */
#include "explain/gates.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "explain/shed.hpp"
#include "explain/sweep_terms.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "scoring/predict.hpp"
#include "scoring/tree_scorer.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

CoreError impure() { return CoreError::invariant_violated(Invariant::Decomposability); }

std::optional<std::uint64_t> checked_product(std::span<const std::uint32_t> extents) {
  std::uint64_t p = 1;
  // The builtin reports overflow as an empty result, which sends the caller to the coordinate
  // walk. An empty span gives 1, as for the positions before the first axis.
  for (std::uint32_t e : extents)
    if (__builtin_mul_overflow(p, std::uint64_t{e}, &p)) return std::nullopt;
  return p;
}

// Slices along position a through contiguous blocks: one accumulator of
// `inner` sums per outer block, j increasing.
Result<void> check_dense_axis(std::span<const double> v, std::uint64_t outer, std::uint64_t n, std::uint64_t inner,
                              std::span<const double> w, double tol) {
  std::vector<double> acc;
  VOSTREL_CHECK(try_resize(acc, static_cast<std::size_t>(inner), "purity accumulator", 0.0));
  for (std::uint64_t o = 0; o < outer; ++o) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (std::uint64_t j = 0; j < n; ++j) {
      // The values are in row-major order. For shape 2, 3, 4 and position 1, outer is 2, n is 3
      // and inner is 4, so block 1 with j = 2 starts at (1 * 3 + 2) * 4 = 20.
      const double* row = v.data() + (o * n + j) * inner;
      const double wj = w[j];
      for (std::uint64_t i = 0; i < inner; ++i) acc[i] += row[i] * wj;
    }
    for (const double s : acc)
      if (!within_gate_tolerance(s, tol)) return fail(impure());
  }
  return {};
}

// Every coordinate in row-major order, the slice sums keyed by the coordinate
// without position a; the same sums, in the same order, as the dense path.
Result<void> check_general_axis(const Tensor& values, std::size_t a, std::span<const double> w, double tol) {
  const std::vector<std::uint32_t>& shape = values.shape;
  // A shape with a zero extent has no coordinate to visit, and the loop below would read one
  // before testing.
  if (std::any_of(shape.begin(), shape.end(), [](std::uint32_t e) { return e == 0; })) return {};
  std::map<std::vector<std::uint32_t>, double> sums;
  std::vector<std::uint32_t> coord(shape.size(), 0);
  // The caller has checked that a is a position of the shape, so the shape is not empty and the
  // size cannot wrap.
  std::vector<std::uint32_t> key(shape.size() - 1, 0);
  for (;;) {
    std::uint64_t flat = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (coord[i] >= shape[i] || __builtin_mul_overflow(flat, std::uint64_t{shape[i]}, &flat) ||
          __builtin_add_overflow(flat, std::uint64_t{coord[i]}, &flat))
        return fail(internal_error("purity coord out of range"));
    }
    const auto v = values.get_flat(flat);
    if (!v) return fail(internal_error("purity coord out of range"));
    for (std::size_t i = 0, k = 0; i < shape.size(); ++i)
      if (i != a) key[k++] = coord[i];
    sums[key] += w[coord[a]] * *v;
    // Steps like an odometer with the last position fastest. When every position has wrapped, the
    // final i-- takes i from 0 to the largest size_t, which is the end signal tested below.
    std::size_t i = shape.size();
    while (i-- > 0) {
      if (++coord[i] < shape[i]) break;
      coord[i] = 0;
    }
    if (i == static_cast<std::size_t>(-1)) break;
  }
  for (const auto& [k, s] : sums)
    if (!within_gate_tolerance(s, tol)) return fail(impure());
  return {};
}

Result<void> check_table_purity(const EffectTable& table, const AxisWeights& weights, double tol) {
  const Tensor& values = table.values;
  for (std::size_t a = 0; a < table.u.size(); ++a) {
    const std::uint32_t raw = table.u[a].value;
    if (raw >= weights.weights.size())
      return fail(internal_error(str_cat("weight cache missing raw feature ", raw)));
    const std::vector<double>& w = weights.weights[raw];
    if (a >= values.shape.size()) return fail(internal_error("purity position escaped coord"));
    const std::uint64_t n = values.shape[a];
    // Weights are indexed by cell, so there must be at least one per cell; extra weights are
    // ignored.
    if (w.size() < n) return fail(internal_error("purity cell escaped axis weights"));
    const std::span<const std::uint32_t> shape(values.shape);
    const auto outer = checked_product(shape.first(a));
    const auto inner = checked_product(shape.subspan(a + 1));
    std::uint64_t total = 0;
    // The dense path indexes the storage directly, so the product of the extents must neither
    // overflow nor be zero, and must equal the stored size. Other tables take the coordinate walk,
    // which goes through get_flat.
    const bool fits = outer && inner && !__builtin_mul_overflow(*outer, n, &total) &&
                      !__builtin_mul_overflow(total, *inner, &total) && total != 0;
    if (values.is_dense() && fits && std::get<Tensor::Dense>(values.data).values.size() == total) {
      VOSTREL_CHECK(check_dense_axis(std::get<Tensor::Dense>(values.data).values, *outer, n, *inner, w, tol));
    } else {
      VOSTREL_CHECK(check_general_axis(values, a, w, tol));
    }
  }
  return {};
}

// A raw table's value at one tuple: its stored value, 0.0 for an absent sparse entry.
Result<double> raw_table_value(const RawTable& table, std::span<const std::uint32_t> x_cells) {
  const std::vector<std::uint32_t>& shape = table.values.shape;
  if (table.axes.size() != shape.size()) return fail(internal_error("raw checkpoint coord out of range"));
  // Builds the row-major index by repeated multiply and add: shape 3, 5 with cells 2, 4 gives 2 *
  // 5 + 4 = 14. Comparing each cell with its own extent matters, since a cell that is too large
  // could otherwise land on another valid entry.
  std::uint64_t flat = 0;
  for (std::size_t i = 0; i < table.axes.size(); ++i) {
    const std::uint32_t r = table.axes[i].raw;
    if (r >= x_cells.size()) return fail(internal_error("raw checkpoint x_cells missing raw"));
    const std::uint32_t c = x_cells[r];
    if (c >= shape[i] || __builtin_mul_overflow(flat, std::uint64_t{shape[i]}, &flat) ||
        __builtin_add_overflow(flat, std::uint64_t{c}, &flat))
      return fail(internal_error("raw checkpoint coord out of range"));
  }
  const auto v = table.values.get_flat(flat);
  if (!v) return fail(internal_error("raw checkpoint coord out of range"));
  return *v;
}

}  // namespace

// The tolerance grows with the number of trees and with the most distinct ids found in one tree,
// counted as at least 3. 300 trees with at most 6 ids give 300 * 4 * 2 * 2^-23, about 0.00029; a
// model without trees gets 4 * 2^-23.
double gate_tolerance(const Model& model) {
  std::uint32_t d = 3;
  if (!model.trees.empty()) {
    d = 0;
    for (const WeightedTree& t : model.trees) d = std::max(d, count_distinct_ids(t.tree.splits, model.provenance));
  }
  const double trees = static_cast<double>(std::max<std::size_t>(model.trees.size(), 1));
  const double width = static_cast<double>(std::max<std::uint32_t>(d, 3));
  return ((trees * 4.0) * (width / 3.0)) * 0x1p-23;
}

namespace {

Result<void> purity_within(const TableBank& bank, const AxisWeights& weights, double tol) {
  const std::size_t n = bank.tables.size();
  // A failure stops tables after it only, so every table before the earliest
  // failing one runs and the verdict does not depend on the pool width.
  std::vector<std::optional<CoreError>> failed(n);
  // The value n means that no table has failed, so the skip test below lets every index through at
  // first.
  std::atomic<std::size_t> first_failed{n};
  parallel::for_each_index(n, [&](std::size_t i) {
    if (i > first_failed.load(std::memory_order_acquire)) return;
    auto r = check_table_purity(bank.tables[i], weights, tol);
    if (r) return;
    failed[i].emplace(std::move(r).error());
    std::size_t seen = first_failed.load(std::memory_order_acquire);
    // Lowers first_failed to i unless a smaller index is already there. A failed exchange reloads
    // `seen`, so the loop ends once the stored index is no larger than i.
    while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_acq_rel)) {
    }
  });
  // Later tables may have recorded failures of their own before they could be skipped; scanning by
  // index returns the earliest one.
  for (auto& f : failed)
    if (f) return fail(std::move(*f));

  for (const FactoredEffect& effect : bank.factored) {
    for (const FactoredBox& box : effect.boxes) {
      const SideWeights sw = VOSTREL_TRY(side_weights(box.low, effect.per_axis_w));
      // Centering changes the corner values in place, so it works on a copy. What it removes along
      // each axis is the amount by which the box is not centered, and that amount must be within
      // tolerance.
      std::vector<double> p = box.p;
      const std::vector<std::vector<double>> removed = VOSTREL_TRY(center_box_capturing(p, sw.lo, sw.hi));
      for (const std::vector<double>& axis : removed)
        for (const double m : axis)
          if (!within_gate_tolerance(m, tol)) return fail(impure());
    }
  }
  return {};
}

}  // namespace

Result<void> check_purity(const Model& model, const TableBank& bank, const AxisWeights& weights,
                          ScoreScale* scale) {
  // The second callback separates an impure value from other errors, such as a missing weight or a
  // position outside the shape.
  return judge_at_scale(
      gate_tolerance(model), [&](double tol) { return purity_within(bank, weights, tol); },
      [](const CoreError& e) { return is_invariant(e, Invariant::Decomposability); },
      [&](bool full) { return scale_of(model, scale, full); });
}

Result<std::vector<std::uint32_t>> tree_raw_features(const Model& model) {
  // The set removes duplicates and gives ascending order. Callers use positions in this list as
  // tuple slots, so the order must be the same on each call.
  std::set<std::uint32_t> raw;
  for (const WeightedTree& t : model.trees) {
    for (const Split& s : t.tree.splits) {
      if (s.axis >= model.provenance.size())
        return fail(internal_error(str_cat("split axis ", s.axis, " absent from provenance")));
      raw.insert(model.provenance[s.axis].raw);
    }
  }
  return std::vector<std::uint32_t>(raw.begin(), raw.end());
}

// Features found only in tables are added to those of the trees, since a table may vary along a
// feature that no split reads.
Result<std::vector<std::uint32_t>> gate_raw_features(const Model& model, std::span<const EffectTable> tables) {
  const std::vector<std::uint32_t> trees = VOSTREL_TRY(tree_raw_features(model));
  std::set<std::uint32_t> raw(trees.begin(), trees.end());
  for (const EffectTable& t : tables)
    for (FeatureId id : t.u) raw.insert(id.value);
  return std::vector<std::uint32_t>(raw.begin(), raw.end());
}

Result<std::vector<std::uint64_t>> sweep_cell_counts(std::span<const std::uint32_t> feats, const MergedGrids& grids) {
  std::vector<std::uint64_t> n;
  n.reserve(feats.size());
  for (const std::uint32_t f : feats) {
    // The counts stay parallel to feats: entry j is the number of merged cells of feats[j].
    if (f >= grids.by_raw.size()) return fail(internal_error(str_cat("merged grid missing raw feature ", f)));
    n.push_back(merged_cell_count(grids.by_raw[f]));
  }
  return n;
}

std::uint64_t sweep_tuple_product(std::span<const std::uint64_t> counts) {
  // A feature without cells has no tuple, whatever the other counts.
  if (std::find(counts.begin(), counts.end(), 0) != counts.end()) return 0;
  std::uint64_t p = 1;
  for (const std::uint64_t c : counts)
    if (__builtin_mul_overflow(p, c, &p)) return std::numeric_limits<std::uint64_t>::max();
  return p;
}

Result<void> write_tuple(const MergedGrids& grids, std::span<const std::uint32_t> feats,
                         std::span<const std::uint32_t> tuple, TupleContext& ctx) {
  if (tuple.size() < feats.size()) return fail(internal_error("check tuple shorter than feats"));
  // The context is reused from tuple to tuple, so the previous cells and bins are cleared first.
  // Features outside feats stay at cell 0 and their bins at 0. After an error the context may be
  // partly written.
  std::fill(ctx.x_cells.begin(), ctx.x_cells.end(), 0u);
  std::fill(ctx.rep_bins.begin(), ctx.rep_bins.end(), std::uint8_t{0});
  for (std::size_t j = 0; j < feats.size(); ++j) {
    const std::uint32_t f = feats[j];
    if (f >= grids.by_raw.size()) return fail(internal_error(str_cat("merged grid missing raw feature ", f)));
    if (f >= ctx.x_cells.size()) return fail(internal_error("x_cells raw index escaped"));
    ctx.x_cells[f] = tuple[j];
    VOSTREL_CHECK(write_rep_bins(grids.by_raw[f], tuple[j], ctx.rep_bins));
  }
  return {};
}

// Widens leaf and weight to double before multiplying, adds the trees in model order and the
// correction last. The routed versions repeat this order so that rounding gives the same value.
Result<double> ensemble_value(const Model& model, std::span<const std::uint8_t> rep_bins) {
  double f = static_cast<double>(model.f0);
  for (const WeightedTree& t : model.trees)
    f += static_cast<double>(VOSTREL_TRY(tree_leaf_value_row(t.tree, rep_bins))) * static_cast<double>(t.weight);
  return f + VOSTREL_TRY(correction_for_row(model, rep_bins));
}

// For each tree and each feature it splits on, stores one word per merged cell whose bit l is set
// when that cell goes left at split l. ORing the words of a tuple's cells gives the leaf index. If
// splits 0 and 2 read one feature and split 1 another, words 5 and 2 give leaf 7. What cannot be
// laid out this way returns an empty optional, not an error, and callers then use ensemble_value.
Result<std::optional<SweepEnsemble>> route_ensemble(const Model& model, const MergedGrids& grids,
                                                    std::span<const std::uint32_t> feats) {
  // The representative bins every cell of every feature writes, as the tuple writer writes them.
  std::vector<std::vector<std::vector<std::uint8_t>>> bins(feats.size());
  for (std::size_t j = 0; j < feats.size(); ++j) {
    if (feats[j] >= grids.by_raw.size()) return std::optional<SweepEnsemble>{};
    const MergedGrid& g = grids.by_raw[feats[j]];
    const std::uint64_t n = merged_cell_count(g);
    bins[j].resize(n);
    for (std::uint64_t c = 0; c < n; ++c) {
      std::vector<std::uint8_t>& row = bins[j][c];
      row.assign(grids.n_model_axes, 0);
      if (!write_rep_bins(g, static_cast<std::uint32_t>(c), row)) return std::optional<SweepEnsemble>{};
    }
  }
  SweepEnsemble out;
  out.route_begin.reserve(model.trees.size() + 1);
  for (const WeightedTree& wt : model.trees) {
    // Routes of all trees share one vector; a tree's routes end where the next tree's begin, which
    // is why one more entry is pushed after the loop.
    out.route_begin.push_back(out.routes.size());
    const std::vector<Split>& splits = wt.tree.splits;
    // A word has 32 bits, one per split, and the shift by l below must stay under 32.
    if (splits.size() > 32) return std::optional<SweepEnsemble>{};
    const std::size_t first_route = out.routes.size();
    for (std::size_t l = 0; l < splits.size(); ++l) {
      const Split& s = splits[l];
      if (s.axis >= model.provenance.size() || s.axis >= grids.n_model_axes) return std::optional<SweepEnsemble>{};
      const auto pos = std::find(feats.begin(), feats.end(), model.provenance[s.axis].raw);
      if (pos == feats.end()) return std::optional<SweepEnsemble>{};
      const auto slot = static_cast<std::uint32_t>(pos - feats.begin());
      // The search starts at this tree's first route, because words of an earlier tree describe
      // other splits and must not be merged.
      auto route = std::find_if(out.routes.begin() + static_cast<std::ptrdiff_t>(first_route), out.routes.end(),
                                [&](const SweepEnsemble::Route& r) { return r.slot == slot; });
      if (route == out.routes.end()) {
        // The offset is taken before the words grow, so it marks the start of the new zeroed run,
        // which has one word per cell of the feature.
        out.routes.push_back({slot, out.words.size()});
        out.words.resize(out.words.size() + bins[slot].size(), 0u);
        route = out.routes.end() - 1;
      }
      for (std::size_t c = 0; c < bins[slot].size(); ++c)
        if (goes_left(s, bins[slot][c][s.axis])) out.words[route->offset + c] |= std::uint32_t{1} << l;
    }
    out.leaf_begin.push_back(out.leaf_values.size());
    out.n_leaves.push_back(wt.tree.leaves.size());
    // Stores the same double product that ensemble_value forms, so routing saves the
    // multiplication without changing the result.
    for (const float leaf : wt.tree.leaves)
      out.leaf_values.push_back(static_cast<double>(leaf) * static_cast<double>(wt.weight));
  }
  out.route_begin.push_back(out.routes.size());
  return std::optional<SweepEnsemble>{std::move(out)};
}

namespace {

// start + every routed tree's leaf x weight, in model order.
Result<double> add_routed_trees(const SweepEnsemble& routed, std::span<const std::uint32_t> tuple, double start) {
  double f = start;
  const std::size_t n_trees = routed.leaf_begin.size();
  for (std::size_t t = 0; t < n_trees; ++t) {
    std::uint32_t leaf = 0;
    // The tuple entries are used as cell numbers without a check, so each must be below its
    // feature's cell count.
    for (std::uint64_t r = routed.route_begin[t]; r < routed.route_begin[t + 1]; ++r)
      leaf |= routed.words[routed.routes[r].offset + tuple[routed.routes[r].slot]];
    if (leaf >= routed.n_leaves[t])
      return fail(internal_error(str_cat("oblivious leaf index ", leaf, " escaped 0..", routed.n_leaves[t])));
    f += routed.leaf_values[routed.leaf_begin[t] + leaf];
  }
  return f;
}

}  // namespace

// Starts at f0 and adds the correction after the trees, in the order of ensemble_value.
Result<double> routed_ensemble_value(const Model& model, const SweepEnsemble& routed,
                                     std::span<const std::uint32_t> tuple, std::span<const std::uint8_t> rep_bins) {
  const double f = VOSTREL_TRY(add_routed_trees(routed, tuple, static_cast<double>(model.f0)));
  return f + VOSTREL_TRY(correction_for_row(model, rep_bins));
}

// Leaves f0 out and starts from the correction, so it is not simply routed_ensemble_value minus
// f0: the additions run in another order.
Result<double> routed_raw_score(const Model& model, const SweepEnsemble& routed, std::span<const std::uint32_t> tuple,
                                std::span<const std::uint8_t> rep_bins) {
  return add_routed_trees(routed, tuple, VOSTREL_TRY(correction_for_row(model, rep_bins)));
}

// Cells are stored by feature, with kSweepBlock lanes for each, so tuple b's cell of feature j is
// at j * kSweepBlock + b. Lanes past n keep cell 0.
void sweep_block_at(std::uint64_t t0, std::size_t n, std::span<const std::uint64_t> counts, bool exhaustive,
                    std::span<std::uint32_t> tuple, std::span<std::uint32_t> cells) {
  const std::size_t m = counts.size();
  std::fill(cells.begin(), cells.end(), 0u);
  if (exhaustive) {
    // One division walk for the first tuple, then the odometer.
    sweep_tuple_at(t0, counts, true, tuple);
    for (std::size_t b = 0; b < n; ++b) {
      for (std::size_t j = 0; j < m; ++j) cells[j * kSweepBlock + b] = tuple[j];
      // Moves on to the next tuple with the last feature fastest: with counts 2 and 3, (0, 2)
      // becomes (1, 0).
      for (std::size_t j = m; j-- > 0;) {
        if (++tuple[j] < counts[j]) break;
        tuple[j] = 0;
      }
    }
    return;
  }
  // A sampled cell depends only on the tuple number and the feature position, so the sample does
  // not change with how tuples are split into blocks. The counts must not be zero here because of
  // the modulo.
  for (std::size_t b = 0; b < n; ++b)
    for (std::size_t j = 0; j < m; ++j)
      cells[j * kSweepBlock + b] = static_cast<std::uint32_t>(sweep_hash(t0 + b, j) % counts[j]);
}

// Returns false when one of the first n lanes reaches a leaf index outside its tree. The sums are
// kept locally until the end, so acc is unchanged in that case. Both acc and the lanes of each
// feature must span a full block even when n is smaller.
bool add_routed_trees_block(const SweepEnsemble& routed, std::span<const std::uint32_t> cells, std::size_t n,
                            std::span<double> acc) {
  const std::size_t n_trees = routed.leaf_begin.size();
  const SweepEnsemble::Route* routes = routed.routes.data();
  const std::uint32_t* words = routed.words.data();
  const std::uint32_t* lanes = cells.data();
  // The lanes' sums stay in registers across the trees.
  double a[kSweepBlock];
  std::copy(acc.begin(), acc.begin() + kSweepBlock, a);
  for (std::size_t t = 0; t < n_trees; ++t) {
    std::uint32_t leaf[kSweepBlock] = {};
    for (std::uint64_t r = routed.route_begin[t]; r < routed.route_begin[t + 1]; ++r) {
      const std::uint32_t* w = words + routes[r].offset;
      const std::uint32_t* c = lanes + std::size_t{routes[r].slot} * kSweepBlock;
      for (std::size_t b = 0; b < kSweepBlock; ++b) leaf[b] |= w[c[b]];
    }
    // Lanes from n on hold valid cells, so their leaves are read but never checked or used.
    const std::uint64_t n_leaves = routed.n_leaves[t];
    // The flags are gathered without leaving the loop and tested once, before any leaf value of
    // this tree is read.
    std::uint32_t escaped = 0;
    for (std::size_t b = 0; b < kSweepBlock; ++b) escaped |= static_cast<std::uint32_t>(b < n && leaf[b] >= n_leaves);
    if (escaped != 0) return false;
    const double* v = routed.leaf_values.data() + routed.leaf_begin[t];
    double x[kSweepBlock];
    // An unused lane may hold an index outside the tree, so it takes 0.0 instead of reading
    // leaf_values.
    for (std::size_t b = 0; b < kSweepBlock; ++b) x[b] = b < n ? v[leaf[b]] : 0.0;
    for (std::size_t b = 0; b < kSweepBlock; ++b) a[b] += x[b];
  }
  std::copy(a, a + n, acc.begin());
  return true;
}

// Writes one context per lane, and `tuple` is overwritten for each. The contexts are needed where
// the bins are read directly, as correction_for_row does.
Result<void> write_block_tuples(const MergedGrids& grids, std::span<const std::uint32_t> feats,
                                std::span<const std::uint32_t> cells, std::size_t n, std::span<std::uint32_t> tuple,
                                std::span<TupleContext> lanes) {
  for (std::size_t b = 0; b < n; ++b) {
    for (std::size_t j = 0; j < feats.size(); ++j) tuple[j] = cells[j * kSweepBlock + b];
    VOSTREL_CHECK(write_tuple(grids, feats, tuple, lanes[b]));
  }
  return {};
}

bool routed_ensemble_block(const Model& model, const SweepEnsemble& routed, std::span<const std::uint32_t> cells,
                           std::size_t n, std::span<const TupleContext> lanes, std::span<double> f) {
  // Every lane is given a start value, because the tree loop copies the full block before it looks
  // at n.
  std::fill(f.begin(), f.begin() + kSweepBlock, static_cast<double>(model.f0));
  if (!add_routed_trees_block(routed, cells, n, f)) return false;
  if (!model.correction) {
    // correction_for_row gives 0.0 without corrections.
    for (std::size_t b = 0; b < n; ++b) f[b] = f[b] + 0.0;
    return true;
  }
  for (std::size_t b = 0; b < n; ++b) {
    // An error is reduced to false here; the caller's tuple-by-tuple pass then meets it again and
    // can report it.
    const auto c = correction_for_row(model, lanes[b].rep_bins);
    if (!c) return false;
    f[b] = f[b] + *c;
  }
  return true;
}

// True means that all n tuples agree within tol. False only means that the block is undecided,
// since it covers a mismatch as well as an evaluation that failed.
bool block_reconstructs(const Model& model, const SweepEnsemble& routed, const MergedGrids& grids,
                        std::span<const std::uint32_t> feats, const SweepTerms& terms, double start, double tol,
                        std::span<const std::uint32_t> cells, std::size_t n, SweepLanes& l) {
  // The contexts must be filled before the ensemble and the terms read them. Without corrections
  // or direct terms this work is skipped, and the contexts keep old contents.
  if ((model.correction || terms.has_direct()) && !write_block_tuples(grids, feats, cells, n, l.tuple, l.ctx))
    return false;
  if (!routed_ensemble_block(model, routed, cells, n, l.ctx, l.f)) return false;
  std::fill(l.g.begin(), l.g.end(), start);
  if (!terms.add_block(cells, n, l.x_cells, l.g)) return false;
  for (std::size_t b = 0; b < n; ++b)
    if (!within_gate_tolerance(l.f[b] - l.g[b], tol)) return false;
  return true;
}

std::optional<double> score_scale(const Model& model, std::uint64_t sample) {
  const auto grids = merge_model_grids(model);
  if (!grids) return std::nullopt;
  // The raw features the trees and the corrections read: the ensemble takes
  // every value it can at their tuples alone.
  const auto trees = tree_raw_features(model);
  if (!trees) return std::nullopt;
  // The set grows with the features of the corrections, because a feature read by a correction
  // alone can still change the ensemble's value.
  std::set<std::uint32_t> in_play(trees->begin(), trees->end());
  if (model.correction)
    for (const CorrectionTable& t : model.correction->tables)
      for (const std::uint32_t a : t.axes) {
        if (a >= model.provenance.size()) return std::nullopt;
        in_play.insert(model.provenance[a].raw);
      }
  const std::vector<std::uint32_t> feats(in_play.begin(), in_play.end());
  const auto counts = sweep_cell_counts(feats, *grids);
  if (!counts) return std::nullopt;
  // There are two levels here: an error ends the search, while an empty optional inside a
  // successful result leads each block to the slower path.
  const auto routed = route_ensemble(model, *grids, feats);
  if (!routed) return std::nullopt;
  const std::uint64_t total = sweep_tuple_product(*counts);
  // A sample of 0 asks for the full limit, and a larger request is capped at kSweepTuples. If the
  // total fits within the limit every tuple is visited once; otherwise `limit` tuples are sampled.
  const std::uint64_t limit = sample == 0 ? kSweepTuples : std::min(sample, kSweepTuples);
  const bool exhaustive = total <= limit;
  const std::uint64_t count = exhaustive ? total : limit;

  // A maximum, whichever task meets which value first.
  std::atomic<double> top{1.0};
  auto raise = [&](double a) {
    // The exchange is retried while a is still the larger value, so a smaller value from another
    // task cannot replace a larger one.
    double seen = top.load(std::memory_order_relaxed);
    while (a > seen && !top.compare_exchange_weak(seen, a, std::memory_order_relaxed)) {
    }
  };
  // Holds working storage that each block overwrites, so blocks running at the same time need
  // separate instances.
  struct Scratch {
    SweepLanes lanes;
    std::vector<std::uint32_t> tuple;
    std::vector<std::uint32_t> cells;
  };
  auto scratch = [&] {
    return Scratch{SweepLanes(*grids, feats.size()), std::vector<std::uint32_t>(feats.size(), 0),
                   std::vector<std::uint32_t>(feats.size() * kSweepBlock, 0)};
  };
  // A block side by side through the routed trees; tuple by tuple through
  // ensemble_value where that cannot be done.
  auto block = [&](std::uint64_t t0, std::size_t m, Scratch& s) -> Result<void> {
    sweep_block_at(t0, m, *counts, exhaustive, s.tuple, s.cells);
    SweepLanes& l = s.lanes;
    // The finite test is part of the fast path because fmax ignores NaN and would hide it. A block
    // with such a value is repeated below, where the value becomes an error.
    const bool fast = *routed && (!model.correction || write_block_tuples(*grids, feats, s.cells, m, l.tuple, l.ctx)) &&
                      routed_ensemble_block(model, **routed, s.cells, m, l.ctx, l.f) &&
                      std::all_of(l.f.begin(), l.f.begin() + m, [](double f) { return std::isfinite(f); });
    if (fast) {
      // The block's maximum is found locally, so the shared atomic is touched once per block
      // instead of once per tuple.
      double most = 0.0;
      for (std::size_t b = 0; b < m; ++b) most = std::fmax(most, std::fabs(l.f[b]));
      raise(most);
      return {};
    }
    for (std::uint64_t t = t0; t < t0 + m; ++t) {
      sweep_tuple_at(t, *counts, exhaustive, s.tuple);
      VOSTREL_CHECK(write_tuple(*grids, feats, s.tuple, l.ctx[0]));
      const double a = std::fabs(VOSTREL_TRY(ensemble_value(model, l.ctx[0].rep_bins)));
      if (!std::isfinite(a)) return fail(internal_error("score scale is not finite"));
      raise(a);
    }
    return {};
  };
  // Any error leaves no scale at all, not the maximum of the tuples seen so far.
  if (!for_tuple_blocks_first_failing(count, scratch, block)) return std::nullopt;
  return top.load();
}

Result<void> verify_raw(const Model& model, double f0, const RawTables& raw, std::span<const FactoredEffect> shed,
                        const MergedGrids& grids, ScoreScale* scale) {
  // The text also serves as the mark of a mismatch: the callback at the end compares messages to
  // tell it from other internal errors, so both places must use this constant.
  static constexpr std::string_view kRawMismatch = "raw accumulation does not reconstruct the ensemble";
  const std::vector<std::uint32_t> trees = VOSTREL_TRY(tree_raw_features(model));
  // Tuples must vary over the features of trees, raw tables and shed effects alike; a table that
  // depends on a feature outside the sweep would be tested at its cell 0 alone.
  std::set<std::uint32_t> in_play(trees.begin(), trees.end());
  for (const auto& [u, t] : raw)
    for (FeatureId id : u) in_play.insert(id.value);
  for (const FactoredEffect& e : shed)
    for (FeatureId id : e.u) in_play.insert(id.value);
  const std::vector<std::uint32_t> feats(in_play.begin(), in_play.end());

  // Laid out once and read by every task.
  const std::optional<SweepEnsemble> routed = VOSTREL_TRY(route_ensemble(model, grids, feats));
  SweepTerms terms;
  for (const auto& [u, t] : raw) {
    VOSTREL_CHECK(parallel::check_interrupt());
    std::vector<std::uint32_t> raws;
    for (const AxisId& a : t.axes) raws.push_back(a.raw);
    // Besides the lookup, each term gets a function that reads the table directly. It holds a
    // reference to the table, so `raw` must stay alive and unchanged while `terms` is used.
    terms.add(lookup_of_table(raws, t.values, grids, feats),
              [&t](std::span<const std::uint32_t> x) { return raw_table_value(t, x); });
  }
  // The shed effects join the tables in one sum, since it is the two together that must reproduce
  // the ensemble.
  VOSTREL_CHECK(add_effect_terms(terms, shed, grids, feats));

  auto sweep = [&](double tol) {
    // A block whose tuples all pass is decided side by side; any other is
    // decided tuple by tuple below, which names the fault.
    auto fast = [&](std::uint64_t, std::size_t n, std::span<const std::uint32_t> cells, SweepLanes& l) {
      return routed && block_reconstructs(model, *routed, grids, feats, terms, f0, tol, cells, n, l);
    };
    return sweep_cell_blocks_parallel(
        feats, grids, [&] { return SweepLanes(grids, feats.size()); }, fast,
        [&](std::span<const std::uint32_t> tuple, SweepLanes& l, std::uint64_t) -> Result<void> {
          TupleContext& ctx = l.ctx[0];
          VOSTREL_CHECK(write_tuple(grids, feats, tuple, ctx));
          const double f = routed ? VOSTREL_TRY(routed_ensemble_value(model, *routed, tuple, ctx.rep_bins))
                                  : VOSTREL_TRY(ensemble_value(model, ctx.rep_bins));
          // The sum starts from the f0 argument, while the ensemble starts from model.f0, so a
          // difference between the two also shows up as a mismatch.
          const double g = VOSTREL_TRY(terms.sum(f0, tuple, ctx.x_cells));
          if (!within_gate_tolerance(f - g, tol)) return fail(internal_error(kRawMismatch));
          return {};
        });
  };
  // The sweep takes the tolerance as its argument, so it can be run at another tolerance without
  // laying out the routes and terms again.
  return judge_at_scale(
      gate_tolerance(model), sweep,
      [](const CoreError& e) { return e.kind == ErrorKind::Internal && e.message == kRawMismatch; },
      [&](bool full) { return scale_of(model, scale, full); });
}

}  // namespace vostrel
