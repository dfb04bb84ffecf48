#include "engine/hist/histogram.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/hist/cells.hpp"
#include "engine/hist/fold.hpp"
#include "engine/hist/live.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

using hist_fold::FoldTask;
using hist_fold::kLeafIds;
using hist_fold::kTaskAxes;
using hist_fold::RunIndex;
using hist_fold::with_axes;
using hist_cells::add_clear;
using hist_cells::add_clear_pairs;

bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  return __builtin_mul_overflow(a, b, out);
}

// A bin row holds 256 codes and one sink cell for codes at or above the
// axis's bin count, so the row loop has no branch; the sink is checked after
// every run.
constexpr std::size_t kSink = 256;
constexpr std::size_t kCellRow = 264;

// Runs shorter than this fraction of a bin row are merged cell by cell from
// their own codes instead of over the whole bin row.
constexpr std::size_t kSparseRunDiv = 4;

// Zeroed bin rows of one task and one leaf, per axis: the g and h sums of a
// bin side by side (one two-lane add per row), the weight sums and counts.
struct TaskScratch {
  alignas(64) double gh[kTaskAxes][kCellRow][2];
  alignas(64) double w[kTaskAxes][kCellRow];
  alignas(64) std::uint32_t c[kTaskAxes][kCellRow];
};

// One scratch of each kind per thread, made on first use and kept.
template <class Scratch>
Result<ScratchLease<Scratch>> thread_scratch() {
  return vostrel::thread_scratch<Scratch>("histogram bin rows", [] {});
}

Result<ScratchLease<TaskScratch>> task_scratch() { return thread_scratch<TaskScratch>(); }

// What a task reads: rows through `list` (the row list, or its chunks grouped
// by leaf) into the gradients and the code columns of its axes.
struct RowSource {
  const std::uint32_t* list = nullptr;
  const float* g = nullptr;
  const float* h = nullptr;
  const float* w = nullptr;
  std::array<const std::uint8_t*, kTaskAxes> codes{};
  std::array<std::uint32_t, kTaskAxes> nb{};
};

// The level record's bin rows of one leaf for a task's axes.
struct LeafCells {
  std::array<double*, kTaskAxes> g{};
  std::array<double*, kTaskAxes> h{};
  std::array<double*, kTaskAxes> w{};
  std::array<std::uint32_t*, kTaskAxes> c{};
};

// What a full-precision pass sums beside g and h: the counts (the weight sums
// then the counts themselves), the counts and the weights, or nothing (a
// split search that reads neither).
enum class Extra { Counts, Weights, None };

// Counts one run of rows into the scratch bin rows, each from zero in the
// order of the run. Codes at or above an axis's bin count go to the sink
// cell; without counts, the answer says whether one did. `Checked`: the
// design's codes are known to lie below their bin counts.
template <Extra E, std::size_t N, bool Checked>
bool count_run(const RowSource& src, std::size_t lo, std::size_t hi, TaskScratch& s) {
  const std::uint32_t* __restrict list = src.list;
  const float* __restrict g = src.g;
  const float* __restrict h = src.h;
  const float* __restrict w = src.w;
  std::array<const std::uint8_t*, N> codes;
  std::array<std::uint32_t, N> nb;
  for (std::size_t k = 0; k < N; ++k) {
    codes[k] = src.codes[k];
    nb[k] = src.nb[k];
  }
  std::uint32_t past = 0;
  for (std::size_t i = lo; i < hi; ++i) {
    const std::size_t r = list[i];
#if defined(__SSE2__)
    // Both lanes add exactly as the scalar sums would (float to double is exact).
    const __m128d ghr = _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(g + r), _mm_load_ss(h + r)));
#else
    const double gr = g[r];
    const double hr = h[r];
#endif
    double wr = 0.0;
    if constexpr (E == Extra::Weights) wr = w[r];
#pragma GCC unroll 4
    for (std::size_t k = 0; k < N; ++k) {
      const std::uint32_t code = codes[k][r];
      const std::size_t b = Checked || code < nb[k] ? code : kSink;
      double* cell = s.gh[k][b];
#if defined(__SSE2__)
      _mm_store_pd(cell, _mm_add_pd(_mm_load_pd(cell), ghr));
#else
      cell[0] += gr;
      cell[1] += hr;
#endif
      if constexpr (E == Extra::None) {
        if constexpr (!Checked) past |= static_cast<std::uint32_t>(code >= nb[k]);
      } else {
        s.c[k][b] += 1;
      }
      if constexpr (E == Extra::Weights) s.w[k][b] += wr;
    }
  }
  return past != 0;
}

// Clears the sink cells of a run's axes; true when a code went there.
template <Extra E, std::size_t N>
bool clear_sinks(TaskScratch& s) {
  bool bad = false;
  for (std::size_t k = 0; k < N; ++k) {
    if constexpr (E != Extra::None) {
      if (s.c[k][kSink] == 0) continue;
      bad = true;
      s.c[k][kSink] = 0;
      s.w[k][kSink] = 0.0;
    }
    s.gh[k][kSink][0] = 0.0;
    s.gh[k][kSink][1] = 0.0;
  }
  return bad;
}

// Adds a run's cells into the leaf's bin rows (so the run's chunk sum follows
// the sums of the chunks before it) and clears the scratch. A run's sum starts
// at +0.0 and so is never -0.0, and adding +0.0 leaves any other value alone:
// adding an untouched cell changes nothing, so short runs merge only the
// cells of their own codes (a cleared cell is skipped when a code repeats,
// or without counts added again as +0.0).
template <Extra E, std::size_t N>
bool merge_run(const RowSource& src, std::size_t lo, std::size_t hi, const LeafCells& t, TaskScratch& s) {
  for (std::size_t k = 0; k < N; ++k) {
    const std::size_t nb = src.nb[k];
    if ((hi - lo) * kSparseRunDiv < nb) {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint32_t b = src.codes[k][src.list[i]];
        if (b >= nb) continue;
        if constexpr (E != Extra::None) {
          if (s.c[k][b] == 0) continue;
          t.c[k][b] += s.c[k][b];
          s.c[k][b] = 0;
        }
        t.g[k][b] += s.gh[k][b][0];
        t.h[k][b] += s.gh[k][b][1];
        s.gh[k][b][0] = 0.0;
        s.gh[k][b][1] = 0.0;
        if constexpr (E == Extra::Weights) {
          t.w[k][b] += s.w[k][b];
          s.w[k][b] = 0.0;
        }
      }
    } else {
      add_clear_pairs(t.g[k], t.h[k], s.gh[k], nb);
      if constexpr (E != Extra::None) add_clear(t.c[k], s.c[k], nb);
      if constexpr (E == Extra::Weights) add_clear(t.w[k], s.w[k], nb);
    }
  }
  return clear_sinks<E, N>(s);
}

// The pass's partial cells: g and h side by side, weight sums, counts.
struct PartCells {
  double* gh = nullptr;
  double* w = nullptr;
  std::uint32_t* c = nullptr;
  std::size_t row = 0;  // cells per bin row: the level's bin count rounded up to 4
};

// As merge_run, into the partial bin rows of one chunk and leaf (from cell
// at0, one row of nb cells per axis), which hold +0.0 and 0 before.
template <Extra E, std::size_t N>
bool stash_run(const RowSource& src, std::size_t lo, std::size_t hi, const PartCells& part, std::size_t at0,
               std::size_t nb_row, TaskScratch& s) {
  for (std::size_t k = 0; k < N; ++k) {
    const std::size_t nb = src.nb[k];
    const std::size_t at = at0 + k * nb_row;
    double(*gh)[2] = reinterpret_cast<double(*)[2]>(part.gh + 2 * at);
    std::uint32_t* c = part.c + at;
    if ((hi - lo) * kSparseRunDiv < nb) {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint32_t b = src.codes[k][src.list[i]];
        if (b >= nb) continue;
        if constexpr (E != Extra::None) {
          if (s.c[k][b] == 0) continue;
          c[b] = s.c[k][b];
          s.c[k][b] = 0;
        }
        // Added, not stored: without counts a repeated code comes back as +0.0.
        gh[b][0] += s.gh[k][b][0];
        gh[b][1] += s.gh[k][b][1];
        s.gh[k][b][0] = 0.0;
        s.gh[k][b][1] = 0.0;
        if constexpr (E == Extra::Weights) {
          part.w[at + b] = s.w[k][b];
          s.w[k][b] = 0.0;
        }
      }
    } else {
      std::copy(&s.gh[k][0][0], &s.gh[k][0][0] + 2 * nb, &gh[0][0]);
      std::fill(&s.gh[k][0][0], &s.gh[k][0][0] + 2 * nb, 0.0);
      if constexpr (E != Extra::None) {
        std::copy(s.c[k], s.c[k] + nb, c);
        std::fill(s.c[k], s.c[k] + nb, 0u);
      }
      if constexpr (E == Extra::Weights) {
        std::copy(s.w[k], s.w[k] + nb, part.w + at);
        std::fill(s.w[k], s.w[k] + nb, 0.0);
      }
    }
  }
  return clear_sinks<E, N>(s);
}

// One chunk of a task that adds into the level record: each run of its
// leaves [l0, l1) counted from zero and added to the leaf's cells.
template <Extra E, std::size_t N, bool Checked>
bool fold_chunk(const RowSource& src, const RunIndex& ix, std::size_t c, std::size_t l0, std::size_t l1,
                std::size_t p0, LevelHistogram& out, TaskScratch& s) {
  bool bad = false;
  const std::uint32_t* b = ix.bounds.data() + c * ix.stride;
  for (std::size_t l = l0; l < l1; ++l) {
    const std::size_t lo = b[l];
    const std::size_t hi = b[l + 1];
    if (lo == hi) continue;
    LeafCells t;
    for (std::size_t k = 0; k < N; ++k) {
      const std::size_t at = (l * out.n_axes + p0 + k) * out.n_bins;
      t.g[k] = out.g.data() + at;
      t.h[k] = out.h.data() + at;
      t.w[k] = out.wsum.data() + at;
      t.c[k] = out.count.data() + at;
    }
    const bool past = count_run<E, N, Checked>(src, lo, hi, s);
    bad = merge_run<E, N>(src, lo, hi, t, s) || past || bad;
  }
  return bad;
}

// One chunk c of a task that starts past chunk 0: each run of its leaves
// counted from zero into the chunk's own partial cells, laid out from the
// task's first chunk.
template <Extra E, std::size_t N, bool Checked>
bool stash_chunk(const RowSource& src, const RunIndex& ix, const FoldTask& task, std::size_t c,
                 const PartCells& part, TaskScratch& s) {
  bool bad = false;
  const std::size_t nl = task.l1 - task.l0;
  const std::uint32_t* b = ix.bounds.data() + c * ix.stride;
  for (std::size_t l = task.l0; l < task.l1; ++l) {
    const std::size_t lo = b[l];
    const std::size_t hi = b[l + 1];
    if (lo == hi) continue;
    const std::size_t at0 = task.part + (((c - task.c0) * nl + (l - task.l0)) * task.n) * part.row;
    const bool past = count_run<E, N, Checked>(src, lo, hi, s);
    bad = stash_run<E, N>(src, lo, hi, part, at0, part.row, s) || past || bad;
  }
  return bad;
}

// Blocks of bins each bin row of a chunk cut is merged in.
constexpr std::size_t kMergeBlocks = 4;

// Adds the partial cells of the tasks [t0, t1) of one (leaf range, axis
// group), which follow each other in chunk order, into the level record's
// bins [b0, b1) of leaf l and axis position p, chunk by chunk, and clears them.
template <Extra E>
void merge_parts(std::span<const FoldTask> group, const RunIndex& ix, std::size_t l, std::size_t p,
                 std::size_t b0, std::size_t b1, LevelHistogram& out, const PartCells& part) {
  const std::size_t nb = b1 - b0;
  const std::size_t at = (l * out.n_axes + p) * out.n_bins + b0;
  double* g = out.g.data() + at;
  double* h = out.h.data() + at;
  double* w = out.wsum.data() + at;
  std::uint32_t* cnt = out.count.data() + at;
  for (const FoldTask& t : group) {
    const std::size_t nl = t.l1 - t.l0;
    for (std::size_t c = t.c0; c < t.c1; ++c) {
      const std::uint32_t* b = ix.bounds.data() + c * ix.stride;
      if (b[l] == b[l + 1]) continue;  // nothing stashed: the cells are +0.0
      const std::size_t src = t.part + (((c - t.c0) * nl + (l - t.l0)) * t.n + (p - t.p0)) * part.row + b0;
      add_clear_pairs(g, h, reinterpret_cast<double(*)[2]>(part.gh + 2 * src), nb);
      if constexpr (E != Extra::None) add_clear(cnt, part.c + src, nb);
      if constexpr (E == Extra::Weights) add_clear(w, part.w + src, nb);
    }
  }
}

// The full-precision kernels of a live pass (engine/hist/live.hpp), one type
// per set of sums.
template <Extra E>
struct FullKernels {
  using Scratch = TaskScratch;
  static constexpr std::uint32_t kStep = 1;

  const RowSource& base;
  std::span<const std::uint8_t* const> cols;
  std::span<const std::uint32_t> nb;
  const RunIndex& ix;
  std::span<const FoldTask> plan;
  const hist_fold::TaskGroups& groups;
  LevelHistogram& out;
  const PartCells& part;
  bool checked = false;

  Result<ScratchLease<Scratch>> scratch() const { return task_scratch(); }

  RowSource source(const FoldTask& t) const {
    RowSource src = base;
    for (std::size_t k = 0; k < t.n; ++k) {
      src.codes[k] = cols[t.p0 + k];
      src.nb[k] = nb[t.p0 + k];
    }
    return src;
  }

  bool head(const FoldTask& t, Scratch& s) const noexcept { return leaves(t, t.c0, t.c1, t.l0, t.l1, s); }

  // Calls f with the task's axis count and whether the codes are checked,
  // both as constants.
  template <class F>
  bool with_kernel(const FoldTask& t, F&& f) const {
    return with_axes(t.n, [&](auto n) {
      return checked ? f(n, std::true_type{}) : f(n, std::false_type{});
    });
  }

  bool leaves(const FoldTask& t, std::uint32_t c0, std::uint32_t c1, std::uint32_t l0, std::uint32_t l1,
              Scratch& s) const noexcept {
    const RowSource src = source(t);
    return with_kernel(t, [&](auto n, auto ok) {
      bool bad = false;
      for (std::size_t c = c0; c < c1; ++c) bad = fold_chunk<E, n(), ok()>(src, ix, c, l0, l1, t.p0, out, s) || bad;
      return bad;
    });
  }

  bool stash(const FoldTask& t, std::uint32_t c0, std::uint32_t c1, std::uint32_t, Scratch& s) const noexcept {
    const RowSource src = source(t);
    return with_kernel(t, [&](auto n, auto ok) {
      bool bad = false;
      for (std::size_t c = c0; c < c1; ++c) bad = stash_chunk<E, n(), ok()>(src, ix, t, c, part, s) || bad;
      return bad;
    });
  }

  // A count's weight sum is the count itself when the weights are all one.
  void close_leaves(const FoldTask& t, std::size_t l0, std::size_t l1) const noexcept {
    if constexpr (E == Extra::Counts) {
      const std::size_t width = t.n * out.n_bins;
      for (std::size_t l = l0; l < l1; ++l) {
        const std::size_t at = (l * out.n_axes + t.p0) * out.n_bins;
        for (std::size_t i = at; i < at + width; ++i) out.wsum[i] = static_cast<double>(out.count[i]);
      }
    }
  }

  // Every cell adds its chunks on its own, so the group's bin rows are merged
  // in blocks of bins on the pool: the other groups may be done.
  void close_group(std::size_t i) const {
    const auto [t0, t1] = groups.group(i);
    const FoldTask& head = plan[t0];
    if (t1 > t0 + 1) {
      const std::span<const FoldTask> later(plan.data() + t0 + 1, t1 - t0 - 1);
      const std::size_t n_bin_rows = std::size_t{head.l1 - head.l0} * head.n;
      parallel::for_each_index(n_bin_rows * kMergeBlocks, [&](std::size_t j) {
        const std::size_t l = head.l0 + j / kMergeBlocks / head.n;
        const std::size_t p = head.p0 + j / kMergeBlocks % head.n;
        // Block edges on multiples of four keep the partial cells' aligned loads.
        const std::size_t q = j % kMergeBlocks;
        const std::size_t b0 = (out.n_bins * q / kMergeBlocks) & ~std::size_t{3};
        const std::size_t b1 =
            q + 1 == kMergeBlocks ? out.n_bins : (out.n_bins * (q + 1) / kMergeBlocks) & ~std::size_t{3};
        merge_parts<E>(later, ix, l, p, b0, b1, out, part);
      });
    }
    close_leaves(head, head.l0, head.l1);
  }
};

// Checks every row of the list in order, naming the first fault; called only
// when the scan found one, so the counting kernels index without checks.
Result<void> check_rows(const HistRows& in, std::span<const std::size_t> col_len, bool single_leaf, bool weighted) {
  for (std::uint32_t r : in.rows) {
    if (r >= in.leaf_of_row.size()) return fail(internal_error("row out of leaf map"));
    if (!single_leaf && in.leaf_of_row[r] >= in.n_leaves) return fail(internal_error("leaf id out of histogram range"));
    if (r >= in.g.size()) return fail(internal_error("gh.g"));
    if (r >= in.h.size()) return fail(internal_error("gh.h"));
    if (weighted && r >= in.weights.size()) return fail(internal_error("weight"));
    for (std::size_t n : col_len)
      if (r >= n) return fail(internal_error("row out of column"));
  }
  return {};
}

// Root passes over several gradient sets count up to this many sets and axes
// at once: a row's gradient pairs are loaded once for its axes, its code and
// count once for its sets. A task's bin rows (axes x sets) stay near the L1
// cache: wider tasks load less but wait on their bin rows.
constexpr std::size_t kRootSets = 3;
constexpr std::size_t kRootAxes = 3;
// Each root task is a whole pass over the rows, so the pass waits for the
// last of them: smaller tasks, three a thread, keep that last round short.
constexpr std::size_t kRootTasksPerThread = 3;

struct RootScratch {
  alignas(64) double gh[kRootAxes][kRootSets][kCellRow][2];
  alignas(64) double w[kRootAxes][kCellRow];
  alignas(64) std::uint32_t c[kRootAxes][kCellRow];
};

Result<ScratchLease<RootScratch>> root_scratch() { return thread_scratch<RootScratch>(); }

// One root task: axis positions [p0, p0 + na), gradient sets [s0, s0 + ns);
// the tasks of the first sets also count the rows and their weights.
struct RootTask {
  std::uint32_t p0 = 0;
  std::uint32_t na = 0;
  std::uint32_t s0 = 0;
  std::uint32_t ns = 0;
  bool bad = false;
};

struct RootSource {
  const std::uint32_t* list = nullptr;
  std::array<const float*, kRootSets> g{};
  std::array<const float*, kRootSets> h{};
  const float* w = nullptr;
  std::array<const std::uint8_t*, kRootAxes> codes{};
  std::array<std::uint32_t, kRootAxes> nb{};
};

// Every chunk's run is counted from zero in list order and added into each
// set's record in chunk order, as fold_chunk does for one leaf.
template <bool Counts, bool Weighted, std::size_t NA, std::size_t NS>
bool fold_root(const RootSource& src, std::size_t n_rows, std::size_t chunk_rows, std::span<LevelHistogram> out,
               const RootTask& task, RootScratch& s) {
  const std::uint32_t* __restrict list = src.list;
  const std::size_t n_bins = out[0].n_bins;
  bool bad = false;
  for (std::size_t lo = 0; lo < n_rows; lo += chunk_rows) {
    const std::size_t hi = std::min(n_rows, lo + chunk_rows);
    for (std::size_t i = lo; i < hi; ++i) {
      const std::size_t r = list[i];
#if defined(__SSE2__)
      __m128d ghr[NS];
      for (std::size_t k = 0; k < NS; ++k)
        ghr[k] = _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(src.g[k] + r), _mm_load_ss(src.h[k] + r)));
#else
      double gr[NS], hr[NS];
      for (std::size_t k = 0; k < NS; ++k) {
        gr[k] = src.g[k][r];
        hr[k] = src.h[k][r];
      }
#endif
      double wr = 0.0;
      if constexpr (Weighted) wr = src.w[r];
#pragma GCC unroll 4
      for (std::size_t a = 0; a < NA; ++a) {
        const std::uint32_t code = src.codes[a][r];
        const std::size_t b = code < src.nb[a] ? code : kSink;
#pragma GCC unroll 6
        for (std::size_t k = 0; k < NS; ++k) {
          double* cell = s.gh[a][k][b];
#if defined(__SSE2__)
          _mm_store_pd(cell, _mm_add_pd(_mm_load_pd(cell), ghr[k]));
#else
          cell[0] += gr[k];
          cell[1] += hr[k];
#endif
        }
        if constexpr (Counts) s.c[a][b] += 1;
        if constexpr (Weighted) s.w[a][b] += wr;
      }
    }
    for (std::size_t a = 0; a < NA; ++a) {
      const std::size_t nb = src.nb[a];
      const std::size_t at = (task.p0 + a) * n_bins;
      for (std::size_t k = 0; k < NS; ++k) {
        LevelHistogram& rec = out[task.s0 + k];
        add_clear_pairs(rec.g.data() + at, rec.h.data() + at, s.gh[a][k], nb);
        s.gh[a][k][kSink][0] = 0.0;
        s.gh[a][k][kSink][1] = 0.0;
      }
      if constexpr (Counts) {
        LevelHistogram& rec = out[0];
        add_clear(rec.count.data() + at, s.c[a], nb);
        if constexpr (Weighted) add_clear(rec.wsum.data() + at, s.w[a], nb);
        bad = bad || s.c[a][kSink] != 0;
        s.c[a][kSink] = 0;
        s.w[a][kSink] = 0.0;
      }
    }
  }
  return bad;
}

template <bool Counts, bool Weighted, std::size_t NA>
bool fold_root_sets(const RootSource& src, std::size_t n_rows, std::size_t chunk_rows, std::span<LevelHistogram> out,
                    const RootTask& task, RootScratch& s) {
  switch (task.ns) {
    case 1:
      return fold_root<Counts, Weighted, NA, 1>(src, n_rows, chunk_rows, out, task, s);
    case 2:
      return fold_root<Counts, Weighted, NA, 2>(src, n_rows, chunk_rows, out, task, s);
    default:
      return fold_root<Counts, Weighted, NA, kRootSets>(src, n_rows, chunk_rows, out, task, s);
  }
}

template <bool Counts, bool Weighted>
bool fold_root_n(const RootSource& src, std::size_t n_rows, std::size_t chunk_rows, std::span<LevelHistogram> out,
                 const RootTask& task, RootScratch& s) {
  switch (task.na) {
    case 1:
      return fold_root_sets<Counts, Weighted, 1>(src, n_rows, chunk_rows, out, task, s);
    case 2:
      return fold_root_sets<Counts, Weighted, 2>(src, n_rows, chunk_rows, out, task, s);
    default:
      return fold_root_sets<Counts, Weighted, kRootAxes>(src, n_rows, chunk_rows, out, task, s);
  }
}

}  // namespace

Result<std::vector<LevelHistogram>> assemble_root_histograms(const HistDesign& design,
                                                             std::span<const std::span<const float>> g,
                                                             std::span<const std::span<const float>> h,
                                                             std::span<const float> weights,
                                                             std::span<const std::uint32_t> rows,
                                                             std::span<const std::uint32_t> axes,
                                                             bool wsum_from_counts) {
  const std::size_t n_sets = g.size();
  if (h.size() != n_sets || n_sets == 0) return fail(internal_error("root histogram gradient sets"));
  const std::uint64_t n_bins = VOSTREL_TRY(level_bin_count(design, axes));
  const bool weighted = !wsum_from_counts;
  // Rows every read stays inside; a row past it fails the pass.
  std::size_t fast = design.n_rows;
  for (std::size_t k = 0; k < n_sets; ++k) fast = std::min({fast, g[k].size(), h[k].size()});
  if (weighted) fast = std::min(fast, weights.size());
  for (std::uint32_t a : axes) {
    if (a >= design.columns.size()) return fail(internal_error("axis has no column"));
    if (design.n_bins[a] > kSink) return fail(internal_error("bin cells"));
    fast = std::min(fast, design.columns[a].size());
  }
  std::vector<LevelHistogram> out;
  VOSTREL_CHECK(try_reserve(out, n_sets, "root histograms"));
  for (std::size_t k = 0; k < n_sets; ++k) out.push_back(VOSTREL_TRY(alloc_histograms(1, axes.size(), n_bins)));
  const std::size_t n_rows = rows.size();
  if (n_rows == 0 || axes.empty()) return out;
  if (n_rows > UINT32_MAX) return fail(internal_error("axis histogram chunk count overflow"));
  const std::size_t chunk_rows = hist_fold::chunk_rows_for(n_rows);
  const std::vector<std::uint32_t> chunk_max =
      VOSTREL_TRY(parallel::chunked_collect(n_rows, chunk_rows, [&](std::size_t lo, std::size_t hi) -> Result<std::uint32_t> {
        std::uint32_t m = 0;
        for (std::size_t i = lo; i < hi; ++i) m = std::max(m, rows[i]);
        return m;
      }));
  for (std::uint32_t m : chunk_max)
    if (m >= fast) return fail(internal_error("row out of column"));

  // Sets and axes cut into near-equal groups of at most kRootSets and
  // kRootAxes. While there are fewer than kRootTasksPerThread tasks per pool
  // thread, groups of fewer axes (not under two, which would load each row's
  // gradients once per axis), then more blocks of sets. The cut may follow
  // the pool width: every cell is summed by one task.
  std::size_t n_blocks = (n_sets + kRootSets - 1) / kRootSets;
  const std::size_t want = kRootTasksPerThread * parallel::current_num_threads();
  std::size_t group = kRootAxes;
  auto n_tasks = [&] { return ((axes.size() + group - 1) / group) * n_blocks; };
  while (group > 2 && n_tasks() < want) --group;
  while (n_blocks < n_sets && n_tasks() < want) ++n_blocks;
  const std::size_t n_groups = (axes.size() + group - 1) / group;
  std::vector<RootTask> tasks;
  VOSTREL_CHECK(try_reserve(tasks, n_groups * n_blocks, "root histogram tasks"));
  for (std::size_t j = 0; j < n_groups; ++j) {
    const std::size_t p0 = axes.size() * j / n_groups, p1 = axes.size() * (j + 1) / n_groups;
    for (std::size_t q = 0; q < n_blocks; ++q) {
      const std::size_t s0 = n_sets * q / n_blocks, s1 = n_sets * (q + 1) / n_blocks;
      tasks.push_back(RootTask{static_cast<std::uint32_t>(p0), static_cast<std::uint32_t>(p1 - p0),
                               static_cast<std::uint32_t>(s0), static_cast<std::uint32_t>(s1 - s0), false});
    }
  }
  const std::span<LevelHistogram> rec(out);
  VOSTREL_CHECK(parallel::try_for_each(tasks.size(), [&](std::size_t i) -> Result<void> {
    RootTask& task = tasks[i];
    const ScratchLease<RootScratch> s = VOSTREL_TRY(root_scratch());
    RootSource src;
    src.list = rows.data();
    for (std::size_t k = 0; k < task.ns; ++k) {
      src.g[k] = g[task.s0 + k].data();
      src.h[k] = h[task.s0 + k].data();
    }
    src.w = weighted ? weights.data() : nullptr;
    for (std::size_t a = 0; a < task.na; ++a) {
      src.codes[a] = design.columns[axes[task.p0 + a]].data();
      src.nb[a] = design.n_bins[axes[task.p0 + a]];
    }
    if (task.s0 != 0) {
      task.bad = fold_root_n<false, false>(src, n_rows, chunk_rows, rec, task, *s);
    } else if (weighted) {
      task.bad = fold_root_n<true, true>(src, n_rows, chunk_rows, rec, task, *s);
    } else {
      task.bad = fold_root_n<true, false>(src, n_rows, chunk_rows, rec, task, *s);
    }
    return {};
  }));
  for (const RootTask& t : tasks)
    if (t.bad) return fail(internal_error("bin id out of histogram range"));
  LevelHistogram& first = out[0];
  if (wsum_from_counts)
    for (std::size_t i = 0; i < first.count.size(); ++i) first.wsum[i] = static_cast<double>(first.count[i]);
  for (std::size_t k = 1; k < n_sets; ++k) {
    std::copy(first.count.begin(), first.count.end(), out[k].count.begin());
    std::copy(first.wsum.begin(), first.wsum.end(), out[k].wsum.begin());
  }
  return out;
}

std::uint8_t largest_code(std::span<const std::uint8_t> col) {
  std::size_t r = 0;
  std::uint8_t top = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; r + 16 <= col.size(); r += 16)
    acc = _mm_max_epu8(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(col.data() + r)));
  alignas(16) std::uint8_t lanes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  for (std::uint8_t v : lanes) top = std::max(top, v);
#endif
  for (; r < col.size(); ++r) top = std::max(top, col[r]);
  return top;
}

bool codes_below_bins(const HistDesign& design) {
  if (design.n_bins.size() < design.columns.size()) return false;
  std::vector<std::uint8_t> below(design.columns.size(), 0);
  parallel::for_each_index(design.columns.size(), [&](std::size_t a) {
    const std::span<const std::uint8_t> col = design.columns[a];
    below[a] = col.empty() || largest_code(col) < design.n_bins[a];
  });
  return std::all_of(below.begin(), below.end(), [](std::uint8_t b) { return b != 0; });
}

Result<LevelHistogram> alloc_histograms(std::uint64_t n_leaves, std::uint64_t n_axes, std::uint64_t n_bins) {
  std::uint64_t la = 0;
  std::uint64_t cells = 0;
  if (mul_overflows(n_leaves, n_axes, &la) || mul_overflows(la, n_bins, &cells) ||
      cells > SIZE_MAX / sizeof(double))
    return fail(internal_error("histogram shape overflows usize"));
  LevelHistogram out;
  VOSTREL_CHECK(try_resize(out.g, cells, "histogram g"));
  VOSTREL_CHECK(try_resize(out.h, cells, "histogram h"));
  VOSTREL_CHECK(try_resize(out.wsum, cells, "histogram wsum"));
  VOSTREL_CHECK(try_resize(out.count, cells, "histogram count"));
  out.n_leaves = n_leaves;
  out.n_axes = n_axes;
  out.n_bins = n_bins;
  return out;
}

Result<std::uint64_t> level_bin_count(const HistDesign& design, std::span<const std::uint32_t> axes) {
  std::uint64_t n_bins = 0;
  for (std::uint32_t a : axes) {
    if (a >= design.n_bins.size()) return fail(internal_error("axis has no grid"));
    n_bins = std::max<std::uint64_t>(n_bins, design.n_bins[a]);
  }
  return n_bins;
}

namespace {

// A task owns whole bin rows (its leaves, its axes) and folds them chunk by
// chunk, so the sums depend neither on how tasks are cut or scheduled nor on
// the pool width. `gh_only`: the counts and weight sums are left zero.
Result<LevelHistogram> assemble_full(const HistDesign& design, const HistRows& in, std::span<const std::uint32_t> axes,
                                     hist_fold::ScanShare* share, bool gh_only) {
  const std::uint64_t n_bins = VOSTREL_TRY(level_bin_count(design, axes));
  std::vector<std::size_t> col_len;
  std::vector<std::uint32_t> nb;
  std::vector<const std::uint8_t*> cols;
  for (std::uint32_t a : axes) {
    if (a >= design.columns.size()) return fail(internal_error("axis has no column"));
    col_len.push_back(design.columns[a].size());
    nb.push_back(design.n_bins[a]);
    cols.push_back(design.columns[a].data());
  }
  if (in.n_leaves > (std::uint64_t{1} << 56) - 1) return fail(internal_error("histogram shape overflows usize"));
  LevelHistogram out = VOSTREL_TRY(alloc_histograms(in.n_leaves, axes.size(), n_bins));
  const std::size_t n_rows = in.rows.size();
  if (n_rows == 0 || axes.empty()) return out;
  // A cell counts each entry of the list at most once, so counts cannot wrap;
  // the run bounds are 32-bit too.
  if (n_rows > UINT32_MAX) return fail(internal_error("axis histogram chunk count overflow"));

  const bool single = in.n_leaves == 1;
  const Extra extra = gh_only ? Extra::None : (in.wsum_from_counts ? Extra::Counts : Extra::Weights);
  const bool weighted = extra == Extra::Weights;
  const std::size_t n_ids = single ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(in.n_leaves, kLeafIds));
  const std::size_t chunk_rows = hist_fold::chunk_rows_for(n_rows);
  hist_fold::PassBufferSlot own;
  hist_fold::PassBuffers* bufp = nullptr;
  hist_fold::RowScan scan;
  if (share != nullptr) {
    scan = VOSTREL_TRY(share->scan(in.rows, in.leaf_of_row, chunk_rows, n_ids, bufp));
  } else {
    bufp = VOSTREL_TRY(own.get());
    scan = VOSTREL_TRY(hist_fold::scan_rows(in.rows, in.leaf_of_row, chunk_rows, n_ids, *bufp));
  }
  hist_fold::PassBuffers& buf = *bufp;
  std::size_t fast = std::min({in.leaf_of_row.size(), in.g.size(), in.h.size()});
  if (weighted) fast = std::min(fast, in.weights.size());
  for (std::size_t n : col_len) fast = std::min(fast, n);
  if (scan.max_row >= fast || (!single && scan.max_leaf >= in.n_leaves))
    VOSTREL_CHECK(check_rows(in, col_len, single, weighted));
  // At the root every row must sit in leaf 0; reported after the rows' own faults.
  if (single && scan.max_leaf != 0) return fail(internal_error("leaf id out of histogram range"));
  const RunIndex& ix = scan.ix;
  for (std::uint32_t b : nb)
    if (b > kSink) return fail(internal_error("bin cells"));

  PartCells part;
  part.row = (static_cast<std::size_t>(n_bins) + 3) & ~std::size_t{3};
  hist_fold::TaskPlan plan =
      VOSTREL_TRY(hist_fold::plan_chunked_tasks(ix, std::max<std::size_t>(n_ids, 1), axes.size(), part.row,
                                                share != nullptr ? share->alongside() : std::size_t{1}));
  std::vector<FoldTask>& tasks = plan.tasks;
  if (plan.part_cells > 0) {
    VOSTREL_CHECK(hist_fold::prepare_part_cells(plan.part_cells, weighted, buf));
    part.gh = buf.part_gh.data();
    part.w = buf.part_w.data();
    part.c = buf.part_c.data();
  }
  RowSource base;
  base.list = hist_fold::task_list(in.rows, n_ids, buf);
  base.g = in.g.data();
  base.h = in.h.data();
  base.w = weighted ? in.weights.data() : nullptr;
  // Whichever piece of a (leaf range, axis group) finishes last adds the later
  // ranges' partial cells in chunk order, so the pass needs no second join.
  hist_fold::TaskGroups groups = VOSTREL_TRY(hist_fold::TaskGroups::make(tasks));
  hist_fold::LiveTasks live(ix, tasks, groups, plan.part_cells > 0, FullKernels<Extra::Counts>::kStep);
  VOSTREL_CHECK(live.start(std::max<std::size_t>(n_ids, 1)));
  auto run = [&]<Extra E>() -> Result<bool> {
    FullKernels<E> k{base, cols, nb, ix, tasks, groups, out, part, design.codes_checked};
    return hist_fold::run_live(k, live);
  };
  bool bad = false;
  switch (extra) {
    case Extra::Counts:
      bad = VOSTREL_TRY(run.template operator()<Extra::Counts>());
      break;
    case Extra::Weights:
      bad = VOSTREL_TRY(run.template operator()<Extra::Weights>());
      break;
    case Extra::None:
      bad = VOSTREL_TRY(run.template operator()<Extra::None>());
      break;
  }
  if (plan.part_cells > 0) buf.part_dirty = false;
  if (bad) return fail(internal_error("bin id out of histogram range"));
  return out;
}

}  // namespace

Result<LevelHistogram> assemble_histograms(const HistDesign& design, const HistRows& in,
                                           std::span<const std::uint32_t> axes, hist_fold::ScanShare* share) {
  return assemble_full(design, in, axes, share, false);
}

Result<LevelHistogram> assemble_gh_histograms(const HistDesign& design, const HistRows& in,
                                              std::span<const std::uint32_t> axes, hist_fold::ScanShare* share) {
  return assemble_full(design, in, axes, share, true);
}

}  // namespace vostrel
