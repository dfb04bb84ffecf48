#pragma once
// The task structure shared by the full and the quantized histogram passes: a
// scan that groups each chunk of the row list by leaf, and the cut of a level
// into (leaf range, axis group) tasks. A task owns whole bin rows and walks
// the chunks in order, so every cell sums its chunks in chunk order whatever
// the cut or the pool width.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/hist/histogram.hpp"
#include "error/error.hpp"

namespace vostrel::hist_fold {

// Leaf ids are bytes, so at most this many leaves hold rows.
inline constexpr std::size_t kLeafIds = 256;

// A task counts up to this many axes at once.
inline constexpr std::size_t kTaskAxes = 4;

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

// One task: leaves [l0, l1) and axis positions [p0, p0 + n).
struct FoldTask {
  std::uint32_t l0 = 0;
  std::uint32_t l1 = 0;
  std::uint32_t p0 = 0;
  std::uint32_t n = 0;
  bool bad = false;  // some code at or above its bound
};

// Per-pass buffers, reused across passes (they only grow) so that levels do
// not fault in fresh pages. Leased, not thread-local: a caller waiting on the
// pool runs other tasks, possibly another tree's histogram pass.
struct PassBuffers {
  std::vector<std::uint32_t> grouped;
  std::vector<std::uint32_t> bounds;
};

class PassBufferLease {
 public:
  PassBufferLease();
  ~PassBufferLease();
  PassBufferLease(const PassBufferLease&) = delete;
  PassBufferLease& operator=(const PassBufferLease&) = delete;
  Result<PassBuffers*> get();

 private:
  std::unique_ptr<PassBuffers> buf_;
};

// What the scan found: the run index, the largest row and the largest leaf id
// (of rows inside the leaf map).
struct RowScan {
  RunIndex ix;
  std::uint32_t max_row = 0;
  std::uint8_t max_leaf = 0;
};

// One parallel pass over the row list: with several leaves (n_ids > 0 leaf ids
// counted), each chunk's rows grouped by leaf into buf.grouped (a stable
// counting sort, so every leaf keeps the order of the row list); with one,
// the chunks themselves. A chunk with a row past the leaf map or a leaf id of
// n_ids or more is left ungrouped: the caller fails such a pass.
Result<RowScan> scan_rows(std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_of_row,
                          std::size_t chunk_rows, std::size_t n_ids, PassBuffers& buf);

// The row list a task reads through: the list itself with one leaf, else the
// grouped copy.
inline const std::uint32_t* task_list(std::span<const std::uint32_t> rows, std::size_t n_ids,
                                      const PassBuffers& buf) {
  return n_ids == 0 ? rows.data() : buf.grouped.data();
}

// The tasks of a pass: axis positions cut into near-equal groups of at most
// kTaskAxes, and the leaves into ranges of near-equal row totals, about
// kTasksPerThread per pool thread. The cut may follow the pool width because
// it never changes a bit.
Result<std::vector<FoldTask>> plan_tasks(const RunIndex& ix, std::size_t n_leaf_ids, std::size_t n_axes);

}  // namespace vostrel::hist_fold
