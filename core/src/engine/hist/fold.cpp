/*
 * Groups the rows of a histogram pass by leaf and cuts the pass into tasks that can run side by
 * side. A row list goes through prepare_scan, then scan_chunk for its chunks in parallel, then
 * finish_scan; scan_rows runs the three, and ScanShare keeps the result for a later pass over the
 * same input. The run index feeds plan_chunked_tasks, and TaskGroups::make relies on the order of
 * the planned tasks to find where a group starts. The index is a view into PassBuffers, so a new
 * scan into the same buffers invalidates it. Rows or leaf ids out of range are not errors here:
 * they show in max_row and max_leaf, which the caller must check.
 */
#include "engine/hist/fold.hpp"

#include <algorithm>
#include <array>
#include <new>

#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel::hist_fold {
namespace {

// Tasks wanted per pool thread: enough to spread leaves of unequal sizes.
constexpr std::size_t kTasksPerThread = 2;

// Up to this many leaf ids a chunk is grouped by one compaction per leaf.
constexpr std::size_t kFewLeafIds = 2;

}  // namespace

Result<PassBuffers*> PassBufferSlot::get() {
  if (reuse_ != nullptr) return reuse_;
  // The nothrow form turns running out of memory into a null pointer, reported as a Result below
  // instead of an exception.
  if (!own_) own_.reset(new (std::nothrow) PassBuffers{});
  if (!own_) return fail(allocation_failed("histogram leaf rows"));
  return own_.get();
}

// Must finish before any chunk is scanned, because a resize would move memory the chunks write to
// in parallel. A chunk needs one bound per leaf plus a closing one: 20000 rows in chunks of 8192
// make 3 chunks, and with 5 leaf ids the stride is 6, so 18 bounds. chunk_rows must not be zero.
Result<void> prepare_scan(std::size_t n_rows, std::size_t chunk_rows, std::size_t n_ids, PassBuffers& buf) {
  const std::size_t n_chunks = (n_rows + chunk_rows - 1) / chunk_rows;
  const std::size_t stride = n_ids == 0 ? 2 : n_ids + 1;
  if (buf.bounds.size() < n_chunks * stride)
    VOSTREL_CHECK(try_resize(buf.bounds, n_chunks * stride, "histogram leaf rows"));
  if (n_ids != 0 && buf.grouped.size() < n_rows) VOSTREL_CHECK(try_resize(buf.grouped, n_rows, "histogram leaf rows"));
  return {};
}

// Writes only its own stride of bounds and grouped[lo, hi), so chunks can run at once without
// locks. lo must be a multiple of chunk_rows, since it gives the chunk's number. When a row or
// leaf id is out of range, the bounds and grouped rows of this chunk keep whatever they held
// before.
Result<ChunkScan> scan_chunk(const std::uint32_t* rows, std::size_t lo, std::size_t hi, std::size_t chunk_rows,
                             std::span<const std::uint8_t> leaf_map, std::size_t n_ids, PassBuffers& buf) {
  const std::size_t c = lo / chunk_rows;
  const std::size_t n = hi - lo;
  const bool single = n_ids == 0;
  const std::size_t stride = single ? 2 : n_ids + 1;
  const std::size_t n_map = leaf_map.size();
  const std::uint8_t* leaf_of_row = leaf_map.data();
  std::uint32_t* b = buf.bounds.data() + c * stride;
  std::uint32_t* grouped = buf.grouped.data();
  ChunkScan s;
  if (single) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t r = rows[i];
      s.max_row = std::max(s.max_row, r);
      // A row past the map is not looked up; max_row alone tells the caller about it.
      if (r < n_map) s.max_leaf = std::max(s.max_leaf, leaf_of_row[r]);
    }
    b[0] = static_cast<std::uint32_t>(lo);
    b[1] = static_cast<std::uint32_t>(hi);
  } else if (n_ids <= kFewLeafIds) {
    // A few leaves: the leaf ids of the chunk first, then one branch-free
    // compaction per leaf (its write position stays in a register, where a
    // counting sort's would wait on its own store from the row before).
    const auto ids_lease = VOSTREL_TRY(thread_scratch<std::vector<std::uint8_t>>("histogram leaf rows", [] {}));
    const auto out_lease = VOSTREL_TRY(thread_scratch<std::vector<std::uint32_t>>("histogram leaf rows", [] {}));
    auto& ids = *ids_lease;
    auto& out = *out_lease;
    if (ids.size() < n) VOSTREL_CHECK(try_resize(ids, n, "histogram leaf rows"));
    // One slot more than the rows: once all n rows are placed, the loop below still writes o[n]
    // for later rows that do not match.
    if (out.size() < n + 1) VOSTREL_CHECK(try_resize(out, n + 1, "histogram leaf rows"));
    std::uint8_t* id = ids.data();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t r = rows[i];
      s.max_row = std::max(s.max_row, r);
      // A row past the map stands in as leaf 0 so the loop can go on; max_row then keeps the chunk
      // from being grouped.
      const std::uint8_t l = r < n_map ? leaf_of_row[r] : std::uint8_t{0};
      s.max_leaf = std::max(s.max_leaf, l);
      id[i] = l;
    }
    if (s.max_row < n_map && s.max_leaf < n_ids) {
      std::uint32_t* o = out.data();
      std::size_t k = 0;
      b[0] = static_cast<std::uint32_t>(lo);
      for (std::size_t l = 0; l < n_ids; ++l) {
        for (std::size_t i = 0; i < n; ++i) {
          // Every row is written, but k moves on only for a match, so the next row overwrites a
          // miss. Rows 7, 3, 9 with ids 1, 0, 1: leaf 0 leaves 3 at o[0], leaf 1 then puts 7 and 9
          // at o[1] and o[2], and the bounds are lo, lo + 1, lo + 3.
          o[k] = rows[i];
          k += id[i] == l;
        }
        b[l + 1] = static_cast<std::uint32_t>(lo + k);
      }
      // Compacting straight into grouped would let the spare write at o[n] land in the next
      // chunk's first slot, or past the end of the list.
      std::copy(o, o + n, grouped + lo);
    }
  } else {
    std::array<std::uint32_t, kLeafIds + 1> at{};
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t r = rows[i];
      s.max_row = std::max(s.max_row, r);
      if (r < n_map) {
        const std::uint8_t l = leaf_of_row[r];
        s.max_leaf = std::max(s.max_leaf, l);
        // Counted one place up, so that the running sum below turns at[l] into the start of leaf
        // l.
        ++at[l + 1u];
      }
    }
    if (s.max_row < n_map && s.max_leaf < n_ids) {
      at[0] = static_cast<std::uint32_t>(lo);
      for (std::size_t l = 0; l < n_ids; ++l) at[l + 1] += at[l];
      // The bounds are saved before the next loop, which moves each at[l] on from its leaf's start
      // to its end.
      std::copy(at.begin(), at.begin() + n_ids + 1, b);
      for (std::size_t i = 0; i < n; ++i) grouped[at[leaf_of_row[rows[i]]]++] = rows[i];
    }
  }
  return s;
}

// Takes the same n_rows, chunk_rows and n_ids as prepare_scan, as they fix the shape of the
// bounds. The returned index points into buf.bounds and holds until that vector is resized or
// scanned into again.
RowScan finish_scan(std::size_t n_rows, std::size_t chunk_rows, std::size_t n_ids, const PassBuffers& buf,
                    std::span<const ChunkScan> scans) {
  const std::size_t n_chunks = (n_rows + chunk_rows - 1) / chunk_rows;
  const std::size_t stride = n_ids == 0 ? 2 : n_ids + 1;
  RowScan out;
  out.ix = RunIndex{std::span<const std::uint32_t>(buf.bounds.data(), n_chunks * stride), stride, n_chunks};
  for (const ChunkScan& s : scans) {
    out.max_row = std::max(out.max_row, s.max_row);
    out.max_leaf = std::max(out.max_leaf, s.max_leaf);
  }
  return out;
}

Result<RowScan> scan_rows(std::span<const std::uint32_t> row_list, std::span<const std::uint8_t> leaf_map,
                          std::size_t chunk_rows, std::size_t n_ids, PassBuffers& buf) {
  const std::size_t n_rows = row_list.size();
  const std::size_t n_chunks = (n_rows + chunk_rows - 1) / chunk_rows;
  VOSTREL_CHECK(prepare_scan(n_rows, chunk_rows, n_ids, buf));
  std::vector<ChunkScan> scans;
  VOSTREL_CHECK(try_resize(scans, n_chunks, "histogram row scan"));
  VOSTREL_CHECK(parallel::chunked_for(n_rows, chunk_rows, kRowPassMinChunks, [&](std::size_t lo, std::size_t hi) -> Result<void> {
    // Each chunk stores into its own slot, sized beforehand, so the parallel bodies share no
    // writes here.
    scans[lo / chunk_rows] =
        VOSTREL_TRY(scan_chunk(row_list.data() + lo, lo, hi, chunk_rows, leaf_map, n_ids, buf));
    return {};
  }));
  return finish_scan(n_rows, chunk_rows, n_ids, buf, scans);
}

// Matches by address and size, not by contents: a leaf map changed in place would still get the
// old grouping. buf is set on a match too, because the caller reads the grouped rows through it.
Result<RowScan> ScanShare::scan(std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                                std::size_t chunk_rows, std::size_t n_ids, PassBuffers*& buf) {
  buf = VOSTREL_TRY(slot_.get());
  if (has_ && rows.data() == rows_.data() && rows.size() == rows_.size() && leaf_map.data() == map_.data() &&
      leaf_map.size() == map_.size() && chunk_rows == chunk_rows_ && n_ids == n_ids_)
    return kept_;
  // Dropped before the scan overwrites the buffers, so a scan that fails halfway cannot be taken
  // for a kept one later.
  has_ = false;
  kept_ = VOSTREL_TRY(scan_rows(rows, leaf_map, chunk_rows, n_ids, *buf));
  has_ = true;
  rows_ = rows;
  map_ = leaf_map;
  chunk_rows_ = chunk_rows;
  n_ids_ = n_ids;
  return kept_;
}

// The kept scan is dropped because the caller is about to overwrite the buffers its index points
// into.
Result<PassBuffers*> ScanShare::buffers() {
  has_ = false;
  return slot_.get();
}

void ScanShare::keep(std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                     std::size_t chunk_rows, std::size_t n_ids, const RowScan& scan) {
  kept_ = scan;
  has_ = true;
  rows_ = rows;
  map_ = leaf_map;
  chunk_rows_ = chunk_rows;
  n_ids_ = n_ids;
}

namespace {

// Largest partial-cell count the passes running at once may keep for their
// later chunk ranges.
constexpr std::size_t kMaxPartCells = std::size_t{1} << 19;

// The ranges are half-open, follow each other without gaps and cover all leaf ids, those without
// rows included.
struct LeafAxisCut {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  std::size_t n_groups = 0;
};

// Sums each leaf's rows over the chunks, then closes a range when the running total reaches its
// share. n_axes must be at least 1, as the group count is a divisor. With 6 axes, want 8 and one
// leaf holding rows, there are 2 groups and 1 range; `narrow` then raises the groups to 6, one
// axis each.
Result<LeafAxisCut> cut_leaves_and_axes(const RunIndex& ix, std::size_t n_leaf_ids, std::size_t n_axes,
                                        std::size_t want, bool narrow) {
  std::vector<std::uint64_t> rows(n_leaf_ids, 0);
  for (std::size_t c = 0; c < ix.n_chunks; ++c) {
    const std::uint32_t* b = ix.bounds.data() + c * ix.stride;
    for (std::size_t l = 0; l < n_leaf_ids; ++l) rows[l] += b[l + 1] - b[l];
  }
  std::uint64_t total = 0;
  std::size_t active = 0;
  for (std::uint64_t r : rows) {
    total += r;
    active += r != 0;
  }
  // Axis groups as wide as kTaskAxes (a row's gradients are read once per
  // group), narrower (if `narrow`) when too few leaves hold rows to fill the
  // pool.
  std::size_t n_groups = (n_axes + kTaskAxes - 1) / kTaskAxes;
  const std::size_t n_ranges = std::clamp<std::size_t>((want + n_groups - 1) / n_groups, 1, std::max<std::size_t>(active, 1));
  if (narrow && n_ranges * n_groups < want) n_groups = std::min(n_axes, (want + n_ranges - 1) / n_ranges);
  LeafAxisCut cut;
  cut.n_groups = n_groups;
  std::uint64_t seen = 0;
  std::uint64_t taken = 0;
  std::uint32_t l0 = 0;
  for (std::size_t l = 0; l < n_leaf_ids; ++l) {
    seen += rows[l];
    // `seen > taken` keeps a range from closing without rows. Leaf rows 50, 30, 20, 0 in 2 ranges:
    // the first leaf reaches 100 * 1 / 2, giving [0, 1), and the rest becomes [1, 4).
    if (cut.ranges.size() + 1 < n_ranges && seen > taken && seen >= total * (cut.ranges.size() + 1) / n_ranges) {
      cut.ranges.emplace_back(l0, static_cast<std::uint32_t>(l + 1));
      l0 = static_cast<std::uint32_t>(l + 1);
      taken = seen;
    }
  }
  // The last range takes the leaves left, or the one before it does when no
  // rows are left.
  if (seen > taken || cut.ranges.empty()) {
    cut.ranges.emplace_back(l0, static_cast<std::uint32_t>(n_leaf_ids));
  } else {
    cut.ranges.back().second = static_cast<std::uint32_t>(n_leaf_ids);
  }
  return cut;
}

}  // namespace

Result<TaskPlan> plan_chunked_tasks(const RunIndex& ix, std::size_t n_leaf_ids, std::size_t n_axes,
                                    std::size_t n_bins, std::size_t alongside) {
  // Passes side by side share the pool's threads and the partial cells' bound.
  const std::size_t passes = std::max<std::size_t>(alongside, 1);
  // Rounded up, so a pass plans for at least one thread: 8 threads over 3 passes give 3 each, and
  // want is 6.
  const std::size_t threads = (parallel::current_num_threads() + passes - 1) / passes;
  const std::size_t want = kTasksPerThread * threads;
  const std::size_t max_part = kMaxPartCells / passes;
  // The chunk ranges each (leaf range, axis group) of a cut is split into to
  // fill its share of the pool, or 0 when their partial cells would pass
  // max_part.
  auto chunk_cuts = [&](const LeafAxisCut& cut) -> std::size_t {
    const std::size_t n_tasks = cut.ranges.size() * cut.n_groups;
    if (n_tasks >= want || ix.n_chunks <= 1) return 1;
    const std::size_t n_cuts = std::min(ix.n_chunks, (want + n_tasks - 1) / n_tasks);
    // Each (leaf range, axis group) keeps the chunks past its first range.
    std::size_t leaves = 0;
    for (const auto& [a, b] : cut.ranges) leaves += b - a;
    // An estimate made before the real edges are known, taking the first range as an even share:
    // 10 chunks in 3 cuts keep 10 - 3 = 7 chunks apart.
    const std::size_t part = leaves * n_axes * n_bins * (ix.n_chunks - ix.n_chunks / n_cuts);
    return part > max_part ? 0 : n_cuts;
  };
  // Groups of kTaskAxes cut by chunks first: a row's gradients are read once
  // per group, which costs a narrow group about as much as its axes do. Else
  // narrower groups, cut by chunks only where the partial cells stay small.
  LeafAxisCut cut = VOSTREL_TRY(cut_leaves_and_axes(ix, n_leaf_ids, n_axes, want, false));
  std::size_t n_cuts = chunk_cuts(cut);
  if (n_cuts == 0) {
    cut = VOSTREL_TRY(cut_leaves_and_axes(ix, n_leaf_ids, n_axes, want, true));
    // Narrow groups that still need too many partial cells are not cut by chunks at all.
    n_cuts = std::max<std::size_t>(chunk_cuts(cut), 1);
  }
  const std::size_t n_groups = cut.n_groups;
  TaskPlan plan;
  VOSTREL_CHECK(try_reserve(plan.tasks, cut.ranges.size() * n_groups * n_cuts, "histogram tasks"));
  std::vector<std::uint32_t> edges;
  VOSTREL_CHECK(try_reserve(edges, n_cuts + 1, "histogram tasks"));
  for (const auto& [a, b] : cut.ranges) {
    // Chunk ranges of near-equal rows of this leaf range.
    edges.assign(1, 0);
    std::uint64_t total = 0;
    if (n_cuts > 1)
      for (std::size_t c = 0; c < ix.n_chunks; ++c)
        total += ix.bounds[c * ix.stride + b] - ix.bounds[c * ix.stride + a];
    if (total > 0) {
      std::uint64_t seen = 0;
      for (std::size_t c = 0; c + 1 < ix.n_chunks && edges.size() < n_cuts; ++c) {
        seen += ix.bounds[c * ix.stride + b] - ix.bounds[c * ix.stride + a];
        // Closes a range once its share of rows is reached. Chunks of 30, 10 and 40 rows in 2
        // cuts: 30 * 2 is below 80, 40 * 2 is not, so the edges are 0, 2, 3. At most one edge is
        // added per chunk and none at the last, so no range is empty.
        if (seen * n_cuts >= total * edges.size()) edges.push_back(static_cast<std::uint32_t>(c + 1));
      }
    }
    edges.push_back(static_cast<std::uint32_t>(ix.n_chunks));
    std::size_t p = 0;
    for (std::size_t gi = 0; gi < n_groups; ++gi) {
      // Spreads the remainder over the later groups: 10 axes in 3 groups give 3, 3 and 4.
      const std::size_t n = (n_axes - p) / (n_groups - gi);
      for (std::size_t e = 0; e + 1 < edges.size(); ++e) {
        FoldTask t{a, b, static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(n), edges[e], edges[e + 1]};
        if (t.c0 > 0) {
          t.part = plan.part_cells;
          // Offsets are handed out in task order, each starting where the last one's cells end, so
          // no two tasks share partial cells.
          plan.part_cells += std::size_t{t.c1 - t.c0} * (b - a) * n * n_bins;
        }
        plan.tasks.push_back(t);
      }
      p += n;
    }
  }
  return plan;
}

Result<void> prepare_part_cells(std::size_t cells, bool weighted, PassBuffers& buf) {
  // A pass that stopped before its merge may have left sums anywhere, so the buffers are cleared
  // in full, not just up to `cells`.
  if (buf.part_dirty) {
    std::fill(buf.part_gh.begin(), buf.part_gh.end(), 0.0);
    std::fill(buf.part_w.begin(), buf.part_w.end(), 0.0);
    std::fill(buf.part_c.begin(), buf.part_c.end(), 0u);
    buf.part_dirty = false;
  }
  if (buf.part_c.size() < cells) {
    VOSTREL_CHECK(try_resize(buf.part_gh, 2 * cells, "histogram chunk cells", 0.0));
    // part_c grows last because its size is what the test above reads: if this resize fails, the
    // next call tries again.
    VOSTREL_CHECK(try_resize(buf.part_c, cells, "histogram chunk cells", 0u));
  }
  if (weighted && buf.part_w.size() < cells)
    VOSTREL_CHECK(try_resize(buf.part_w, cells, "histogram chunk cells", 0.0));
  buf.part_dirty = true;
  return {};
}

// Expects the order plan_chunked_tasks gives: a task with c0 == 0 opens a group, and those after
// it with later chunks join it. A closing entry in group_first_ lets group q end at group_first_[q
// + 1].
Result<TaskGroups> TaskGroups::make(std::span<const FoldTask> tasks) {
  TaskGroups g;
  VOSTREL_CHECK(try_resize(g.group_of_, tasks.size(), "histogram task groups"));
  VOSTREL_CHECK(try_reserve(g.group_first_, tasks.size() + 1, "histogram task groups"));
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i == 0 || tasks[i].c0 == 0) g.group_first_.push_back(static_cast<std::uint32_t>(i));
    g.group_of_[i] = static_cast<std::uint32_t>(g.group_first_.size() - 1);
  }
  g.group_first_.push_back(static_cast<std::uint32_t>(tasks.size()));
  const std::size_t n_groups = g.group_first_.size() - 1;
  g.left_.reset(new (std::nothrow) std::atomic<std::uint32_t>[n_groups]);
  g.closes_.reset(new (std::nothrow) std::atomic<std::uint32_t>[n_groups]);
  if (!g.left_ || !g.closes_) return fail(allocation_failed("histogram task groups"));
  for (std::size_t q = 0; q < n_groups; ++q) {
    g.left_[q].store(g.group_first_[q + 1] - g.group_first_[q], std::memory_order_relaxed);
    g.closes_[q].store(0, std::memory_order_relaxed);
  }
  return g;
}

// Every change of a count is a read-modify-write, so the piece that takes it
// to zero sees every piece's cells (engine/hist/README.md argues it).
bool TaskGroups::try_add(std::size_t task) {
  std::atomic<std::uint32_t>& left = left_[group_of_[task]];
  std::uint32_t n = left.load(std::memory_order_relaxed);
  do {
    if (n == 0) return false;
  } while (!left.compare_exchange_weak(n, n + 1, std::memory_order_relaxed, std::memory_order_relaxed));
  return true;
}

bool TaskGroups::finish(std::size_t task) {
  const std::size_t q = group_of_[task];
  // The release half publishes this piece's cells and the acquire half lets the last piece see
  // those of the others before it does the closing work.
  if (left_[q].fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  return closes_[q].fetch_add(1, std::memory_order_relaxed) == 0;
}

// A false answer is final, but a true one may be out of date by the time it is used; try_add
// decides whether a new piece may run.
bool TaskGroups::open(std::size_t task) const {
  return left_[group_of_[task]].load(std::memory_order_acquire) != 0;
}

// The relaxed loads bring no ordering of their own, so the answer covers the whole pass only after
// its tasks have been joined.
bool TaskGroups::closed_twice() const {
  for (std::size_t q = 0; q < size(); ++q)
    if (closes_[q].load(std::memory_order_relaxed) > 1) return true;
  return false;
}

}  // namespace vostrel::hist_fold
