#include "scoring/tree_layout.hpp"

#include <algorithm>
#include <array>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// One tree as the scorer reads it: its split axes and bins, its leaves and
// weight, and on large calls its leaf values already multiplied by the weight
// in float64. That product is the one each row would form (float x float is
// exact in float64), so either form gives every row sum the same bits.
struct ScoreTree {
  const float* leaves = nullptr;
  const double* values = nullptr;  // tabulated plans only
  double weight = 0.0;
  std::uint32_t axes[8] = {};
  std::uint8_t bins[8] = {};
  std::uint8_t missing_mask = 0;
  std::uint8_t depth = 0;
};

struct ScorePlan {
  std::vector<ScoreTree> trees;
  std::vector<double> values;
  bool tabulated = false;
};

// Calls of this many rows on tabulate the weighted leaves; fewer rows would
// not repay the table.
constexpr std::size_t kTabulateRows = 2048;

// Calls of coded tiles are cut into about this many tasks (each of one tile
// at least), so a task's tile columns serve several tiles of a large call.
constexpr std::size_t kCodedTasks = 64;

template <class Tree>
std::size_t plan_tree(ScorePlan& plan, const Tree& t, const float* leaves) {
  ScoreTree s;
  for (std::uint32_t i = 0; i < t.depth; ++i) {
    s.axes[i] = t.axes[i];
    s.bins[i] = t.bins[i];
  }
  s.missing_mask = t.missing_mask;
  s.depth = t.depth;
  s.leaves = leaves;
  s.weight = t.weight;
  const std::size_t at = plan.values.size();
  if (plan.tabulated)
    for (std::size_t j = 0; j < (std::size_t{1} << t.depth); ++j)
      plan.values.push_back(static_cast<double>(leaves[j]) * s.weight);
  plan.trees.push_back(s);
  return at;
}

// Room for the plan of these trees, so that building it allocates once.
template <class Tree>
void reserve_plan(ScorePlan& plan, std::vector<std::size_t>& offsets, const std::vector<Tree>& trees) {
  std::size_t values = 0;
  for (const Tree& t : trees) values += std::size_t{1} << std::min<unsigned>(t.depth, 8);
  if (plan.tabulated) plan.values.reserve(values);
  plan.trees.reserve(trees.size());
  offsets.reserve(trees.size());
}

// Visits the trees of a layout in tree order, each with its leaves, once the
// tree has passed its checks; stops at the first failing tree. The checks do
// not depend on the row, so the first failing tree is the error any row order
// would report first.
template <class F>
Result<void> visit_checked_trees(const TreeLayout& layout, std::size_t n_cols, F&& f) {
  auto axis_ok = [&](auto a) { return static_cast<std::size_t>(a) < n_cols; };
  if (const auto* p = std::get_if<PackedLayout>(&layout)) {
    for (const PackedTree& t : p->trees) {
      if (t.depth > 3) return fail(internal_error("packed tree level escaped feat array"));
      for (std::uint32_t i = 0; i < t.depth; ++i)
        if (!axis_ok(t.axes[i]))
          return fail(CoreError::shape_mismatch(str_cat("row has no axis ", t.axes[i], " for packed scoring")));
      f(t, t.leaves);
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
      f(t, a->arena.data() + t.leaf_offset);
    }
  } else {
    for (const WideTree& t : std::get<WideLayout>(layout).trees) {
      if (t.depth > 8) return fail(internal_error("wide tree level escaped feat array"));
      for (std::uint32_t i = 0; i < t.depth; ++i)
        if (!axis_ok(t.axes[i]))
          return fail(CoreError::shape_mismatch(str_cat("row has no axis ", t.axes[i], " for wide scoring")));
      if (t.leaves.size() < (std::size_t{1} << t.depth))
        return fail(internal_error("wide leaf index escaped the tree's leaf table"));
      f(t, t.leaves.data());
    }
  }
  return {};
}

// The plan of a layout, every tree checked in tree order.
Result<ScorePlan> build_score_plan(const TreeLayout& layout, std::size_t n_cols, bool tabulated) {
  ScorePlan plan;
  plan.tabulated = tabulated;
  std::vector<std::size_t> offsets;
  std::visit([&](const auto& l) { reserve_plan(plan, offsets, l.trees); }, layout);
  VOSTREL_CHECK(visit_checked_trees(
      layout, n_cols, [&](const auto& t, const float* leaves) { offsets.push_back(plan_tree(plan, t, leaves)); }));
  if (tabulated)
    for (std::size_t i = 0; i < plan.trees.size(); ++i) plan.trees[i].values = plan.values.data() + offsets[i];
  return plan;
}

// Rows a block of the scorer reads together: its bins of every axis, its
// accumulators and the leaf indices of a few trees stay in the first-level
// cache while every tree passes over it.
constexpr std::size_t kBlockRows = 512;
constexpr std::size_t kTreeGroup = 4;

// One level over rows [k, n): bit `bit` set where the row goes left (its bin
// <= the split bin; the missing bin 0 goes where the split sends missing
// values), sixteen rows at a time by byte compares, the tail row by row.
void level_bits(const std::uint8_t* col, std::uint8_t bin, bool missing_left, std::uint8_t bit, std::size_t k,
                std::size_t n, std::uint8_t* idx) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i bins = _mm_set1_epi8(static_cast<char>(bin));
  const __m128i bits = _mm_set1_epi8(static_cast<char>(bit));
  // All ones where a missing bin must not go left.
  const __m128i keep_missing_out = missing_left ? zero : _mm_set1_epi8(static_cast<char>(0xFF));
  for (; k + 16 <= n; k += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + k));
    const __m128i le = _mm_cmpeq_epi8(_mm_min_epu8(b, bins), b);
    const __m128i left = _mm_andnot_si128(_mm_and_si128(_mm_cmpeq_epi8(b, zero), keep_missing_out), le);
    __m128i* at = reinterpret_cast<__m128i*>(idx + k);
    _mm_storeu_si128(at, _mm_or_si128(_mm_loadu_si128(at), _mm_and_si128(left, bits)));
  }
#endif
  for (; k < n; ++k) {
    const std::uint8_t b = col[k];
    const bool left = b == 0 ? missing_left : b <= bin;
    idx[k] = static_cast<std::uint8_t>(idx[k] | (left ? bit : 0u));
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same compares 32 rows at a time where the machine has them (chosen at
// run time; integer compares give the same indices), the tails as above.
__attribute__((target("avx2"))) void leaf_indices_avx2(const ScoreTree& t, const std::uint8_t* const* cols,
                                                       std::size_t r0, std::size_t n, std::uint8_t* idx) {
  std::fill(idx, idx + n, std::uint8_t{0});
  const __m256i zero = _mm256_setzero_si256();
  for (std::uint32_t i = 0; i < t.depth; ++i) {
    const std::uint8_t* col = cols[t.axes[i]] + r0;
    const bool missing_left = ((t.missing_mask >> i) & 1u) != 0;
    const auto bit = static_cast<std::uint8_t>(1u << i);
    const __m256i bins = _mm256_set1_epi8(static_cast<char>(t.bins[i]));
    const __m256i bits = _mm256_set1_epi8(static_cast<char>(bit));
    const __m256i keep_missing_out = missing_left ? zero : _mm256_set1_epi8(static_cast<char>(0xFF));
    std::size_t k = 0;
    for (; k + 32 <= n; k += 32) {
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + k));
      const __m256i le = _mm256_cmpeq_epi8(_mm256_min_epu8(b, bins), b);
      const __m256i left = _mm256_andnot_si256(_mm256_and_si256(_mm256_cmpeq_epi8(b, zero), keep_missing_out), le);
      __m256i* at = reinterpret_cast<__m256i*>(idx + k);
      _mm256_storeu_si256(at, _mm256_or_si256(_mm256_loadu_si256(at), _mm256_and_si256(left, bits)));
    }
    if (k < n) {
      // level_bits is SSE2 code: with the upper halves of the vector
      // registers still dirty, every one of its instructions would pay the
      // AVX-to-SSE transition (it made a 100-row call four times slower).
      _mm256_zeroupper();
      level_bits(col, t.bins[i], missing_left, bit, k, n, idx);
    }
  }
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

// The leaf index of each of n rows from r0, one byte per row, level i giving
// bit i. Levels outer, rows inner, so each level's column and constants stay
// put over the block.
void leaf_indices(const ScoreTree& t, const std::uint8_t* const* cols, std::size_t r0, std::size_t n,
                  std::uint8_t* idx) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kHaveAvx2) return leaf_indices_avx2(t, cols, r0, n, idx);
#endif
  std::fill(idx, idx + n, std::uint8_t{0});
  for (std::uint32_t i = 0; i < t.depth; ++i)
    level_bits(cols[t.axes[i]] + r0, t.bins[i], ((t.missing_mask >> i) & 1u) != 0,
               static_cast<std::uint8_t>(1u << i), 0, n, idx);
}

// A row's term of one tree: the tabulated product or the same product formed here.
template <bool Tabulated>
double term(const ScoreTree& t, std::uint8_t leaf) {
  if constexpr (Tabulated) {
    return t.values[leaf];
  } else {
    return static_cast<double>(t.leaves[leaf]) * t.weight;
  }
}

// Blocks shorter than one byte-compare vector are scored row by row: the
// compares across rows would have nothing to share, and a call per tree and
// level would cost more than the row's own work.
constexpr std::size_t kRowByRowBelow = 16;

// A row's leaf of one tree (of any layout), level by level, by the rule of
// level_bits.
template <class Tree>
std::uint8_t row_leaf(const Tree& t, const std::uint8_t* const* cols, std::size_t r) {
  std::uint32_t leaf = 0;
  for (std::uint32_t i = 0; i < t.depth; ++i) {
    const std::uint8_t b = cols[t.axes[i]][r];
    const bool left = b == 0 ? ((t.missing_mask >> i) & 1u) != 0 : b <= t.bins[i];
    leaf |= static_cast<std::uint32_t>(left) << i;
  }
  return static_cast<std::uint8_t>(leaf);
}

// One block, trees outer and rows inner, a few trees at a time: each row still
// adds its trees one by one in model order, so the bits equal the row-by-row
// order.
template <bool Tabulated>
void score_block(const ScorePlan& plan, const std::uint8_t* const* cols, std::size_t r0, std::size_t n,
                 double* acc) {
  if (n < kRowByRowBelow) {
    for (std::size_t k = 0; k < n; ++k) {
      double a = acc[k];
      for (const ScoreTree& t : plan.trees) a += term<Tabulated>(t, row_leaf(t, cols, r0 + k));
      acc[k] = a;
    }
    return;
  }
  alignas(16) std::uint8_t idx[kTreeGroup][kBlockRows];
  const std::size_t n_trees = plan.trees.size();
  std::size_t t0 = 0;
  for (; t0 + kTreeGroup <= n_trees; t0 += kTreeGroup) {
    for (std::size_t j = 0; j < kTreeGroup; ++j) leaf_indices(plan.trees[t0 + j], cols, r0, n, idx[j]);
    const ScoreTree& t1 = plan.trees[t0];
    const ScoreTree& t2 = plan.trees[t0 + 1];
    const ScoreTree& t3 = plan.trees[t0 + 2];
    const ScoreTree& t4 = plan.trees[t0 + 3];
    for (std::size_t k = 0; k < n; ++k) {
      double a = acc[k];
      a += term<Tabulated>(t1, idx[0][k]);
      a += term<Tabulated>(t2, idx[1][k]);
      a += term<Tabulated>(t3, idx[2][k]);
      a += term<Tabulated>(t4, idx[3][k]);
      acc[k] = a;
    }
  }
  for (; t0 < n_trees; ++t0) {
    const ScoreTree& t = plan.trees[t0];
    leaf_indices(t, cols, r0, n, idx[0]);
    for (std::size_t k = 0; k < n; ++k) acc[k] += term<Tabulated>(t, idx[0][k]);
  }
}

// The rows' sums into out, each with its correction where the model has one;
// correction faults are reported for the first row.
Result<void> finish_rows(const CorrectionBank* correction, const std::uint8_t* const* cols, std::size_t n_cols,
                         std::size_t r0, const double* acc, std::span<float> out) {
  const std::size_t n = out.size();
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

// Rows [r0, r0 + out.size()) of cols, base holding their starting values.
Result<void> score_tile(const ScorePlan& plan, const CorrectionBank* correction, const std::uint8_t* const* cols,
                        std::size_t n_cols, const float* base, std::size_t r0, std::span<float> out) {
  std::array<double, kScoreTileRows> acc;
  const std::size_t n = out.size();
  for (std::size_t k = 0; k < n; ++k) acc[k] = static_cast<double>(base[k]);
  for (std::size_t b0 = 0; b0 < n; b0 += kBlockRows) {
    const std::size_t m = std::min(kBlockRows, n - b0);
    if (plan.tabulated) {
      score_block<true>(plan, cols, r0 + b0, m, acc.data() + b0);
    } else {
      score_block<false>(plan, cols, r0 + b0, m, acc.data() + b0);
    }
  }
  return finish_rows(correction, cols, n_cols, r0, acc.data(), out);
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
      if (wt.tree.depth != wt.tree.splits.size())
        return fail(internal_error(str_cat("packed bank: tree depth ", wt.tree.depth, " inconsistent with ",
                                           wt.tree.splits.size(), " splits (cap 3)")));
      if (wt.tree.leaves.size() < (std::size_t{1} << wt.tree.depth))
        return fail(internal_error("tree leaf table shorter than 2^depth"));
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

Result<std::shared_ptr<const TreeLayout>> TreeLayoutCache::get(std::span<const WeightedTree> trees) const {
  std::lock_guard lock(mu_);
  if (!layout_) layout_ = std::make_shared<const TreeLayout>(VOSTREL_TRY(build_tree_layout(trees)));
  return layout_;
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
  if (n_tiles == 0) return {};
  if (n_rows < kRowByRowBelow) {
    // So few rows are scored straight from the layout, trees outer and rows
    // inner (each row still adds its trees in order): a plan would cost more
    // than the rows. Every tree is checked before any row is scored.
    VOSTREL_CHECK(visit_checked_trees(layout, cols.size(), [](const auto&, const float*) {}));
    std::array<double, kRowByRowBelow> acc;
    for (std::size_t k = 0; k < n_rows; ++k) acc[k] = static_cast<double>(base[k]);
    VOSTREL_CHECK(visit_checked_trees(layout, cols.size(), [&](const auto& t, const float* leaves) {
      const double weight = t.weight;
      for (std::size_t k = 0; k < n_rows; ++k)
        acc[k] += static_cast<double>(leaves[row_leaf(t, cols.data(), k)]) * weight;
    }));
    return finish_rows(correction, cols.data(), cols.size(), 0, acc.data(), out);
  }
  const ScorePlan plan = VOSTREL_TRY(build_score_plan(layout, cols.size(), n_rows >= kTabulateRows));
  return parallel::try_for_each(n_tiles, [&](std::size_t t) {
    const std::size_t r0 = t * kScoreTileRows;
    const std::size_t r1 = std::min(n_rows, r0 + kScoreTileRows);
    return score_tile(plan, correction, cols.data(), cols.size(), base.data() + r0, r0, out.subspan(r0, r1 - r0));
  });
}

Result<void> score_layout_coded(const TreeLayout& layout, const CorrectionBank* correction, std::size_t n_cols,
                                float f0, const TileCoder& code, std::span<float> out) {
  const std::size_t n_rows = out.size();
  if (n_rows > 0xFFFFFFFFull)
    return fail(internal_error("score_trees_prevalidated: n_rows exceeds u32::MAX"));
  if (n_rows == 0) return {};
  const ScorePlan plan = VOSTREL_TRY(build_score_plan(layout, n_cols, n_rows >= kTabulateRows));
  // The base of every row, as score_layout forms it without an offset.
  std::array<float, kScoreTileRows> base;
  base.fill(f0 + 0.0f);
  const std::size_t n_tiles = (n_rows + kScoreTileRows - 1) / kScoreTileRows;
  const std::size_t per_task = std::max<std::size_t>(1, n_tiles / kCodedTasks);
  const std::size_t n_tasks = (n_tiles + per_task - 1) / per_task;
  return parallel::try_for_each(n_tasks, [&](std::size_t task) -> Result<void> {
    // One task's tiles share one set of tile columns.
    std::vector<std::uint8_t> codes;
    VOSTREL_CHECK(try_resize(codes, n_cols * kScoreTileRows, "scoring tile codes"));
    std::vector<std::uint8_t*> cols(n_cols);
    for (std::size_t c = 0; c < n_cols; ++c) cols[c] = codes.data() + c * kScoreTileRows;
    const std::size_t t1 = std::min(n_tiles, (task + 1) * per_task);
    for (std::size_t t = task * per_task; t < t1; ++t) {
      const std::size_t r0 = t * kScoreTileRows;
      const std::size_t n = std::min(n_rows - r0, kScoreTileRows);
      VOSTREL_CHECK(code(r0, n, cols.data()));
      VOSTREL_CHECK(score_tile(plan, correction, cols.data(), n_cols, base.data(), 0, out.subspan(r0, n)));
    }
    return {};
  });
}

}  // namespace vostrel
