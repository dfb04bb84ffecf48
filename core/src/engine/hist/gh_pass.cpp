#include "engine/hist/gh_pass.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/hist/cells.hpp"
#include "engine/hist/fold.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

using hist_fold::kLeafIds;
using hist_fold::kTaskAxes;
using hist_fold::RunIndex;

// A bin row holds 256 codes and a sink cell for codes at or above the axis's
// bin count, so the row loop has no branch.
constexpr std::size_t kSink = 256;
constexpr std::size_t kCellRow = 264;
// Runs shorter than this fraction of a bin row are merged cell by cell.
constexpr std::size_t kSparseRunDiv = 4;
// Tasks per pool thread: a task owns whole bin rows over every chunk.
constexpr std::size_t kTasksPerThread = 2;

// One thread's zeroed bin rows of a task's axes for one leaf run: g and h of
// a bin side by side, one two-lane add per row.
struct GhScratch {
  alignas(64) double gh[kTaskAxes][kCellRow][2];
};

Result<GhScratch*> gh_scratch() {
  thread_local std::unique_ptr<GhScratch> s;
  if (!s) {
    s.reset(new (std::nothrow) GhScratch{});
    if (!s) return fail(allocation_failed("histogram bin rows"));
  }
  return s.get();
}

struct GhSource {
  const std::uint32_t* list = nullptr;
  const float* g = nullptr;
  const float* h = nullptr;
  std::array<const std::uint8_t*, kTaskAxes> codes{};
  std::array<std::uint32_t, kTaskAxes> nb{};
};

// Leaves [l0, l1) and axis positions [p0, p0 + n), over every chunk.
struct GhTask {
  std::uint32_t l0 = 0;
  std::uint32_t l1 = 0;
  std::uint32_t p0 = 0;
  std::uint32_t n = 0;
  bool bad = false;
};

// Counts one run into the scratch bin rows from zero in list order. Kept out
// of line: inlined into the task loop, its pointers spilled to the stack.
template <std::size_t N>
__attribute__((noinline)) void count_run(const GhSource& src, std::size_t lo, std::size_t hi, GhScratch& s) {
  const std::uint32_t* __restrict list = src.list;
  const float* __restrict g = src.g;
  const float* __restrict h = src.h;
  std::array<const std::uint8_t*, N> codes;
  std::array<std::uint32_t, N> nb;
  for (std::size_t k = 0; k < N; ++k) {
    codes[k] = src.codes[k];
    nb[k] = src.nb[k];
  }
  for (std::size_t i = lo; i < hi; ++i) {
    const std::size_t r = list[i];
#if defined(__SSE2__)
    // Both lanes add exactly as the scalar sums would (float to double is exact).
    const __m128d ghr = _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(g + r), _mm_load_ss(h + r)));
#else
    const double gr = g[r];
    const double hr = h[r];
#endif
#pragma GCC unroll 4
    for (std::size_t k = 0; k < N; ++k) {
      const std::uint32_t code = codes[k][r];
      const std::size_t b = code < nb[k] ? code : kSink;
      double* cell = s.gh[k][b];
#if defined(__SSE2__)
      _mm_store_pd(cell, _mm_add_pd(_mm_load_pd(cell), ghr));
#else
      cell[0] += gr;
      cell[1] += hr;
#endif
    }
  }
}

// Adds a run's cells into the leaf's bin rows and clears the scratch. A run's
// sum starts at +0.0 and so is never -0.0, and neither is a record cell, so
// adding a cleared cell changes nothing: short runs add only the cells of
// their own codes, a repeated code adding +0.0 the second time. Answers
// whether the sink took some g or h: a code past its bound whose row adds
// nothing anywhere (g and h zero) goes unreported, and changes no cell.
template <std::size_t N>
bool merge_run(const GhSource& src, std::size_t lo, std::size_t hi, const std::array<double*, kTaskAxes>& g,
               const std::array<double*, kTaskAxes>& h, GhScratch& s) {
  bool bad = false;
  for (std::size_t k = 0; k < N; ++k) {
    const std::size_t nb = src.nb[k];
    if ((hi - lo) * kSparseRunDiv < nb) {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint32_t b = src.codes[k][src.list[i]];
        if (b >= nb) continue;
        g[k][b] += s.gh[k][b][0];
        h[k][b] += s.gh[k][b][1];
        s.gh[k][b][0] = 0.0;
        s.gh[k][b][1] = 0.0;
      }
    } else {
      hist_cells::add_clear_pairs(g[k], h[k], s.gh[k], nb);
    }
    double* sink = s.gh[k][kSink];
    bad = bad || sink[0] != 0.0 || sink[1] != 0.0;
    sink[0] = 0.0;
    sink[1] = 0.0;
  }
  return bad;
}

// A task's leaves chunk by chunk: every chunk's run of a leaf counted from
// zero and added to the leaf's cells in chunk order.
template <std::size_t N>
bool fold_task(const GhSource& src, const RunIndex& ix, const GhTask& task, LevelHistogram& out, GhScratch& s) {
  bool bad = false;
  for (std::size_t c = 0; c < ix.n_chunks; ++c) {
    const std::uint32_t* b = ix.bounds.data() + c * ix.stride;
    for (std::size_t l = task.l0; l < task.l1; ++l) {
      const std::size_t lo = b[l];
      const std::size_t hi = b[l + 1];
      if (lo == hi) continue;
      std::array<double*, kTaskAxes> g{}, h{};
      for (std::size_t k = 0; k < N; ++k) {
        const std::size_t at = (l * out.n_axes + task.p0 + k) * out.n_bins;
        g[k] = out.g.data() + at;
        h[k] = out.h.data() + at;
      }
      count_run<N>(src, lo, hi, s);
      bad = merge_run<N>(src, lo, hi, g, h, s) || bad;
    }
  }
  return bad;
}

bool fold_task_n(const GhSource& src, const RunIndex& ix, const GhTask& task, LevelHistogram& out, GhScratch& s) {
  switch (task.n) {
    case 1:
      return fold_task<1>(src, ix, task, out, s);
    case 2:
      return fold_task<2>(src, ix, task, out, s);
    case 3:
      return fold_task<3>(src, ix, task, out, s);
    default:
      return fold_task<kTaskAxes>(src, ix, task, out, s);
  }
}

// Checks every row of the list in order, naming the first fault; called only
// when the scan found one.
Result<void> check_rows(const HistRows& in, std::span<const std::size_t> col_len, bool single_leaf) {
  for (std::uint32_t r : in.rows) {
    if (r >= in.leaf_of_row.size()) return fail(internal_error("row out of leaf map"));
    if (!single_leaf && in.leaf_of_row[r] >= in.n_leaves) return fail(internal_error("leaf id out of histogram range"));
    if (r >= in.g.size()) return fail(internal_error("gh.g"));
    if (r >= in.h.size()) return fail(internal_error("gh.h"));
    for (std::size_t n : col_len)
      if (r >= n) return fail(internal_error("row out of column"));
  }
  return {};
}

// Axis groups of at most kTaskAxes (narrowed to two while the tasks leave pool
// threads idle) times leaf ranges of near-equal rows. Every cell belongs to
// one task, so the cut may follow the pool width.
Result<std::vector<GhTask>> plan_tasks(const RunIndex& ix, std::size_t n_leaf_ids, std::size_t n_axes) {
  std::vector<std::uint64_t> rows;
  VOSTREL_CHECK(try_resize(rows, n_leaf_ids, "histogram leaf rows", std::uint64_t{0}));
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
  const std::size_t want = kTasksPerThread * parallel::current_num_threads();
  std::size_t group = kTaskAxes;
  auto n_groups = [&] { return (n_axes + group - 1) / group; };
  auto n_ranges = [&] { return std::max<std::size_t>(1, std::min(active, (want + n_groups() - 1) / n_groups())); };
  while (group > 2 && n_groups() * n_ranges() < want) --group;
  const std::size_t ng = n_groups(), nr = n_ranges();
  // Range q ends past the leaf where the running total reaches q + 1 shares.
  std::vector<std::uint32_t> ends;
  VOSTREL_CHECK(try_reserve(ends, nr, "histogram tasks"));
  std::uint64_t run = 0;
  for (std::size_t l = 0; l < n_leaf_ids && ends.size() + 1 < nr; ++l) {
    run += rows[l];
    if (run * nr >= total * (ends.size() + 1) && rows[l] != 0) ends.push_back(static_cast<std::uint32_t>(l + 1));
  }
  ends.push_back(static_cast<std::uint32_t>(n_leaf_ids));
  std::vector<GhTask> tasks;
  VOSTREL_CHECK(try_reserve(tasks, ng * ends.size(), "histogram tasks"));
  for (std::size_t j = 0; j < ng; ++j) {
    const std::size_t p0 = n_axes * j / ng, p1 = n_axes * (j + 1) / ng;
    std::uint32_t l0 = 0;
    for (std::uint32_t l1 : ends) {
      if (l1 > l0) tasks.push_back(GhTask{l0, l1, static_cast<std::uint32_t>(p0), static_cast<std::uint32_t>(p1 - p0)});
      l0 = l1;
    }
  }
  return tasks;
}

}  // namespace

Result<LevelHistogram> assemble_gh_histograms(const HistDesign& design, const HistRows& in,
                                              std::span<const std::uint32_t> axes, hist_fold::ScanShare* share) {
  const std::uint64_t n_bins = VOSTREL_TRY(level_bin_count(design, axes));
  std::vector<std::size_t> col_len;
  std::vector<std::uint32_t> nb;
  std::vector<const std::uint8_t*> cols;
  VOSTREL_CHECK(try_reserve(col_len, axes.size(), "histogram axes"));
  VOSTREL_CHECK(try_reserve(nb, axes.size(), "histogram axes"));
  VOSTREL_CHECK(try_reserve(cols, axes.size(), "histogram axes"));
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
  if (n_rows > UINT32_MAX) return fail(internal_error("axis histogram chunk count overflow"));

  const bool single = in.n_leaves == 1;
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
  std::size_t fast = std::min({in.leaf_of_row.size(), in.g.size(), in.h.size()});
  for (std::size_t n : col_len) fast = std::min(fast, n);
  if (scan.max_row >= fast || (!single && scan.max_leaf >= in.n_leaves))
    VOSTREL_CHECK(check_rows(in, col_len, single));
  // At the root every row must sit in leaf 0; reported after the rows' own faults.
  if (single && scan.max_leaf != 0) return fail(internal_error("leaf id out of histogram range"));
  for (std::uint32_t b : nb)
    if (b > kSink) return fail(internal_error("bin cells"));

  const RunIndex& ix = scan.ix;
  std::vector<GhTask> tasks = VOSTREL_TRY(plan_tasks(ix, std::max<std::size_t>(n_ids, 1), axes.size()));
  // Fewer tasks than pool threads (few leaves holding rows, few axes): the
  // full pass, whose running tasks split by chunks, over the kept grouping.
  // Its counts are cleared, so that a child's counts never exceed those of a
  // parent counted here (the sibling subtraction checks them).
  if (tasks.size() < parallel::current_num_threads() && share != nullptr) {
    LevelHistogram full = VOSTREL_TRY(assemble_histograms(design, in, axes, share));
    std::fill(full.count.begin(), full.count.end(), 0u);
    std::fill(full.wsum.begin(), full.wsum.end(), 0.0);
    return full;
  }
  const std::uint32_t* list = hist_fold::task_list(in.rows, n_ids, *bufp);
  VOSTREL_CHECK(parallel::try_for_each(tasks.size(), [&](std::size_t i) -> Result<void> {
    GhTask& task = tasks[i];
    GhScratch* s = VOSTREL_TRY(gh_scratch());
    GhSource src;
    src.list = list;
    src.g = in.g.data();
    src.h = in.h.data();
    for (std::size_t k = 0; k < task.n; ++k) {
      src.codes[k] = cols[task.p0 + k];
      src.nb[k] = nb[task.p0 + k];
    }
    task.bad = fold_task_n(src, ix, task, out, *s);
    return {};
  }));
  for (const GhTask& t : tasks)
    if (t.bad) return fail(internal_error("bin id out of histogram range"));
  return out;
}

}  // namespace vostrel
