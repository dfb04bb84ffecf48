#pragma once
// Per-level gradient histograms: for every leaf of a level, every admissible
// axis and every bin, the sums of gradients, hessians and weights and the row
// count. Long row lists are counted in fixed 8192-row chunks merged in chunk
// order, so the sums do not depend on the pool width.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace vostrel {

namespace hist_fold {
class ScanShare;
}

// The binned columns a histogram pass reads: one code column per axis and the
// bin count of each axis's grid. Borrowed for the call.
struct HistDesign {
  std::span<const std::span<const std::uint8_t>> columns;
  std::span<const std::uint16_t> n_bins;
  std::size_t n_rows = 0;  // rows of the design (length of a full column)
  // Every code of every column was found below its axis's bin count
  // (codes_below_bins), so the level passes need not check each code.
  bool codes_checked = false;
};

// The largest code of a column (0 when empty).
std::uint8_t largest_code(std::span<const std::uint8_t> col);

// Whether every code of every column lies below its axis's bin count: one
// pass over the design, which a fit makes once for all its trees.
bool codes_below_bins(const HistDesign& design);

inline constexpr std::size_t kHistChunkRows = 8192;
inline constexpr std::size_t kHistChunkedFrom = 32768;
// A tree's row passes (the scans that group rows by leaf, the smaller
// children's rows, the partition) take about a millisecond at 1M rows, so
// their chunk ranges are handed out down to single chunks.
inline constexpr std::size_t kRowPassMinChunks = 1;

// Cell (leaf, axis position, bin) at (leaf * n_axes + pos) * n_bins + bin.
struct LevelHistogram {
  std::vector<double> g;
  std::vector<double> h;
  std::vector<double> wsum;
  std::vector<std::uint32_t> count;
  std::uint64_t n_leaves = 0;
  std::uint64_t n_axes = 0;
  std::uint64_t n_bins = 0;
  friend bool operator==(const LevelHistogram&, const LevelHistogram&) = default;
};

// Inputs shared by every histogram build of one level.
struct HistRows {
  std::span<const float> g;
  std::span<const float> h;
  std::span<const float> weights;
  std::span<const std::uint32_t> rows;
  std::span<const std::uint8_t> leaf_of_row;
  std::uint64_t n_leaves = 1;
  bool wsum_from_counts = true;
};

Result<LevelHistogram> alloc_histograms(std::uint64_t n_leaves, std::uint64_t n_axes, std::uint64_t n_bins);

// Every cell (leaf, axis position, bin) sums its rows chunk by chunk: each
// chunk of the row list from zero in list order, the chunk sums added in chunk
// order. Lists below kHistChunkedFrom rows are one chunk. With `share`, the
// grouping of the rows by leaf is taken from (or kept for) another pass over
// the same rows and leaves.
Result<LevelHistogram> assemble_histograms(const HistDesign& design, const HistRows& in,
                                           std::span<const std::uint32_t> axes,
                                           hist_fold::ScanShare* share = nullptr);

// As assemble_histograms, every g and h cell summed in the same order (so the
// same bits), the counts and weight sums left zero: for a split search that
// reads neither. The same faults fail it with the same texts.
Result<LevelHistogram> assemble_gh_histograms(const HistDesign& design, const HistRows& in,
                                              std::span<const std::uint32_t> axes,
                                              hist_fold::ScanShare* share = nullptr);

// The root histograms of several gradient sets over one row list (the trees
// of one round grown on the same rows): one record per set, each cell summed
// exactly as assemble_histograms sums it with one leaf, the codes, counts and
// weight sums read once for all sets.
Result<std::vector<LevelHistogram>> assemble_root_histograms(const HistDesign& design,
                                                             std::span<const std::span<const float>> g,
                                                             std::span<const std::span<const float>> h,
                                                             std::span<const float> weights,
                                                             std::span<const std::uint32_t> rows,
                                                             std::span<const std::uint32_t> axes,
                                                             bool wsum_from_counts);

// Tests: the fewest rows a split of a running task hands over (0: the
// default); a pause of the first splitter of each pass, held until the task it
// read has ended (BeforeCount: and, in a chunk cut, its group's last piece
// has finished), between its read and its count of the new piece, or between
// that count and its swap; or (OwnerStep) of the owner of the first leaf
// split of each pass, held 20 ms before the step the new piece waits for;
// and what the splits did so far in the process.
enum class HistSplitPause { None = 0, BeforeCount = 1, BeforeSwap = 2, OwnerStep = 3 };
struct HistSplitCounts {
  std::size_t leaf = 0;     // splits of a task's leaves
  std::size_t chunk = 0;    // splits of a chunk range
  std::size_t failed = 0;   // swaps that found the task moved on
  std::size_t refused = 0;  // counts refused by a group whose pieces had all finished
  std::size_t paused = 0;
  // Leaf splits that waited out a held owner's step, and the most CPU time
  // (nanoseconds, the thread's own clock) one of them took meanwhile.
  std::size_t held_waits = 0;
  std::uint64_t most_held_wait_cpu_ns = 0;
};
void hist_split_rows_for_testing(std::size_t rows);
void hist_split_pause_for_testing(HistSplitPause at);
HistSplitCounts hist_split_counts_for_testing();

// Largest grid bin count among the axes; "axis has no grid" for an unknown id.
Result<std::uint64_t> level_bin_count(const HistDesign& design, std::span<const std::uint32_t> axes);

}  // namespace vostrel
