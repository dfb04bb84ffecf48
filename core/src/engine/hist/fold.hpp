#pragma once
// The task structure shared by the full and the quantized histogram passes: a
// scan that groups each chunk of the row list by leaf, and the cut of a level
// into (leaf range, axis group) tasks. A task owns whole bin rows and walks
// the chunks in order, so every cell sums its chunks in chunk order whatever
// the cut or the pool width.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "engine/hist/histogram.hpp"
#include "error/error.hpp"

namespace vostrel::hist_fold {

// Leaf ids are bytes, so at most this many leaves hold rows.
inline constexpr std::size_t kLeafIds = 256;

// A task counts up to this many axes at once.
inline constexpr std::size_t kTaskAxes = 4;

// Calls f with a task's axis count as a constant: 1, 2, 3 or kTaskAxes.
template <class F>
bool with_axes(std::size_t n, F&& f) {
  switch (n) {
    case 1:
      return f(std::integral_constant<std::size_t, 1>{});
    case 2:
      return f(std::integral_constant<std::size_t, 2>{});
    case 3:
      return f(std::integral_constant<std::size_t, 3>{});
    default:
      return f(std::integral_constant<std::size_t, kTaskAxes>{});
  }
}

// Fixed 8192-row chunks of the row list from kHistChunkedFrom rows on, else
// the whole list as one run.
inline std::size_t chunk_rows_for(std::size_t n_rows) {
  return n_rows < kHistChunkedFrom ? (n_rows == 0 ? 1 : n_rows) : kHistChunkRows;
}

// The rows of leaf l in chunk c sit at list[bounds[c * stride + l] ..
// bounds[c * stride + l + 1]), in the order of the row list.
struct RunIndex {
  std::span<const std::uint32_t> bounds;
  std::size_t stride = 0;
  std::size_t n_chunks = 0;
};

// One task: leaves [l0, l1), axis positions [p0, p0 + n) and chunks [c0, c1).
// A task that starts at chunk 0 adds its chunks into the level record; one
// that starts later keeps each chunk's sums apart (from offset `part` of the
// pass's partial cells, chunk by chunk, then leaf by leaf, then axis by axis,
// each a bin row of the level's bin count), to be added in chunk order once
// every task is done.
struct FoldTask {
  std::uint32_t l0 = 0;
  std::uint32_t l1 = 0;
  std::uint32_t p0 = 0;
  std::uint32_t n = 0;
  std::uint32_t c0 = 0;
  std::uint32_t c1 = 0;
  std::size_t part = 0;
};

// The tasks of a pass and the partial cells their later chunk ranges need.
struct TaskPlan {
  std::vector<FoldTask> tasks;
  std::size_t part_cells = 0;
};

// Per-pass buffers, reused across passes (they only grow) so that levels do
// not fault in fresh pages. Owned by the growth's fit (its GrowScratch), not
// by the process or a thread: a caller waiting on the pool runs other tasks,
// possibly another tree's histogram pass, and nothing sized by rows may
// outlive the fit. The partial cells are zero between passes (the ordered
// merge clears what it adds); `part_dirty` marks a pass that stopped before
// its merge.
struct PassBuffers {
  std::vector<std::uint32_t> grouped;
  std::vector<std::uint32_t> bounds;
  std::vector<double> part_gh;  // g and h side by side (integer bits in a quantized pass)
  std::vector<double> part_w;
  std::vector<std::uint32_t> part_c;
  bool part_dirty = false;
};

// The buffers a pass works in: `reuse` when given, else its own, made on
// first use and freed with the slot.
class PassBufferSlot {
 public:
  explicit PassBufferSlot(PassBuffers* reuse = nullptr) : reuse_(reuse) {}
  Result<PassBuffers*> get();

 private:
  PassBuffers* reuse_ = nullptr;
  std::unique_ptr<PassBuffers> own_;
};

// What the scan found: the run index, the largest row and the largest leaf id
// (of rows inside the leaf map).
struct RowScan {
  RunIndex ix;
  std::uint32_t max_row = 0;
  std::uint8_t max_leaf = 0;
};

// What the scan of one chunk found (as RowScan).
struct ChunkScan {
  std::uint32_t max_row = 0;
  std::uint8_t max_leaf = 0;
};

// The pieces of scan_rows, for passes that scan each chunk as part of other
// work over it: buffers sized for the list, one chunk's scan (list positions
// [lo, hi), `rows` pointing at position lo), and the run index of them all.
Result<void> prepare_scan(std::size_t n_rows, std::size_t chunk_rows, std::size_t n_ids, PassBuffers& buf);
Result<ChunkScan> scan_chunk(const std::uint32_t* rows, std::size_t lo, std::size_t hi, std::size_t chunk_rows,
                             std::span<const std::uint8_t> leaf_of_row, std::size_t n_ids, PassBuffers& buf);
RowScan finish_scan(std::size_t n_rows, std::size_t chunk_rows, std::size_t n_ids, const PassBuffers& buf,
                    std::span<const ChunkScan> scans);

// One parallel pass over the row list: with several leaves (n_ids > 0 leaf ids
// counted), each chunk's rows grouped by leaf into buf.grouped (a stable
// counting sort, so every leaf keeps the order of the row list); with one,
// the chunks themselves. A chunk with a row past the leaf map or a leaf id of
// n_ids or more is left ungrouped: the caller fails such a pass.
Result<RowScan> scan_rows(std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_of_row,
                          std::size_t chunk_rows, std::size_t n_ids, PassBuffers& buf);

// A pass's scan kept for the next pass over the same rows, leaves and chunks:
// a level's two candidate sets count the same rows, so the second reuses the
// first's grouping. Lives while the leaf map stays unchanged (one level).
class ScanShare {
 public:
  // reuse: the buffers the scans live in, as PassBufferSlot. alongside: the
  // passes that run at once with each of the level's passes (its own
  // included), which plan their tasks for a share of the pool.
  explicit ScanShare(PassBuffers* reuse = nullptr, std::size_t alongside = 1)
      : slot_(reuse), alongside_(alongside) {}

  std::size_t alongside() const { return alongside_; }

  // The scan of rows over leaf_map: the kept one when it matches, else a
  // fresh one, kept for the next pass. `buf` is where it lives.
  Result<RowScan> scan(std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                       std::size_t chunk_rows, std::size_t n_ids, PassBuffers*& buf);

  // For a pass that scans the rows itself: the buffers to scan into (the
  // kept scan is dropped), then keep() with what it found.
  Result<PassBuffers*> buffers();
  void keep(std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map, std::size_t chunk_rows,
            std::size_t n_ids, const RowScan& scan);

 private:
  PassBufferSlot slot_;
  std::size_t alongside_ = 1;
  RowScan kept_;
  bool has_ = false;
  std::span<const std::uint32_t> rows_;
  std::span<const std::uint8_t> map_;
  std::size_t chunk_rows_ = 0;
  std::size_t n_ids_ = 0;
};

// The row list a task reads through: the list itself with one leaf, else the
// grouped copy.
inline const std::uint32_t* task_list(std::span<const std::uint32_t> rows, std::size_t n_ids,
                                      const PassBuffers& buf) {
  return n_ids == 0 ? rows.data() : buf.grouped.data();
}

// The tasks of a pass: axis positions cut into near-equal groups of at most
// kTaskAxes, and the leaves into ranges of near-equal row totals, about
// kTasksPerThread per pool thread; when the leaves and axes still leave pool
// threads idle (one or two leaves holding rows, few axes), each (leaf range,
// axis group) is cut further into ranges of chunks of near-equal rows, as
// long as their partial cells (rows of n_bins cells) stay small. With
// `alongside` passes running at once, each plans for its share of the pool's
// threads and of the partial cells' bound, so neither the tasks nor the
// cells grow with the number of trees growing side by side. The cut may
// follow the pool width because it never changes a bit.
Result<TaskPlan> plan_chunked_tasks(const RunIndex& ix, std::size_t n_leaf_ids, std::size_t n_axes,
                                    std::size_t n_bins, std::size_t alongside);

// Readies `cells` zeroed partial cells (and their weight sums when weighted)
// for a pass and marks them in use; the pass clears what it adds and unmarks
// them when it ends whole. The cells hold two 8-byte lanes each: float64 sums
// for the full passes, the bits of 64-bit integer sums for the quantized ones
// (zero bits are +0.0 for both).
Result<void> prepare_part_cells(std::size_t cells, bool weighted, PassBuffers& buf);

// The tasks of a plan by (leaf range, axis group): a group's tasks follow each
// other, the one from chunk 0 first, and no other task touches its bin rows.
// The last of its pieces to finish does the group's closing work (the ordered
// add of the later ranges' partial cells, the cells' final form), so a pass is
// one join. A group closes once: its count of pieces left only grows while it
// is above zero, so once it reaches zero it stays there (engine/hist/README.md
// argues the split protocol over every interleaving).
class TaskGroups {
 public:
  static Result<TaskGroups> make(std::span<const FoldTask> tasks);
  // Called once by each piece of a group when it is done: true for the last,
  // which closes the group.
  bool finish(std::size_t task);
  // One more piece of the group of `task` (a split of a running task),
  // counted before the piece can run; false once the group's last piece has
  // finished, when the piece must not run.
  bool try_add(std::size_t task);
  // Whether the group of `task` still has pieces left.
  bool open(std::size_t task) const;
  // Whether some group was closed more than once: a broken protocol, which
  // the pass reports instead of returning sums added twice.
  bool closed_twice() const;
  std::size_t size() const { return group_first_.size() - 1; }
  // The tasks [first, last) of the group of `task`.
  std::pair<std::size_t, std::size_t> group(std::size_t task) const {
    const std::size_t q = group_of_[task];
    return {group_first_[q], group_first_[q + 1]};
  }

 private:
  std::vector<std::uint32_t> group_of_;
  std::vector<std::uint32_t> group_first_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> left_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> closes_;
};

}  // namespace vostrel::hist_fold
