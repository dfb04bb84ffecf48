/*
 * Produces the histograms of one tree level, either by counting every row or by counting only the
 * smaller child of each leaf pair and deriving the other from the parent level. The subtracting
 * path runs in a fixed order: rows are counted per leaf, the smaller children are chosen and their
 * rows gathered, those rows go through a histogram pass, and the parent record fills in the
 * remaining leaves. The pair list, row list and row grouping can be handed on to later builds of
 * the same level. Parallel steps write disjoint ranges whose offsets are fixed beforehand, so list
 * order does not depend on scheduling.
 */
#include "engine/hist/level.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {
// Cells of a subtraction from which it runs on the pool.
constexpr std::size_t kPooledSubtractCells = std::size_t{1} << 14;
}  // namespace

// Overwrites the larger child's cells in place, so the smaller child's cells must already be
// final. On failure the child may be partly written and should be discarded.
Result<void> subtract_sibling_into(LevelHistogram& child, const LevelHistogram& parent,
                                   std::span<const SiblingPair> pairs, std::span<const std::uint64_t> axis_map) {
  if (child.n_leaves != 2 * parent.n_leaves)
    return fail(CoreError::shape_mismatch(str_cat("subtract_sibling_into: child n_leaves ", child.n_leaves,
                                                  " != 2\u00b7parent ", parent.n_leaves)));
  if (axis_map.size() != child.n_axes)
    return fail(CoreError::shape_mismatch(
        str_cat("subtract_sibling_into: child n_axes ", child.n_axes, " != axis_map len ", axis_map.size())));
  // The parent may have more bins than the child, since its axis set can be wider. Each record is
  // therefore indexed with its own stride, and only the child's bins are read from the parent.
  if (parent.n_bins < child.n_bins)
    return fail(CoreError::shape_mismatch(
        str_cat("subtract_sibling_into: child n_bins ", child.n_bins, " > parent n_bins ", parent.n_bins)));
  const std::uint64_t nb = child.n_bins;
  auto one = [&](const SiblingPair& pr, std::uint64_t p) -> Result<void> {
    // p is the axis position in the child and q the position of the same axis in the parent. With
    // 3 parent axes of 64 bins, leaf 2 and q = 1 start at (2 * 3 + 1) * 64 = 448.
    const std::uint64_t q = axis_map[p];
    std::uint64_t pbase = 0;
    if (pr.parent_leaf >= parent.n_leaves || q >= parent.n_axes ||
        __builtin_mul_overflow(pr.parent_leaf, parent.n_axes, &pbase) || __builtin_add_overflow(pbase, q, &pbase) ||
        __builtin_mul_overflow(pbase, parent.n_bins, &pbase))
      return fail(internal_error("subtract_sibling parent offset"));
    if (pr.smaller >= child.n_leaves) return fail(internal_error("subtract_sibling smaller offset"));
    if (pr.larger >= child.n_leaves) return fail(internal_error("subtract_sibling larger offset"));
    const std::uint64_t sbase = (pr.smaller * child.n_axes + p) * nb;
    const std::uint64_t lbase = (pr.larger * child.n_axes + p) * nb;
    // Must come before the last-cell checks: with no bins, nb - 1 would wrap around.
    if (nb == 0) return {};
    // The bins of one leaf and axis are contiguous, so checking the last cell of a run against
    // each array covers the whole loop below.
    const std::uint64_t plast = pbase + nb - 1;
    if (plast >= parent.g.size()) return fail(internal_error("subtract_sibling parent g"));
    if (plast >= parent.h.size()) return fail(internal_error("subtract_sibling parent h"));
    if (plast >= parent.wsum.size()) return fail(internal_error("subtract_sibling parent wsum"));
    if (plast >= parent.count.size()) return fail(internal_error("subtract_sibling parent count"));
    const std::uint64_t slast = sbase + nb - 1;
    if (slast >= child.g.size()) return fail(internal_error("subtract_sibling small g"));
    if (slast >= child.h.size()) return fail(internal_error("subtract_sibling small h"));
    if (slast >= child.wsum.size()) return fail(internal_error("subtract_sibling small wsum"));
    if (slast >= child.count.size()) return fail(internal_error("subtract_sibling small count"));
    const std::uint64_t llast = lbase + nb - 1;
    if (llast >= child.g.size()) return fail(internal_error("subtract_sibling g cell"));
    if (llast >= child.h.size()) return fail(internal_error("subtract_sibling h cell"));
    if (llast >= child.wsum.size()) return fail(internal_error("subtract_sibling wsum cell"));
    if (llast >= child.count.size()) return fail(internal_error("subtract_sibling count cell"));
    for (std::uint64_t b = 0; b < nb; ++b) {
      const std::uint64_t P = pbase + b, S = sbase + b, L = lbase + b;
      // A floating-point difference can differ in its last bits from a direct sum over the larger
      // child's rows.
      child.g[L] = parent.g[P] - child.g[S];
      child.h[L] = parent.h[P] - child.h[S];
      child.wsum[L] = parent.wsum[P] - child.wsum[S];
      // Counts are unsigned, so a child count above the parent's would wrap to a huge value; it is
      // reported instead.
      if (parent.count[P] < child.count[S]) return fail(internal_error("subtract_sibling count underflow"));
      child.count[L] = parent.count[P] - child.count[S];
    }
    return {};
  };
  // Each (pair, axis) writes its own cells: on the pool once there are enough
  // of them to pay for it (a deep level's pairs hold tens of thousands).
  const std::size_t n_items = pairs.size() * child.n_axes;
  // Item i unpacks to a pair and an axis: with 3 axes, item 7 is pair 2, axis 1. The threshold is
  // met, for example, by 4 pairs of 16 axes with 256 bins, 16384 cells.
  if (n_items > 1 && n_items * nb >= kPooledSubtractCells)
    return parallel::try_for_each(n_items, [&](std::size_t i) { return one(pairs[i / child.n_axes], i % child.n_axes); });
  for (const SiblingPair& pr : pairs)
    for (std::uint64_t p = 0; p < child.n_axes; ++p) VOSTREL_CHECK(one(pr, p));
  return {};
}

Result<SiblingRows> sibling_rows(const HistRows& in, std::uint64_t n_leaves, const ChunkLeafCounts* pre,
                                 hist_fold::ScanShare* share, std::vector<std::uint32_t> spare) {
  // Leaf ids are bytes: leaves past 256 hold no rows.
  const std::size_t n_ids = static_cast<std::size_t>(std::min<std::uint64_t>(n_leaves, 256));
  const std::size_t n_rows = in.rows.size();
  // Rounded up, so 20000 rows make 3 chunks, the last one partial; an empty list makes none.
  const std::size_t n_chunks = (n_rows + kHistChunkRows - 1) / kHistChunkRows;
  const std::size_t n_map = in.leaf_of_row.size();
  const std::uint8_t* leaf_of_row = in.leaf_of_row.data();
  // Rows per leaf, chunk by chunk (integer sums: the order is immaterial).
  std::vector<std::uint32_t> own;
  // Supplied counts are matched by address and size, not by content. They must have been taken
  // after the last write to the leaf map, or the offsets below will not fit the rows.
  const bool counted = pre != nullptr && pre->n_ids == n_ids && pre->rows.data() == in.rows.data() &&
                       pre->rows.size() == n_rows && pre->leaf_of_row.data() == leaf_of_row &&
                       pre->leaf_of_row.size() == n_map && pre->counts.size() == n_chunks * n_ids;
  if (!counted) {
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(n_chunks, n_ids, &cells))
      return fail(allocation_failed("subtraction counts"));
    VOSTREL_CHECK(try_resize(own, cells, "subtraction counts", std::uint32_t{0}));
    VOSTREL_CHECK(parallel::chunked_for(n_rows, kHistChunkRows, kRowPassMinChunks, [&](std::size_t lo, std::size_t hi) -> Result<void> {
      // Each chunk has its own block of n_ids counters, so tasks never share a counter.
      std::uint32_t* c = own.data() + (lo / kHistChunkRows) * n_ids;
      for (std::uint32_t r : in.rows.subspan(lo, hi - lo)) {
        if (r >= n_map) return fail(internal_error("subtraction leaf_of_row row"));
        const std::uint8_t l = leaf_of_row[r];
        // This also bounds the counter index: a byte below n_leaves is below n_ids too.
        if (l >= n_leaves) return fail(internal_error("subtraction child_count leaf"));
        ++c[l];
      }
      return {};
    }));
  }
  const std::span<const std::uint32_t> counts = counted ? std::span<const std::uint32_t>(pre->counts) : own;
  std::vector<std::uint64_t> counter(n_leaves, 0);
  for (std::size_t c = 0; c < n_chunks; ++c)
    for (std::size_t l = 0; l < n_ids; ++l) counter[l] += counts[c * n_ids + l];
  // Parent leaf j has children j and j + half: among 8 leaves, parent 1 splits into 1 and 5.
  const std::uint64_t half = n_leaves / 2;
  std::vector<SiblingPair> pairs;
  pairs.reserve(half);
  std::vector<std::uint8_t> is_smaller(n_leaves, 0);
  for (std::uint64_t j = 0; j < half; ++j) {
    const std::uint64_t a = j, b = j + half;
    if (a >= n_leaves) return fail(internal_error("subtraction cnt0"));
    if (b >= n_leaves) return fail(internal_error("subtraction cnt1"));
    SiblingPair pr{j, a, b};
    // The comparison is strict, so on a tie the lower-numbered child is the one counted from rows.
    if (counter[b] < counter[a]) pr = SiblingPair{j, b, a};
    pairs.push_back(pr);
    if (pr.smaller >= n_leaves) return fail(internal_error("subtraction is_smaller set"));
    is_smaller[pr.smaller] = 1;
  }
  // The rows of the smaller children, in the order of the row list: each
  // chunk writes its own at the offset the counts give it.
  std::vector<std::size_t> at(n_chunks + 1, 0);
  for (std::size_t c = 0; c < n_chunks; ++c) {
    std::size_t n = 0;
    for (std::size_t l = 0; l < n_ids; ++l) n += is_smaller[l] ? counts[c * n_ids + l] : 0;
    // Running offsets: chunks holding 3, 0 and 5 such rows give 0, 3, 3, 8, and the last entry is
    // the list's total.
    at[c + 1] = at[c] + n;
  }
  // Row chunk c's smaller-children rows, in order, in a chunk-sized buffer of
  // this thread: a branch-free compaction, checked against the counts.
  using ChunkRows = ScratchLease<std::vector<std::uint32_t>>;
  auto compact_chunk = [&](std::size_t c) -> Result<ChunkRows> {
    ChunkRows lease = VOSTREL_TRY(thread_scratch<std::vector<std::uint32_t>>("subtraction small_rows", [] {}));
    auto& buf = *lease;
    if (buf.size() < kHistChunkRows + 1) VOSTREL_CHECK(try_resize(buf, kHistChunkRows + 1, "subtraction small_rows"));
    std::uint32_t* out = buf.data();
    std::size_t k = 0;
    for (std::uint32_t r : in.rows.subspan(c * kHistChunkRows, std::min(n_rows - c * kHistChunkRows, kHistChunkRows))) {
      // Every row is written, but k advances only for a smaller child's row, so the next write
      // replaces an unwanted one. Entries from k onward are leftovers and must not be read.
      out[k] = r;
      k += is_smaller[leaf_of_row[r]];
    }
    // A mismatch would leave a gap or run into the next chunk's range, so it is caught before
    // anything is copied out.
    if (k != at[c + 1] - at[c]) return fail(internal_error("subtraction small_rows"));
    return lease;
  };
  const std::size_t n_small = at[n_chunks];
  std::vector<std::uint32_t> small_rows = std::move(spare);
  small_rows.clear();
  VOSTREL_CHECK(try_resize(small_rows, n_small, "subtraction small_rows"));
  // Shorter lists take the plain copy at the end and leave nothing in the share.
  if (share != nullptr && n_small >= kHistChunkedFrom) {
    // One task per chunk of the smaller children's list: it takes its rows
    // from the row chunks that hold them, then groups them by leaf, so the
    // level's passes need no scan of their own.
    const std::size_t list_chunk = hist_fold::chunk_rows_for(n_small);
    const std::size_t n_list_chunks = (n_small + list_chunk - 1) / list_chunk;
    hist_fold::PassBuffers& buf = *VOSTREL_TRY(share->buffers());
    VOSTREL_CHECK(hist_fold::prepare_scan(n_small, list_chunk, n_ids, buf));
    std::vector<hist_fold::ChunkScan> scans;
    VOSTREL_CHECK(try_resize(scans, n_list_chunks, "histogram row scan"));
    VOSTREL_CHECK(parallel::chunked_for(n_small, list_chunk, kRowPassMinChunks, [&](std::size_t lo, std::size_t hi) -> Result<void> {
      // Every row chunk holding some of [lo, hi) is compacted whole and the
      // part that falls in the range copied.
      std::size_t c = static_cast<std::size_t>(std::upper_bound(at.begin(), at.end(), lo) - at.begin()) - 1;
      // The search finds the last chunk starting at or before lo: with offsets 0, 3, 3, 8 and lo =
      // 3 it gives chunk 2, past the empty chunk 1.
      for (; c < n_chunks && at[c] < hi; ++c) {
        if (at[c + 1] == at[c]) continue;
        // A row chunk that straddles two ranges is compacted by both tasks, which spares them any
        // waiting on each other.
        const ChunkRows chunk_rows = VOSTREL_TRY(compact_chunk(c));
        const std::uint32_t* t = chunk_rows->data();
        // If the chunk covers positions 5000 to 9000 and the range starts at 8192, entries 3192 to
        // 3999 of the buffer are copied.
        const std::size_t from = std::max(lo, at[c]), to = std::min(hi, at[c + 1]);
        std::copy(t + (from - at[c]), t + (to - at[c]), small_rows.begin() + static_cast<std::ptrdiff_t>(from));
      }
      const std::uint32_t* out = small_rows.data() + lo;
      // The scan reads only the range this task has just filled, so it need not wait for the
      // others.
      scans[lo / list_chunk] = VOSTREL_TRY(hist_fold::scan_chunk(out, lo, hi, list_chunk, in.leaf_of_row, n_ids, buf));
      return {};
    }));
    // Moving the vector into the result afterwards keeps its buffer, so the row addresses seen
    // here stay the same.
    share->keep(small_rows, in.leaf_of_row, list_chunk, n_ids,
                hist_fold::finish_scan(n_small, list_chunk, n_ids, buf, scans));
    return SiblingRows{std::move(pairs), std::move(small_rows)};
  }
  VOSTREL_CHECK(parallel::chunked_for(n_rows, kHistChunkRows, kRowPassMinChunks, [&](std::size_t lo, std::size_t) -> Result<void> {
    const std::size_t c = lo / kHistChunkRows;
    const ChunkRows chunk_rows = VOSTREL_TRY(compact_chunk(c));
    const std::uint32_t* t = chunk_rows->data();
    std::copy(t, t + (at[c + 1] - at[c]), small_rows.begin() + static_cast<std::ptrdiff_t>(at[c]));
    return {};
  }));
  return SiblingRows{std::move(pairs), std::move(small_rows)};
}

// Subtraction needs a parent record, a level above 0 and every requested axis among the parent's.
// If one axis is missing, the whole level is counted directly.
Result<LevelHistogram> build_level_histograms(const HistDesign& design, const HistRows& in_rows, const LevelBuild& lb) {
  HistRows in = in_rows;
  in.n_leaves = std::uint64_t{1} << lb.level;
  bool use_sub = lb.parent.has_value() && lb.parent->hist != nullptr && lb.level > 0 && lb.subtraction;
  if (use_sub) {
    for (std::uint32_t a : lb.axes) {
      if (std::find(lb.parent->axes.begin(), lb.parent->axes.end(), a) == lb.parent->axes.end()) {
        use_sub = false;
        break;
      }
    }
  }
  auto count_level = [&](const HistRows& run) -> Result<LevelHistogram> {
    // Quantized counting takes precedence over gh_only, which affects only the full-precision
    // passes.
    if (lb.quantized) {
      if (lb.quant == nullptr) return fail(internal_error("QHIST qgh missing"));
      return assemble_quant_histograms(design, *lb.quant, run, lb.axes, lb.share);
    }
    if (lb.gh_only) return assemble_gh_histograms(design, run, lb.axes, lb.share);
    return assemble_histograms(design, run, lb.axes, lb.share);
  };
  if (!use_sub) return count_level(in);

  std::optional<SiblingRows> own;
  // Refers to the caller's slot when there is one, so a later build of the level finds it filled
  // and skips the row pass. The slot must be empty when a new level starts, since its contents are
  // not checked against the rows.
  std::optional<SiblingRows>& sib = lb.siblings != nullptr ? *lb.siblings : own;
  if (!sib)
    sib = VOSTREL_TRY(sibling_rows(in, in.n_leaves, lb.counts, lb.share,
                                   lb.spare_rows != nullptr ? std::move(*lb.spare_rows) : std::vector<std::uint32_t>{}));
  HistRows run = in;
  // Only the row list is narrowed; n_leaves stays that of the full level, so the result already
  // has room for the larger children.
  run.rows = sib->rows;
  LevelHistogram child = VOSTREL_TRY(count_level(run));
  std::vector<std::uint64_t> axis_map;
  axis_map.reserve(lb.axes.size());
  for (std::uint32_t a : lb.axes) {
    auto it = std::find(lb.parent->axes.begin(), lb.parent->axes.end(), a);
    if (it == lb.parent->axes.end()) return fail(internal_error("subtraction axis absent from parent admissible"));
    // With parent axes 2, 5, 7 and level axes 5, 7 the map is 1, 2.
    axis_map.push_back(static_cast<std::uint64_t>(it - lb.parent->axes.begin()));
  }
  VOSTREL_CHECK(subtract_sibling_into(child, *lb.parent->hist, sib->pairs, axis_map));
  return child;
}

}  // namespace vostrel
