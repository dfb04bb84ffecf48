#include "scoring/tree_layout.hpp"

#include <algorithm>
#include <array>

#include "parallel/parallel.hpp"

namespace vostrel {
namespace {

template <class Axis>
std::uint32_t record_index(const Axis* axes, const std::uint8_t* bins, std::uint8_t mask, std::uint8_t depth,
                           const std::uint8_t* const* cols, std::size_t r) {
  std::uint32_t idx = 0;
  for (std::uint32_t i = 0; i < depth; ++i) {
    const std::uint8_t b = cols[axes[i]][r];
    const bool left = b == 0 ? ((mask >> i) & 1u) != 0 : b <= bins[i];
    idx |= static_cast<std::uint32_t>(left) << i;
  }
  return idx;
}

// One tile, trees outer and rows inner: each row still adds its trees in
// model order, so the bits equal the row-by-row order.
Result<void> score_tile(const TreeLayout& layout, const CorrectionBank* correction, const std::uint8_t* const* cols,
                        std::size_t n_cols, std::span<const float> base, std::size_t r0, std::span<float> out) {
  std::array<double, kScoreTileRows> acc;
  const std::size_t n = out.size();
  for (std::size_t k = 0; k < n; ++k) acc[k] = static_cast<double>(base[r0 + k]);
  auto axis_ok = [&](auto a) { return static_cast<std::size_t>(a) < n_cols; };
  if (const auto* p = std::get_if<PackedLayout>(&layout)) {
    for (const PackedTree& t : p->trees) {
      if (t.depth > 3) return fail(internal_error("packed tree level escaped feat array"));
      for (std::uint32_t i = 0; i < t.depth; ++i)
        if (!axis_ok(t.axes[i]))
          return fail(CoreError::shape_mismatch(str_cat("row has no axis ", t.axes[i], " for packed scoring")));
      const double w = t.weight;
      for (std::size_t k = 0; k < n; ++k)
        acc[k] += static_cast<double>(t.leaves[record_index(t.axes, t.bins, t.missing_mask, t.depth, cols, r0 + k)]) * w;
    }
  } else if (const auto* a = std::get_if<ArenaLayout>(&layout)) {
    for (const ArenaTree& t : a->trees) {
      if (t.depth > 8) return fail(internal_error("arena tree level escaped feat array"));
      for (std::uint32_t i = 0; i < t.depth; ++i)
        if (!axis_ok(t.axes[i]))
          return fail(CoreError::shape_mismatch(str_cat("row has no axis ", t.axes[i], " for arena scoring")));
      const std::uint64_t end = std::uint64_t{t.leaf_offset} + (std::uint64_t{1} << t.depth);
      if (end > a->arena.size())
        return fail(internal_error(str_cat("arena leaf index ", end - 1, " escaped the leaf arena (len ",
                                           a->arena.size(), ")")));
      const float* leaves = a->arena.data() + t.leaf_offset;
      const double w = t.weight;
      for (std::size_t k = 0; k < n; ++k)
        acc[k] += static_cast<double>(leaves[record_index(t.axes, t.bins, t.missing_mask, t.depth, cols, r0 + k)]) * w;
    }
  } else {
    for (const WideTree& t : std::get<WideLayout>(layout).trees) {
      if (t.depth > 8) return fail(internal_error("wide tree level escaped feat array"));
      for (std::uint32_t i = 0; i < t.depth; ++i)
        if (!axis_ok(t.axes[i]))
          return fail(CoreError::shape_mismatch(str_cat("row has no axis ", t.axes[i], " for wide scoring")));
      if (t.leaves.size() < (std::size_t{1} << t.depth))
        return fail(internal_error("wide leaf index escaped the tree's leaf table"));
      const double w = t.weight;
      for (std::size_t k = 0; k < n; ++k)
        acc[k] += static_cast<double>(t.leaves[record_index(t.axes, t.bins, t.missing_mask, t.depth, cols, r0 + k)]) * w;
    }
  }
  // Tree faults do not depend on the row, so they are the ones row order would
  // report first; correction faults are then reported for the first row.
  if (correction && !correction->tables.empty()) {
    std::vector<std::uint8_t> bins(n_cols);
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t c = 0; c < n_cols; ++c) bins[c] = cols[c][r0 + k];
      const double corr = VOSTREL_TRY(correction_for_row(*correction, bins));
      out[k] = static_cast<float>(acc[k] + corr);
    }
    return {};
  }
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(acc[k] + 0.0);
  return {};
}

}  // namespace

Result<TreeLayout> build_tree_layout(std::span<const WeightedTree> trees) {
  bool packed_ok = true, deep = false;
  for (const auto& wt : trees) {
    deep = deep || wt.tree.depth > 3;
    for (const Split& s : wt.tree.splits) packed_ok = packed_ok && s.axis <= 255;
  }
  if (!packed_ok) {
    Result<TreeLayout> result{std::in_place, std::in_place_type<WideLayout>};
    auto& out = std::get<WideLayout>(*result);
    for (const auto& wt : trees) {
      if (wt.tree.splits.size() > 8) return fail(internal_error("tree depth escaped wide feat array"));
      WideTree t;
      t.leaves = wt.tree.leaves;
      for (std::size_t i = 0; i < wt.tree.splits.size(); ++i) {
        t.axes[i] = wt.tree.splits[i].axis;
        t.bins[i] = wt.tree.splits[i].bin_le;
        t.missing_mask |= static_cast<std::uint8_t>(wt.tree.splits[i].missing_left << i);
      }
      t.weight = wt.weight;
      t.depth = wt.tree.depth;
      out.trees.push_back(std::move(t));
    }
    return result;
  }
  if (!deep) {
    Result<TreeLayout> result{std::in_place, std::in_place_type<PackedLayout>};
    auto& out = std::get<PackedLayout>(*result);
    for (const auto& wt : trees) {
      if (wt.tree.splits.size() > 3) return fail(internal_error("tree depth escaped packed feat array"));
      PackedTree t;
      for (std::size_t i = 0; i < wt.tree.splits.size(); ++i) {
        t.axes[i] = static_cast<std::uint8_t>(wt.tree.splits[i].axis);
        t.bins[i] = wt.tree.splits[i].bin_le;
        t.missing_mask |= static_cast<std::uint8_t>(wt.tree.splits[i].missing_left << i);
      }
      t.depth = wt.tree.depth;
      t.weight = wt.weight;
      std::copy_n(wt.tree.leaves.begin(), std::min<std::size_t>(8, wt.tree.leaves.size()), t.leaves);
      out.trees.push_back(t);
    }
    return result;
  }
  Result<TreeLayout> result{std::in_place, std::in_place_type<ArenaLayout>};
  auto& out = std::get<ArenaLayout>(*result);
  for (const auto& wt : trees) {
    const ObliviousTree& tr = wt.tree;
    if (tr.splits.size() > 8) return fail(internal_error("tree depth escaped arena feat array"));
    if (tr.depth > 8 || tr.depth != tr.splits.size())
      return fail(internal_error(str_cat("arena bank: tree depth ", tr.depth, " inconsistent with ", tr.splits.size(),
                                         " splits (cap 8)")));
    const std::size_t n = std::size_t{1} << tr.depth;
    if (tr.leaves.size() < n) return fail(internal_error("tree leaf table shorter than 2^depth"));
    if (out.arena.size() > 0xFFFFFFFFull) return fail(internal_error("scoring leaf arena exceeded u32 addressing"));
    ArenaTree t;
    for (std::size_t i = 0; i < tr.splits.size(); ++i) {
      t.axes[i] = static_cast<std::uint8_t>(tr.splits[i].axis);
      t.bins[i] = tr.splits[i].bin_le;
      t.missing_mask |= static_cast<std::uint8_t>(tr.splits[i].missing_left << i);
    }
    t.depth = tr.depth;
    t.weight = wt.weight;
    t.leaf_offset = static_cast<std::uint32_t>(out.arena.size());
    out.arena.insert(out.arena.end(), tr.leaves.begin(), tr.leaves.begin() + n);
    out.trees.push_back(t);
  }
  return result;
}

Result<void> score_layout(const TreeLayout& layout, const CorrectionBank* correction, const HistDesign& design,
                          float f0, std::optional<std::span<const float>> offset, std::span<float> out) {
  const std::size_t n_rows = design.n_rows;
  if (out.size() != n_rows) return fail(CoreError::shape_mismatch(str_cat("out len ", out.size(), " != n_rows ", n_rows)));
  if (offset && offset->size() != out.size())
    return fail(CoreError::shape_mismatch(str_cat("offset len ", offset->size(), " != n_rows ", n_rows)));
  if (n_rows > 0xFFFFFFFFull)
    return fail(internal_error("score_trees_prevalidated: n_rows exceeds u32::MAX"));
  std::vector<const std::uint8_t*> cols;
  for (std::size_t c = 0; c < design.columns.size(); ++c) {
    if (design.columns[c].size() != n_rows)
      return fail(CoreError::shape_mismatch(
          str_cat("column ", c, " len ", design.columns[c].size(), " != n_rows ", n_rows)));
    cols.push_back(design.columns[c].data());
  }
  std::vector<float> base(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) base[r] = f0 + (offset ? (*offset)[r] : 0.0f);
  const std::size_t n_tiles = (n_rows + kScoreTileRows - 1) / kScoreTileRows;
  return parallel::try_for_each(n_tiles, [&](std::size_t t) {
    const std::size_t r0 = t * kScoreTileRows;
    const std::size_t r1 = std::min(n_rows, r0 + kScoreTileRows);
    return score_tile(layout, correction, cols.data(), cols.size(), base, r0, out.subspan(r0, r1 - r0));
  });
}

}  // namespace vostrel
