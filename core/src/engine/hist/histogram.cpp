#include "engine/hist/histogram.hpp"

#include <algorithm>
#include <array>

#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  return __builtin_mul_overflow(a, b, out);
}

// One axis of a group during a row pass: its codes and the cells it updates.
struct AxisAcc {
  const std::uint8_t* col = nullptr;
  GhcCell* ghc = nullptr;
  double* wsum = nullptr;
  std::uint32_t nb = 0;
};

// Checks every row of the run in the pass order, so the kernels can index
// without bounds checks. The single-leaf kernels check leaf ids after the pass.
Result<void> check_rows(const HistRows& in, std::span<const AxisAcc> acc, std::span<const std::size_t> col_len,
                        bool single_leaf, bool weighted) {
  std::size_t min_col = SIZE_MAX;
  for (std::size_t n : col_len) min_col = std::min(min_col, n);
  std::size_t fast = std::min({in.leaf_of_row.size(), in.g.size(), in.h.size(), min_col});
  if (weighted) fast = std::min(fast, in.weights.size());
  std::uint32_t max_row = 0;
  std::uint8_t max_leaf = 0;
  for (std::uint32_t r : in.rows) {
    max_row = std::max(max_row, r);
    if (r < in.leaf_of_row.size()) max_leaf = std::max(max_leaf, in.leaf_of_row[r]);
  }
  const bool leaves_ok = single_leaf || max_leaf < in.n_leaves;
  if (in.rows.empty() || (max_row < fast && leaves_ok)) return {};
  (void)acc;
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

// How the row pass finds a row's leaf: read from the leaf map (Many), always
// leaf 0 with the map's ids checked afterwards (Single), or leaf 0 because the
// caller hands over one leaf's rows and points the cells at that leaf (Fixed).
enum class LeafMode { Many, Single, Fixed };

// The row pass. N = 8 spells out the eight axis updates (the bound is a
// constant, so the loop is unrolled); N = 0 loops over the group's axes.
// A code at or above its axis's bin count is not counted; it raises a flag
// that is reported once the pass is over.
template <bool Weighted, LeafMode Mode, std::size_t N>
std::uint8_t count_rows(const HistRows& in, std::span<AxisAcc> acc, std::array<bool, kHistGroupAxes>& bad) {
  const std::size_t na = N ? N : acc.size();
  AxisAcc* a = acc.data();
  const std::uint8_t* leaf_of_row = in.leaf_of_row.data();
  const float* g = in.g.data();
  const float* h = in.h.data();
  const float* w = in.weights.data();
  std::uint8_t leaf_or = 0;
  std::array<bool, kHistGroupAxes> flag{};
  for (std::uint32_t r : in.rows) {
    std::size_t leaf = 0;
    if constexpr (Mode == LeafMode::Single) {
      leaf_or |= leaf_of_row[r];
    } else if constexpr (Mode == LeafMode::Many) {
      leaf = leaf_of_row[r];
    }
    const double gr = g[r];
    const double hr = h[r];
    double wr = 0.0;
    if constexpr (Weighted) wr = w[r];
    for (std::size_t k = 0; k < na; ++k) {
      const std::uint32_t b = a[k].col[r];
      if (b < a[k].nb) {
        const std::size_t c = leaf * a[k].nb + b;
        GhcCell& cell = a[k].ghc[c];
        cell.g += gr;
        cell.h += hr;
        cell.count += 1;
        if constexpr (Weighted) a[k].wsum[c] += wr;
      } else {
        flag[k] = true;
      }
    }
  }
  for (std::size_t k = 0; k < na; ++k) bad[k] = bad[k] || flag[k];
  return leaf_or;
}

template <bool Weighted, LeafMode Mode>
std::uint8_t dispatch_axes(const HistRows& in, std::span<AxisAcc> acc, std::array<bool, kHistGroupAxes>& bad) {
  if (acc.size() == kHistGroupAxes) return count_rows<Weighted, Mode, kHistGroupAxes>(in, acc, bad);
  return count_rows<Weighted, Mode, 0>(in, acc, bad);
}

template <LeafMode Mode>
std::uint8_t dispatch_mode(const HistRows& in, std::span<AxisAcc> acc, std::array<bool, kHistGroupAxes>& bad,
                           bool weighted) {
  return weighted ? dispatch_axes<true, Mode>(in, acc, bad) : dispatch_axes<false, Mode>(in, acc, bad);
}

std::uint8_t dispatch(const HistRows& in, std::span<AxisAcc> acc, std::array<bool, kHistGroupAxes>& bad,
                      bool weighted, bool single) {
  return single ? dispatch_mode<LeafMode::Single>(in, acc, bad, weighted)
                : dispatch_mode<LeafMode::Many>(in, acc, bad, weighted);
}

Result<std::vector<AxisHistogram>> build_histograms_impl(const HistDesign& design, const HistRows& in,
                                                         std::span<const std::uint32_t> group, bool count_wsum);

// One touched cell of a chunk: its index in the axis histogram and its sums.
struct SparseCell {
  std::uint32_t index = 0;
  std::uint32_t count = 0;
  double g = 0.0;
  double h = 0.0;
};

// The touched cells of one axis over one chunk, in index order; wsum runs
// parallel to cells when weights are read.
struct SparseAxis {
  std::vector<SparseCell> cells;
  std::vector<double> wsum;
};

// Per-thread bin rows, all zero between uses: a chunk counts into them, its
// touched cells are copied out and exactly those are cleared again, so wide
// pools do not pay for allocating and zeroing whole histograms per chunk.
struct ChunkScratch {
  std::array<std::vector<GhcCell>, kHistGroupAxes> ghc;
  std::array<std::vector<double>, kHistGroupAxes> wsum;
};

ChunkScratch& chunk_scratch() {
  thread_local ChunkScratch s;
  return s;
}

// Adding an untouched (zero) cell never changes an accumulator that started
// at +0.0, so merging only the touched cells gives the dense merge's bits.
Result<void> merge_sparse_chunk(AxisHistogram& acc, const SparseAxis& chunk) {
  const bool weighted = !acc.wsum.empty();
  if (weighted && chunk.wsum.size() != chunk.cells.size())
    return fail(internal_error("axis histogram chunk shape mismatch"));
  for (std::size_t i = 0; i < chunk.cells.size(); ++i) {
    const SparseCell& c = chunk.cells[i];
    if (c.index >= acc.ghc.size()) return fail(internal_error("axis histogram chunk shape mismatch"));
    GhcCell& a = acc.ghc[c.index];
    a.g += c.g;
    a.h += c.h;
    if (__builtin_add_overflow(a.count, c.count, &a.count))
      return fail(internal_error("axis histogram chunk count overflow"));
    if (weighted) acc.wsum[c.index] += chunk.wsum[i];
  }
  return {};
}

Result<std::vector<SparseAxis>> sparse_chunk(const HistDesign& design, const HistRows& in,
                                             std::span<const std::uint32_t> group);

Result<std::vector<AxisHistogram>> dense_group_pass(const HistDesign& design, const HistRows& in,
                                                    std::span<const std::uint32_t> group,
                                                    std::vector<AxisHistogram> acc);

bool group_by_leaf(const HistDesign& design, const HistRows& in, std::span<const std::uint32_t> group);

// Pools up to this width count shallow levels in per-chunk cells: one thread
// fitting 1M x 20 at depth 6 ran 25% faster, while at width 8 the waves' merge
// barriers cost more than the scans they save. Both forms give the same bits.
constexpr std::size_t kDenseMaxWidth = 2;

// One group of axes over the whole row list: one pass below the chunking
// threshold, else 8192-row chunks merged per axis in chunk order.
Result<std::vector<AxisHistogram>> group_pass(const HistDesign& design, const HistRows& in,
                                              std::span<const std::uint32_t> group) {
  const std::size_t n_rows = in.rows.size();
  if (n_rows < kHistChunkedFrom) return build_histograms(design, in, group);

  std::vector<AxisHistogram> acc;
  acc.reserve(group.size());
  for (std::uint32_t a : group) {
    if (a >= design.n_bins.size()) return fail(internal_error("axis has no grid"));
    const std::uint64_t nb = design.n_bins[a];
    acc.push_back(VOSTREL_TRY(alloc_axis_histograms(in.n_leaves, nb)));
    if (in.wsum_from_counts) acc.back().wsum.clear();
  }
  if (!group_by_leaf(design, in, group) && parallel::current_num_threads() <= kDenseMaxWidth) {
    acc = VOSTREL_TRY(dense_group_pass(design, in, group, std::move(acc)));
  } else {
    const std::size_t n_chunks = (n_rows + kHistChunkRows - 1) / kHistChunkRows;
    // A sparse chunk holds at most one entry per row and axis.
    const std::uint64_t bytes = group.size() * kHistChunkRows * (sizeof(SparseCell) + sizeof(double));
    const std::size_t wave = hist_wave_chunks(bytes);
    for (std::size_t c0 = 0; c0 < n_chunks; c0 += wave) {
      const std::size_t c1 = std::min(n_chunks, c0 + wave);
      const std::size_t r0 = c0 * kHistChunkRows;
      const std::size_t r1 = std::min(n_rows, c1 * kHistChunkRows);
      auto chunks = VOSTREL_TRY(parallel::chunked_collect(
          r1 - r0, kHistChunkRows, [&](std::size_t lo, std::size_t hi) -> Result<std::vector<SparseAxis>> {
            HistRows run = in;
            run.rows = in.rows.subspan(r0 + lo, hi - lo);
            return sparse_chunk(design, run, group);
          }));
      // Axes merge independently; each one takes its chunks in chunk order.
      VOSTREL_CHECK(parallel::try_for_each(acc.size(), [&](std::size_t k) -> Result<void> {
        for (const auto& chunk : chunks) {
          if (k >= chunk.size()) return fail(internal_error("chunk axis escaped"));
          VOSTREL_CHECK(merge_sparse_chunk(acc[k], chunk[k]));
        }
        return {};
      }));
    }
  }
  if (in.wsum_from_counts) {
    for (AxisHistogram& a : acc) {
      VOSTREL_CHECK(try_resize(a.wsum, a.ghc.size(), "axis histogram wsum"));
      for (std::size_t i = 0; i < a.ghc.size(); ++i) a.wsum[i] = static_cast<double>(a.ghc[i].count);
    }
  }
  return acc;
}

}  // namespace

std::size_t hist_wave_chunks(std::uint64_t bytes_per_chunk) {
  constexpr std::uint64_t kBudget = std::uint64_t{128} << 20;
  constexpr std::uint64_t kMin = 16;
  if (bytes_per_chunk == 0) return SIZE_MAX / kHistChunkRows;
  return static_cast<std::size_t>(std::max(kMin, kBudget / bytes_per_chunk));
}

Result<AxisHistogram> alloc_axis_histograms(std::uint64_t n_leaves, std::uint64_t nb) {
  std::uint64_t cells = 0;
  if (mul_overflows(n_leaves, nb, &cells) || cells > SIZE_MAX / sizeof(GhcCell))
    return fail(internal_error("histogram shape overflows usize"));
  AxisHistogram out;
  VOSTREL_CHECK(try_resize(out.ghc, cells, "axis histogram ghc"));
  VOSTREL_CHECK(try_resize(out.wsum, cells, "axis histogram wsum"));
  return out;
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

Result<std::vector<AxisHistogram>> build_histograms(const HistDesign& design, const HistRows& in,
                                                    std::span<const std::uint32_t> group) {
  return build_histograms_impl(design, in, group, true);
}

namespace {

// count_wsum false: under wsum_from_counts the weight sums of a chunk are left
// empty; the group fills them from the merged counts, which is the same value
// (integer sums below 2^53 are exact in float64 whatever their order).
// Counts a run into the given per-axis cells (n_leaves x nb each, zeroed);
// the checks and the error order of build_histograms.
Result<void> count_run(const HistDesign& design, const HistRows& in, std::span<const std::uint32_t> group,
                       std::span<GhcCell* const> ghc, std::span<double* const> wsum) {
  std::array<AxisAcc, kHistGroupAxes> acc{};
  std::array<std::size_t, kHistGroupAxes> col_len{};
  for (std::size_t k = 0; k < group.size(); ++k) {
    const std::uint32_t a = group[k];
    acc[k].col = design.columns[a].data();
    acc[k].nb = design.n_bins[a];
    acc[k].ghc = ghc[k];
    acc[k].wsum = wsum[k];
    col_len[k] = design.columns[a].size();
  }
  const bool weighted = !in.wsum_from_counts;
  const bool single = in.n_leaves == 1;
  VOSTREL_CHECK(check_rows(in, std::span(acc.data(), group.size()), std::span(col_len.data(), group.size()), single,
                           weighted));
  std::array<bool, kHistGroupAxes> bad{};
  const std::uint8_t leaf_or = dispatch(in, std::span(acc.data(), group.size()), bad, weighted, single);
  if (single && leaf_or != 0) return fail(internal_error("leaf id out of histogram range"));
  for (std::size_t k = 0; k < group.size(); ++k) {
    if (acc[k].nb > 256) return fail(internal_error("bin cells"));
    if (bad[k]) return fail(internal_error("bin id out of histogram range"));
  }
  return {};
}

Result<void> check_group(const HistDesign& design, const HistRows& in, std::span<const std::uint32_t> group) {
  if (group.size() > kHistGroupAxes) return fail(internal_error("chunk axis escaped"));
  for (std::uint32_t a : group) {
    if (a >= design.columns.size()) return fail(internal_error("axis has no column"));
    if (a >= design.n_bins.size()) return fail(internal_error("axis has no grid"));
  }
  if (in.n_leaves > (std::uint64_t{1} << 56) - 1) return fail(internal_error("histogram shape overflows usize"));
  return {};
}

// Copies the touched cells among bin rows [0, n_cells) to the staging rows
// from `at` on, indices offset by `base`, and answers the new cursor. Every
// cell is written and the cursor advances only past touched ones, so the scan
// has no branch per cell and the cells come out in index order; the staging
// needs n_cells slots from `at`. w is null when weights are not read.
std::size_t stage_touched(const GhcCell* g, const double* w, std::size_t n_cells, std::uint32_t base, SparseCell* st,
                          double* sw, std::size_t at) {
  for (std::size_t i = 0; i < n_cells; ++i) {
    const GhcCell c = g[i];
    st[at] = SparseCell{base + static_cast<std::uint32_t>(i), c.count, c.g, c.h};
    if (w != nullptr) sw[at] = w[i];
    at += c.count != 0;
  }
  return at;
}

// Leaves a chunk can be grouped by: leaf ids are bytes.
constexpr std::size_t kMaxGroupedLeaves = 256;

// Bin rows of all leaves beyond this size stop fitting a core's cache (the
// level-6 pass of eight 255-bin axes, 3 MiB, ran 15% faster leaf by leaf; at
// 32 leaves and below the grouping cost more than it saved). Shape only, so
// the choice never depends on the pool width (nor could it change bits).
constexpr std::uint64_t kGroupByLeafBytes = std::uint64_t{2} << 20;

bool group_by_leaf(const HistDesign& design, const HistRows& in, std::span<const std::uint32_t> group) {
  if (in.n_leaves < 2 || in.n_leaves > kMaxGroupedLeaves) return false;
  std::uint64_t bytes = 0;
  for (std::uint32_t a : group) bytes += in.n_leaves * design.n_bins[a] * sizeof(GhcCell);
  return bytes > kGroupByLeafBytes;
}

// A chunk of a deep level, leaf by leaf: the chunk's rows are grouped by leaf
// (a stable counting sort, so each leaf keeps the order of the row list) and
// every leaf's rows are counted into one leaf's bin rows, which stay in cache
// where the rows of all leaves at once would scatter over n_leaves times as
// many cells. A cell belongs to one leaf, so it still sums its rows in the
// order of the row list, from zero: the same bits, and the touched cells come
// out in the same index order.
Result<std::vector<SparseAxis>> sparse_chunk_by_leaf(const HistDesign& design, const HistRows& in,
                                                     std::span<const std::uint32_t> group) {
  const bool weighted = !in.wsum_from_counts;
  const std::size_t na = group.size();
  std::array<AxisAcc, kHistGroupAxes> acc{};
  std::array<std::size_t, kHistGroupAxes> col_len{};
  for (std::size_t k = 0; k < na; ++k) {
    acc[k].col = design.columns[group[k]].data();
    acc[k].nb = design.n_bins[group[k]];
    col_len[k] = design.columns[group[k]].size();
  }
  VOSTREL_CHECK(check_rows(in, std::span(acc.data(), na), std::span(col_len.data(), na), false, weighted));

  const std::size_t n_rows = in.rows.size();
  thread_local std::vector<std::uint32_t> sorted;
  if (sorted.size() < n_rows) VOSTREL_CHECK(try_resize(sorted, n_rows, "histogram leaf rows"));
  std::array<std::uint32_t, kMaxGroupedLeaves + 1> start{};
  for (std::uint32_t r : in.rows) ++start[in.leaf_of_row[r] + 1u];
  for (std::size_t l = 0; l < kMaxGroupedLeaves; ++l) start[l + 1] += start[l];
  std::array<std::uint32_t, kMaxGroupedLeaves> next{};
  std::copy(start.begin(), start.end() - 1, next.begin());
  for (std::uint32_t r : in.rows) sorted[next[in.leaf_of_row[r]]++] = r;

  // One leaf's bin rows per axis, and staging for the touched cells: at most
  // one per row and axis, plus the slack of the branch-free scan.
  ChunkScratch& s = chunk_scratch();
  thread_local std::array<std::vector<SparseCell>, kHistGroupAxes> stage;
  thread_local std::array<std::vector<double>, kHistGroupAxes> stage_w;
  for (std::size_t k = 0; k < na; ++k) {
    const std::size_t nb = acc[k].nb;
    if (s.ghc[k].size() < nb) VOSTREL_CHECK(try_resize(s.ghc[k], nb, "histogram bin rows"));
    if (weighted && s.wsum[k].size() < nb) VOSTREL_CHECK(try_resize(s.wsum[k], nb, "histogram bin rows"));
    acc[k].ghc = s.ghc[k].data();
    acc[k].wsum = weighted ? s.wsum[k].data() : nullptr;
    if (stage[k].size() < n_rows + nb) VOSTREL_CHECK(try_resize(stage[k], n_rows + nb, "histogram chunk cells"));
    if (weighted && stage_w[k].size() < n_rows + nb)
      VOSTREL_CHECK(try_resize(stage_w[k], n_rows + nb, "histogram chunk cells"));
  }
  std::array<std::size_t, kHistGroupAxes> n{};
  std::array<bool, kHistGroupAxes> bad{};
  const std::uint64_t n_leaves = std::min<std::uint64_t>(in.n_leaves, kMaxGroupedLeaves);
  for (std::uint64_t l = 0; l < n_leaves; ++l) {
    if (start[l] == start[l + 1]) continue;
    HistRows run = in;
    run.rows = std::span<const std::uint32_t>(sorted.data() + start[l], start[l + 1] - start[l]);
    dispatch_mode<LeafMode::Fixed>(run, std::span(acc.data(), na), bad, weighted);
    for (std::size_t k = 0; k < na; ++k) {
      GhcCell* g = acc[k].ghc;
      double* w = acc[k].wsum;
      const std::uint32_t nb = acc[k].nb;
      const std::uint32_t base = static_cast<std::uint32_t>(l) * nb;
      SparseCell* st = stage[k].data();
      double* sw = weighted ? stage_w[k].data() : nullptr;
      n[k] = stage_touched(g, w, nb, base, st, sw, n[k]);
      std::fill(g, g + nb, GhcCell{});
      if (weighted) std::fill(w, w + nb, 0.0);
    }
  }
  for (std::size_t k = 0; k < na; ++k) {
    if (acc[k].nb > 256) return fail(internal_error("bin cells"));
    if (bad[k]) return fail(internal_error("bin id out of histogram range"));
  }
  std::vector<SparseAxis> out(na);
  for (std::size_t k = 0; k < na; ++k) {
    VOSTREL_CHECK(try_reserve(out[k].cells, n[k], "histogram chunk cells"));
    out[k].cells.assign(stage[k].data(), stage[k].data() + n[k]);
    if (weighted) {
      VOSTREL_CHECK(try_reserve(out[k].wsum, n[k], "histogram chunk cells"));
      out[k].wsum.assign(stage_w[k].data(), stage_w[k].data() + n[k]);
    }
  }
  return out;
}

Result<std::vector<SparseAxis>> sparse_chunk(const HistDesign& design, const HistRows& in,
                                             std::span<const std::uint32_t> group) {
  VOSTREL_CHECK(check_group(design, in, group));
  if (group_by_leaf(design, in, group)) return sparse_chunk_by_leaf(design, in, group);
  ChunkScratch& s = chunk_scratch();
  const bool weighted = !in.wsum_from_counts;
  std::array<GhcCell*, kHistGroupAxes> gp{};
  std::array<double*, kHistGroupAxes> wp{};
  std::array<std::size_t, kHistGroupAxes> cells{};
  for (std::size_t k = 0; k < group.size(); ++k) {
    cells[k] = in.n_leaves * design.n_bins[group[k]];
    if (s.ghc[k].size() < cells[k]) VOSTREL_CHECK(try_resize(s.ghc[k], cells[k], "histogram bin rows"));
    if (weighted && s.wsum[k].size() < cells[k]) VOSTREL_CHECK(try_resize(s.wsum[k], cells[k], "histogram bin rows"));
    gp[k] = s.ghc[k].data();
    wp[k] = weighted ? s.wsum[k].data() : nullptr;
  }
  const Result<void> counted =
      count_run(design, in, group, std::span(gp.data(), group.size()), std::span(wp.data(), group.size()));
  // The scan writes every cell to the staging rows and advances only past
  // touched ones, so it runs without a branch per cell; the touched cells
  // come out in index order, as before. Every bin row is cleared whatever
  // happens, so the scratch stays zero for the next chunk.
  thread_local std::vector<SparseCell> stage;
  thread_local std::vector<double> stage_w;
  std::size_t most = 0;
  for (std::size_t k = 0; k < group.size(); ++k) most = std::max(most, cells[k]);
  Result<void> kept = counted;
  if (kept && stage.size() < most) kept = try_resize(stage, most, "histogram chunk cells");
  if (kept && weighted && stage_w.size() < most) kept = try_resize(stage_w, most, "histogram chunk cells");
  std::vector<SparseAxis> out(group.size());
  for (std::size_t k = 0; k < group.size(); ++k) {
    GhcCell* g = gp[k];
    double* w = wp[k];
    SparseAxis& sa = out[k];
    if (kept) {
      SparseCell* st = stage.data();
      double* sw = stage_w.data();
      const std::size_t n = stage_touched(g, weighted ? w : nullptr, cells[k], 0, st, sw, 0);
      kept = try_reserve(sa.cells, n, "histogram chunk cells");
      if (kept && weighted) kept = try_reserve(sa.wsum, n, "histogram chunk cells");
      if (kept) {
        sa.cells.assign(st, st + n);
        if (weighted) sa.wsum.assign(sw, sw + n);
      }
    }
    std::fill(g, g + cells[k], GhcCell{});
    if (weighted) std::fill(w, w + cells[k], 0.0);
  }
  if (!kept) return fail(kept.error());
  return out;
}

// Chunks of a wave whose cells are held at once, per pool thread; how many
// are held never changes bits, since every wave merges in chunk order.
constexpr std::size_t kDenseChunksPerThread = 2;
// Bound on the cells one group pass holds, whatever the pool width.
constexpr std::uint64_t kDenseWaveBytes = std::uint64_t{32} << 20;

// Every chunk's cells of one wave, zero between uses: slot j holds, for axis
// k, n_leaves x nb cells from `offset[k]` on.
struct DenseSlots {
  std::vector<GhcCell> ghc;
  std::vector<double> wsum;
  std::array<std::size_t, kHistGroupAxes> offset{};
  std::size_t per_slot = 0;
};

// Adds one chunk's cells of one axis (n from cell `at` on) into the level's
// and clears them for the next wave. A chunk sum starts at +0.0 and so is
// never -0.0, and adding +0.0 leaves any other value alone: adding the
// untouched cells too gives the bits of merging only the touched ones, and so
// does skipping the cells of a leaf that has no row in the chunk.
Result<void> merge_dense_chunk(AxisHistogram& acc, std::size_t at, GhcCell* c, double* cw, std::size_t n) {
  GhcCell* a = acc.ghc.data() + at;
  bool overflow = false;
  for (std::size_t i = 0; i < n; ++i) {
    a[i].g += c[i].g;
    a[i].h += c[i].h;
    overflow |= __builtin_add_overflow(a[i].count, c[i].count, &a[i].count);
    c[i] = GhcCell{};
  }
  if (cw != nullptr) {
    double* aw = acc.wsum.data() + at;
    for (std::size_t i = 0; i < n; ++i) {
      aw[i] += cw[i];
      cw[i] = 0.0;
    }
  }
  if (overflow) return fail(internal_error("axis histogram chunk count overflow"));
  return {};
}

// The leaves a chunk's rows fall in (leaf ids are bytes). The rows of the
// smaller children touch half the level's leaves, so the merge of their
// chunks skips the other half.
using LeafSet = std::array<bool, 256>;

// The chunked pass of levels whose bin rows fit a core's cache: every chunk
// counts into its own zeroed cells, and each axis then adds the wave's
// chunks in chunk order. The slots are allocated once per pass and cleared by
// the merge, so no chunk allocates or scans its cells.
Result<std::vector<AxisHistogram>> dense_group_pass(const HistDesign& design, const HistRows& in,
                                                    std::span<const std::uint32_t> group,
                                                    std::vector<AxisHistogram> acc) {
  VOSTREL_CHECK(check_group(design, in, group));
  const bool weighted = !in.wsum_from_counts;
  DenseSlots slots;
  for (std::size_t k = 0; k < group.size(); ++k) {
    std::uint64_t cells = 0;
    if (mul_overflows(in.n_leaves, design.n_bins[group[k]], &cells) || cells > (SIZE_MAX >> 8) - slots.per_slot)
      return fail(internal_error("histogram shape overflows usize"));
    if (k >= acc.size() || acc[k].ghc.size() != cells || (weighted && acc[k].wsum.size() != cells))
      return fail(internal_error("axis histogram chunk shape mismatch"));
    slots.offset[k] = slots.per_slot;
    slots.per_slot += cells;
  }
  const std::size_t n_rows = in.rows.size();
  const std::size_t n_chunks = (n_rows + kHistChunkRows - 1) / kHistChunkRows;
  const std::uint64_t slot_bytes = slots.per_slot * (sizeof(GhcCell) + (weighted ? sizeof(double) : 0));
  const std::size_t by_width = kDenseChunksPerThread * parallel::current_num_threads();
  const std::size_t by_bytes = slot_bytes == 0 ? n_chunks : std::max<std::uint64_t>(1, kDenseWaveBytes / slot_bytes);
  const std::size_t wave = std::max<std::size_t>(1, std::min({n_chunks, by_width, by_bytes}));
  VOSTREL_CHECK(try_resize(slots.ghc, wave * slots.per_slot, "histogram chunk cells"));
  if (weighted) VOSTREL_CHECK(try_resize(slots.wsum, wave * slots.per_slot, "histogram chunk cells"));
  std::vector<LeafSet> present;
  VOSTREL_CHECK(try_resize(present, wave, "histogram chunk leaves"));

  for (std::size_t c0 = 0; c0 < n_chunks; c0 += wave) {
    const std::size_t c1 = std::min(n_chunks, c0 + wave);
    VOSTREL_CHECK(parallel::try_for_each(c1 - c0, [&](std::size_t j) -> Result<void> {
      const std::size_t lo = (c0 + j) * kHistChunkRows;
      HistRows run = in;
      run.rows = in.rows.subspan(lo, std::min(n_rows, lo + kHistChunkRows) - lo);
      std::array<GhcCell*, kHistGroupAxes> gp{};
      std::array<double*, kHistGroupAxes> wp{};
      for (std::size_t k = 0; k < group.size(); ++k) {
        gp[k] = slots.ghc.data() + j * slots.per_slot + slots.offset[k];
        if (weighted) wp[k] = slots.wsum.data() + j * slots.per_slot + slots.offset[k];
      }
      VOSTREL_CHECK(
          count_run(design, run, group, std::span(gp.data(), group.size()), std::span(wp.data(), group.size())));
      // count_run has checked every row and its leaf id.
      LeafSet& seen = present[j];
      seen.fill(false);
      if (in.n_leaves == 1) {
        seen[0] = true;
      } else {
        for (std::uint32_t r : run.rows) seen[in.leaf_of_row[r]] = true;
      }
      return {};
    }));
    // Axes merge independently; each one takes its chunks in chunk order.
    VOSTREL_CHECK(parallel::try_for_each(group.size(), [&](std::size_t k) -> Result<void> {
      const std::size_t nb = design.n_bins[group[k]];
      const std::size_t leaves = std::min<std::uint64_t>(in.n_leaves, present[0].size());
      for (std::size_t j = 0; j < c1 - c0; ++j) {
        for (std::size_t l = 0; l < leaves; ++l) {
          if (!present[j][l]) continue;
          const std::size_t at = j * slots.per_slot + slots.offset[k] + l * nb;
          VOSTREL_CHECK(merge_dense_chunk(acc[k], l * nb, slots.ghc.data() + at,
                                          weighted ? slots.wsum.data() + at : nullptr, nb));
        }
      }
      return {};
    }));
  }
  return acc;
}

Result<std::vector<AxisHistogram>> build_histograms_impl(const HistDesign& design, const HistRows& in,
                                                         std::span<const std::uint32_t> group, bool count_wsum) {
  if (group.size() > kHistGroupAxes) return fail(internal_error("chunk axis escaped"));
  std::array<AxisAcc, kHistGroupAxes> acc{};
  std::array<std::size_t, kHistGroupAxes> col_len{};
  for (std::size_t k = 0; k < group.size(); ++k) {
    const std::uint32_t a = group[k];
    if (a >= design.columns.size()) return fail(internal_error("axis has no column"));
    if (a >= design.n_bins.size()) return fail(internal_error("axis has no grid"));
    acc[k].col = design.columns[a].data();
    acc[k].nb = design.n_bins[a];
    col_len[k] = design.columns[a].size();
  }
  if (in.n_leaves > (std::uint64_t{1} << 56) - 1) return fail(internal_error("histogram shape overflows usize"));
  const bool weighted = !in.wsum_from_counts;
  const bool single = in.n_leaves == 1;
  std::vector<AxisHistogram> out;
  out.reserve(group.size());
  for (std::size_t k = 0; k < group.size(); ++k) {
    out.push_back(VOSTREL_TRY(alloc_axis_histograms(in.n_leaves, acc[k].nb)));
    if (in.wsum_from_counts && !count_wsum) {
      out[k].wsum.clear();
      out[k].wsum.shrink_to_fit();
    }
    acc[k].ghc = out[k].ghc.data();
    acc[k].wsum = out[k].wsum.data();
  }
  VOSTREL_CHECK(check_rows(in, std::span(acc.data(), group.size()), std::span(col_len.data(), group.size()), single,
                           weighted));
  std::array<bool, kHistGroupAxes> bad{};
  const std::uint8_t leaf_or = dispatch(in, std::span(acc.data(), group.size()), bad, weighted, single);
  if (single && leaf_or != 0) return fail(internal_error("leaf id out of histogram range"));
  for (std::size_t k = 0; k < group.size(); ++k) {
    if (acc[k].nb > 256) return fail(internal_error("bin cells"));
    if (bad[k]) return fail(internal_error("bin id out of histogram range"));
    if (in.wsum_from_counts && count_wsum)
      for (std::size_t i = 0; i < out[k].ghc.size(); ++i) out[k].wsum[i] = static_cast<double>(out[k].ghc[i].count);
  }
  return out;
}

}  // namespace

Result<std::vector<AxisHistogram>> assemble_axis_histograms(const HistDesign& design, const HistRows& in,
                                                            std::span<const std::uint32_t> axes) {
  const std::size_t n_groups = (axes.size() + kHistGroupAxes - 1) / kHistGroupAxes;
  auto groups = VOSTREL_TRY(parallel::collect(n_groups, [&](std::size_t gi) {
    const std::size_t lo = gi * kHistGroupAxes;
    return group_pass(design, in, axes.subspan(lo, std::min(kHistGroupAxes, axes.size() - lo)));
  }));
  std::vector<AxisHistogram> out;
  out.reserve(axes.size());
  for (auto& g : groups)
    for (auto& a : g) out.push_back(std::move(a));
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

Result<LevelHistogram> assemble_histograms(const HistDesign& design, const HistRows& in,
                                           std::span<const std::uint32_t> axes) {
  const std::uint64_t n_bins = VOSTREL_TRY(level_bin_count(design, axes));
  auto per_axis = VOSTREL_TRY(assemble_axis_histograms(design, in, axes));
  LevelHistogram out = VOSTREL_TRY(alloc_histograms(in.n_leaves, axes.size(), n_bins));
  if (per_axis.size() > axes.size()) return fail(internal_error("axis pos escaped"));
  const std::uint64_t n_axes = axes.size();
  for (std::uint64_t p = 0; p < per_axis.size(); ++p) {
    const std::uint64_t nb = design.n_bins[axes[p]];
    const AxisHistogram& src = per_axis[p];
    if (src.ghc.size() < in.n_leaves * nb) return fail(internal_error("sub ghc"));
    if (src.wsum.size() < in.n_leaves * nb) return fail(internal_error("sub wsum"));
    for (std::uint64_t l = 0; l < in.n_leaves; ++l) {
      const GhcCell* s = src.ghc.data() + l * nb;
      const double* sw = src.wsum.data() + l * nb;
      const std::uint64_t d = (l * n_axes + p) * n_bins;
      for (std::uint64_t b = 0; b < nb; ++b) {
        out.g[d + b] = s[b].g;
        out.h[d + b] = s[b].h;
        out.count[d + b] = s[b].count;
        out.wsum[d + b] = sw[b];
      }
    }
  }
  return out;
}

}  // namespace vostrel
