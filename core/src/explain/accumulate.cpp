/*
 * Plans which tables an explanation needs and adds every tree's leaf values into them. A tree's
 * split axes are first reduced to a sorted set of raw features, its support; the plan expands the
 * supports into subsets and checks their sizes, and accumulation then finds or creates one table
 * per support and adds the tree by a dense or a tuple walk. Both walks must number leaves alike:
 * level j sets bit j when the cell goes left. The support list runs parallel to the model's trees,
 * so the two must keep the same order.
 */
#include "explain/accumulate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "explain/merged_grid.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// Leaf indices carry one bit per level in 32 bits.
constexpr std::size_t kMaxLeafBits = 32;

// The position found doubles as the table's dimension index, because a table's shape follows the
// order of its support.
std::optional<std::size_t> position_in(const FeatureSet& support, std::uint32_t raw) {
  for (std::size_t i = 0; i < support.size(); ++i)
    if (support[i].value == raw) return i;
  return std::nullopt;
}

// Extents 4, 5 and 3 give 60 cells. An empty list gives 1, the single cell of a table with no
// axes.
Result<std::uint64_t> checked_cells(std::span<const std::uint64_t> extents) {
  std::uint64_t cells = 1;
  for (std::uint64_t e : extents)
    if (__builtin_mul_overflow(cells, e, &cells))
      return fail(internal_error("merged tensor cell count overflowed u64"));
  return cells;
}

// The axes and the extents both follow support order, so dimension i of the tensor, axes[i] and
// support[i] describe the same raw feature.
Result<RawTable> make_raw_table(const MergedGrids& grids, const FeatureSet& support,
                                std::span<const std::uint64_t> extents, bool sparse) {
  RawTable t;
  t.support = support;
  VOSTREL_CHECK(try_reserve(t.axes, support.size(), "raw table axes"));
  for (FeatureId id : support) t.axes.push_back(VOSTREL_TRY(merged_axis_id(grids, id.value)));
  t.values = sparse ? VOSTREL_TRY(Tensor::sparse_zeros(extents)) : VOSTREL_TRY(Tensor::zeros(extents));
  return t;
}

// The product of a float32 leaf and a float32 weight, each widened: one
// rounding, the same whichever path adds it.
double contribution(float leaf, float alpha) { return static_cast<double>(leaf) * static_cast<double>(alpha); }

// The dense path: one routing word per cell of each axis, computed once per
// tree, so a tuple's leaf is the OR of one word per axis.
Result<void> add_tree_dense(std::span<const AxisProvenance> provenance, const MergedGrids& grids,
                            const WeightedTree& wt, RawTable& table) {
  const std::vector<std::uint32_t>& shape = table.values.shape;
  std::vector<double>& values = std::get<Tensor::Dense>(table.values.data).values;
  const std::size_t rank = shape.size();
  const std::vector<Split>& splits = wt.tree.splits;
  // Must come before the masks are built: shifting a 32-bit word by 32 or more is undefined.
  if (splits.size() > kMaxLeafBits) return fail(internal_error("split level escaped the leaf index"));

  // masks[k][c] collects the leaf bits decided by cell c of dimension k. Levels that split on the
  // same raw feature, even through different model axes, share one mask, and a bit left at zero
  // means the cell goes right at that level.
  std::vector<std::vector<std::uint32_t>> masks(rank);
  for (std::size_t k = 0; k < rank; ++k) VOSTREL_CHECK(try_resize(masks[k], shape[k], "accumulation mask", 0u));
  for (std::size_t j = 0; j < splits.size(); ++j) {
    const Split& s = splits[j];
    if (s.axis >= provenance.size()) return fail(internal_error("split axis absent from provenance"));
    const std::uint32_t raw = provenance[s.axis].raw;
    const auto p = position_in(table.support, raw);
    if (!p) return fail(internal_error("split raw feature absent from tree support"));
    if (raw >= grids.by_raw.size()) return fail(internal_error(str_cat("merged grid missing raw feature ", raw)));
    if (*p >= rank) return fail(internal_error("tuple shorter than support"));
    const MergedGrid& grid = grids.by_raw[raw];
    for (std::uint32_t c = 0; c < shape[*p]; ++c) {
      // The split compares bins of its own model axis, so the merged cell is first turned into a
      // bin of that axis.
      const std::uint8_t b = VOSTREL_TRY(rep_model_bin_for_axis(grid, c, s.axis));
      if (goes_left(s, b)) masks[*p][c] |= std::uint32_t{1} << j;
    }
  }

  // α·L per leaf, formed once; every cell then adds one of these products.
  std::vector<double> leaf_value;
  VOSTREL_CHECK(try_resize(leaf_value, wt.tree.leaves.size(), "accumulation leaves", 0.0));
  for (std::size_t l = 0; l < leaf_value.size(); ++l) leaf_value[l] = contribution(wt.tree.leaves[l], wt.weight);
  const std::size_t n_leaves = leaf_value.size();
  auto leaf_error = [&](std::uint32_t leaf) {
    return fail(internal_error(str_cat("oblivious leaf index ", leaf, " escaped 0..", n_leaves)));
  };

  // A tree without splits has the empty support and one cell, which takes leaf 0. It has to return
  // here, since the walk below needs a last dimension and rank - 1 would wrap.
  if (rank == 0) {
    if (values.empty()) return fail(internal_error("dense accumulation shape mismatch"));
    if (n_leaves == 0) return leaf_error(0);
    values[0] += leaf_value[0];
    return {};
  }
  for (std::size_t k = 0; k < rank; ++k)
    if (masks[k].size() < shape[k]) return fail(internal_error("dense accumulation shape mismatch"));
  // Leaves beyond the list are only possible when it is shorter than 2^depth.
  const bool check_leaf = splits.size() >= kMaxLeafBits || n_leaves < (std::size_t{1} << splits.size());

  const std::size_t last = shape[rank - 1];
  const std::size_t n_lines = values.size() / last;
  const std::uint32_t* last_mask = masks[rank - 1].data();
  std::vector<std::uint32_t> odo(rank - 1, 0);
  double* out = values.data();
  for (std::size_t line = 0; line < n_lines; ++line, out += last) {
    std::uint32_t base = 0;
    // The leading coordinates stay fixed along a line, so their bits are combined once and only
    // the last dimension's mask varies in the inner loop.
    for (std::size_t k = 0; k + 1 < rank; ++k) base |= masks[k][odo[k]];
    if (check_leaf) {
      for (std::size_t c = 0; c < last; ++c) {
        const std::uint32_t leaf = last_mask[c] | base;
        // Cells added before this failure keep their new values; the caller returns the error and
        // drops the whole accumulation with them.
        if (leaf >= n_leaves) return leaf_error(leaf);
        out[c] += leaf_value[leaf];
      }
    } else {
      for (std::size_t c = 0; c < last; ++c) out[c] += leaf_value[last_mask[c] | base];
    }
    // Advances the odometer from the rightmost leading dimension, carrying left on wrap: after {0,
    // 2} in shape {2, 3, 4} comes {1, 0}. With rank 1 there are no leading dimensions and nothing
    // to advance.
    for (std::size_t k = rank - 1; k-- > 0;) {
      if (++odo[k] < shape[k]) break;
      odo[k] = 0;
    }
  }
  return {};
}

// The tuple path: every tuple of the shape routed level by level and added
// with add_at, so a sparse table stores only what is non-zero.
Result<void> add_tree_tuples(std::span<const AxisProvenance> provenance, const MergedGrids& grids,
                             const WeightedTree& wt, const OverflowPolicy& policy, RawTable& table) {
  const std::vector<std::uint32_t>& shape = table.values.shape;
  const std::size_t rank = shape.size();
  // Stays empty unless the policy is SparseFallback and this table is sparse; other tables on this
  // path have no occupancy limit.
  std::optional<std::uint64_t> cap;
  std::uint64_t cells = 1;
  if (policy.mode == OverflowPolicy::Mode::SparseFallback && table.values.is_sparse()) {
    cells = VOSTREL_TRY(checked_cells(widen_u32_to_u64(shape)));
    // With 1000 cells and a threshold of 0.25 the cap is 250 stored entries. The range tests below
    // come first because converting a double of 2^64 or more to a 64-bit integer is undefined.
    const double c = std::floor(static_cast<double>(cells) * policy.density_threshold);
    // Saturating conversion: negative to 0, beyond the range to the top.
    cap = !(c > 0.0) ? 0
          : c >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                        : static_cast<std::uint64_t>(c);
  }
  // tree_leaf_of_cells takes plain integers, so the support's ids are unwrapped once, outside the
  // loop.
  std::vector<std::uint32_t> ids(rank);
  for (std::size_t k = 0; k < rank; ++k) ids[k] = table.support[k].value;
  std::vector<std::uint32_t> tuple(rank, 0);
  // Holds the same position as tuple, widened for add_at; the two must change together.
  std::vector<std::uint64_t> coord(rank, 0);
  const std::vector<float>& leaves = wt.tree.leaves;
  for (;;) {
    const std::uint32_t leaf = VOSTREL_TRY(tree_leaf_of_cells(provenance, wt.tree.splits, grids, ids, tuple));
    if (leaf >= leaves.size())
      return fail(internal_error(str_cat("oblivious leaf index ", leaf, " escaped 0..", leaves.size())));
    VOSTREL_CHECK(table.values.add_at(coord, contribution(leaves[leaf], wt.weight)));
    // Counts the entries of the whole table, including those left by earlier trees of the same
    // support, and runs after each add so that growth stops at the first entry above the cap.
    if (cap && std::get<Tensor::Sparse>(table.values.data).entries.size() > *cap)
      return fail(CoreError::table_budget_exceeded(
          str_cat("table ", table.support,
                  ": SparseFallback occupancy exceeded density_threshold before accumulation finished "
                  "(fail-before-allocate)"),
          cells, policy.max_table_cells));
    std::size_t k = rank;
    // Steps to the next tuple, last dimension fastest. When every dimension wraps, k runs past
    // zero to the largest size_t, which ends the outer loop; at rank 0 that happens after the
    // single empty tuple.
    while (k-- > 0) {
      if (++tuple[k] < shape[k]) {
        coord[k] = tuple[k];
        break;
      }
      tuple[k] = 0;
      coord[k] = 0;
    }
    if (k == static_cast<std::size_t>(-1)) break;
  }
  return {};
}

}  // namespace

// Several axes can come from one raw feature, so raws 3, 0, 3 reduce to {0, 3}. Sorting gives
// equal feature sets the same map key whatever the split order; no splits give the empty set.
Result<FeatureSet> support_of_splits(std::span<const AxisProvenance> provenance, std::span<const Split> splits) {
  FeatureSet u;
  for (const Split& s : splits) {
    if (s.axis >= provenance.size())
      return fail(internal_error(str_cat("split axis ", s.axis, " absent from provenance")));
    const FeatureId id{provenance[s.axis].raw};
    if (std::find(u.begin(), u.end(), id) == u.end()) u.push_back(id);
  }
  std::sort(u.begin(), u.end());
  return u;
}

// Entry t belongs to model.trees[t], and accumulate_tree_supports pairs them by that index.
Result<std::vector<FeatureSet>> tree_supports(const Model& model) {
  std::vector<FeatureSet> out;
  VOSTREL_CHECK(try_reserve(out, model.trees.size(), "tree supports"));
  for (const WeightedTree& t : model.trees) out.push_back(VOSTREL_TRY(support_of_splits(model.provenance, t.tree.splits)));
  return out;
}

Result<std::vector<std::uint64_t>> support_extents(const MergedGrids& grids, const FeatureSet& support) {
  std::vector<std::uint64_t> out;
  out.reserve(support.size());
  for (FeatureId id : support) {
    if (id.value >= grids.by_raw.size())
      return fail(internal_error(str_cat("merged grid missing raw feature ", id.value)));
    out.push_back(merged_cell_count(grids.by_raw[id.value]));
  }
  return out;
}

Result<DecompositionPlan> complete_decomposition_bank(const Model& model, const MergedGrids& grids,
                                                      const OverflowPolicy& policy,
                                                      std::span<const FeatureSet> supports) {
  // A set, so trees that share a support count once towards the plan and its budgets.
  std::set<FeatureSet> realised(supports.begin(), supports.end());
  if (model.correction) {
    for (const CorrectionTable& t : model.correction->tables) {
      FeatureSet u;
      for (std::uint32_t axis : t.axes) {
        if (axis >= model.provenance.size()) return fail(internal_error("correction axis absent from provenance"));
        const FeatureId id{model.provenance[axis].raw};
        if (std::find(u.begin(), u.end(), id) == u.end()) u.push_back(id);
      }
      std::sort(u.begin(), u.end());
      realised.insert(std::move(u));
    }
  }

  const bool factored = policy.mode == OverflowPolicy::Mode::Factored;
  std::set<FeatureSet> planned;
  for (const FeatureSet& u : realised) {
    // A support holds at most 8 ids (a tree's depth, a correction's axes);
    // the mask walk below needs fewer than 64.
    if (u.size() >= 64) return fail(internal_error("support has too many raw features to plan"));
    const std::uint64_t n_masks = std::uint64_t{1} << u.size();
    // Each mask picks a subset: for {0, 2, 5}, mask 5 (binary 101) gives {0, 5}. Masks 1 to 7 give
    // seven subsets, of which Factored drops only the full triple. Starting at 1 leaves out the
    // empty set, and walking a sorted support keeps each subset sorted, as a key must be.
    for (std::uint64_t mask = 1; mask < n_masks; ++mask) {
      FeatureSet s;
      for (std::size_t i = 0; i < u.size(); ++i)
        if (mask & (std::uint64_t{1} << i)) s.push_back(u[i]);
      if (factored && s.size() > 2) continue;
      planned.insert(std::move(s));
    }
  }

  // Filled in the iteration order of planned, so cells[i] is the size of the i-th planned support.
  std::vector<std::uint64_t> cells;
  cells.reserve(planned.size());
  std::uint64_t total = 0;
  for (const FeatureSet& s : planned) {
    const std::vector<std::uint64_t> extents = VOSTREL_TRY(support_extents(grids, s));
    cells.push_back(VOSTREL_TRY(checked_cells(extents)));
    if (__builtin_add_overflow(total, cells.back(), &total))
      return fail(internal_error("decomposition cell count overflowed"));
  }

  bool sparse = false;
  if (policy.mode == OverflowPolicy::Mode::SparseFallback) {
    // One oversized table or an oversized total turns the entire plan sparse, because a single
    // flag is shared by every support.
    sparse = total > policy.max_bank_cells ||
             std::any_of(cells.begin(), cells.end(), [&](std::uint64_t c) { return c > policy.max_table_cells; });
  } else {
    std::size_t i = 0;
    for (const FeatureSet& s : planned) {
      if (cells[i] > policy.max_table_cells)
        return fail(CoreError::table_budget_exceeded(str_cat("decomposition table ", s), cells[i],
                                                     policy.max_table_cells));
      ++i;
    }
    if (total > policy.max_bank_cells)
      return fail(CoreError::table_budget_exceeded("complete decomposition bank", total, policy.max_bank_cells));
  }

  DecompositionPlan plan;
  for (const FeatureSet& s : planned) plan.emplace_hint(plan.end(), s, sparse);
  return plan;
}

Result<Accumulation> accumulate_tree_supports(const Model& model, const MergedGrids& grids,
                                              const OverflowPolicy& policy, std::span<const FeatureSet> supports,
                                              const DecompositionPlan& plan) {
  if (supports.size() != model.trees.size())
    return fail(internal_error("tree support list does not match the ensemble"));
  // add_tree_tuples derives its entry cap from this threshold, so it is checked before any table
  // is built.
  if (policy.mode == OverflowPolicy::Mode::SparseFallback &&
      !(std::isfinite(policy.density_threshold) && policy.density_threshold >= 0.0 &&
        policy.density_threshold <= 1.0))
    return fail(CoreError::invalid_config("SparseFallback density_threshold must be finite and in [0, 1]"));

  Accumulation acc;
  acc.f0 = static_cast<double>(model.f0);
  // The plan iterates in key order, which makes the end of the table map the right hint for each
  // insert.
  for (const auto& [s, sparse] : plan) {
    const std::vector<std::uint64_t> extents = VOSTREL_TRY(support_extents(grids, s));
    acc.tables.emplace_hint(acc.tables.end(), s, VOSTREL_TRY(make_raw_table(grids, s, extents, sparse)));
  }

  std::uint64_t on_demand_cells = 0;
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    const FeatureSet& u = supports[t];
    // The first tree of a factored support records the route; later trees with that support stop
    // here.
    if (acc.factored_routes.contains(u)) continue;
    auto it = acc.tables.find(u);
    // Supports outside the plan get a table on first use. Even a plan made from these same
    // supports lacks the empty set and, under Factored, those of order 3 and up.
    if (it == acc.tables.end()) {
      const std::vector<std::uint64_t> extents = VOSTREL_TRY(support_extents(grids, u));
      const std::uint64_t cells = VOSTREL_TRY(checked_cells(extents));
      const std::size_t order = u.size();
      bool sparse = false;
      // A routed support gets no table, and its trees add nothing here; the caller finds it in
      // factored_routes.
      if (policy.mode == OverflowPolicy::Mode::Factored && order >= 3 && order <= kMaxTreeDepth) {
        acc.factored_routes.insert(u);
        continue;
      }
      if (cells > policy.max_table_cells) {
        switch (policy.mode) {
          case OverflowPolicy::Mode::SparseFallback:
            sparse = true;
            break;
          case OverflowPolicy::Mode::Error:
            return fail(CoreError::table_budget_exceeded(str_cat("table ", u), cells, policy.max_table_cells));
          case OverflowPolicy::Mode::Factored:
            return fail(CoreError::table_budget_exceeded(
                str_cat("an order-", order, " effect cannot be factored (only order >= ", 3,
                        " can); raise max_table_cells; ", u),
                cells, policy.max_table_cells));
        }
      } else {
        // Sums only the tables created in this loop that fit the table limit; planned tables and
        // those switched to sparse are not counted.
        if (__builtin_add_overflow(on_demand_cells, cells, &on_demand_cells))
          return fail(internal_error("bank cell count overflowed u64"));
        if (on_demand_cells > policy.max_bank_cells)
          return fail(CoreError::table_budget_exceeded("bank", on_demand_cells, policy.max_bank_cells));
      }
      acc.tables.emplace(u, VOSTREL_TRY(make_raw_table(grids, u, extents, sparse)));
      it = acc.tables.find(u);
      if (it == acc.tables.end()) return fail(internal_error("raw table vanished after insert"));
    }
    RawTable& table = it->second;
    // The dense walk indexes the value array directly, so it is taken only when that array has one
    // value per cell; otherwise the tuple walk adds through add_at.
    const bool dense = table.values.is_dense() &&
                       std::get<Tensor::Dense>(table.values.data).values.size() == table.values.n_cells();
    if (dense) {
      VOSTREL_CHECK(add_tree_dense(model.provenance, grids, model.trees[t], table));
    } else {
      VOSTREL_CHECK(add_tree_tuples(model.provenance, grids, model.trees[t], policy, table));
    }
  }
  return acc;
}

// Each level tests its split against the cell of that split's raw feature. Going left at levels 0
// and 2 and right at level 1 gives leaf 5; with no splits the leaf is 0.
Result<std::uint32_t> tree_leaf_of_cells(std::span<const AxisProvenance> provenance, std::span<const Split> splits,
                                         const MergedGrids& grids, std::span<const std::uint32_t> support,
                                         std::span<const std::uint32_t> cells) {
  std::uint32_t leaf = 0;
  for (std::size_t level = 0; level < splits.size(); ++level) {
    const Split& s = splits[level];
    if (s.axis >= provenance.size()) return fail(internal_error("split axis absent from provenance"));
    const std::uint32_t raw = provenance[s.axis].raw;
    const auto p = std::find(support.begin(), support.end(), raw);
    if (p == support.end()) return fail(internal_error("split raw feature absent from tree support"));
    const std::size_t pos = static_cast<std::size_t>(p - support.begin());
    if (pos >= cells.size()) return fail(internal_error("tuple shorter than support"));
    if (raw >= grids.by_raw.size()) return fail(internal_error(str_cat("merged grid missing raw feature ", raw)));
    const std::uint8_t b = VOSTREL_TRY(rep_model_bin_for_axis(grids.by_raw[raw], cells[pos], s.axis));
    if (level >= kMaxLeafBits) return fail(internal_error("split level escaped the leaf index"));
    if (goes_left(s, b)) leaf |= std::uint32_t{1} << level;
  }
  return leaf;
}

}  // namespace vostrel
