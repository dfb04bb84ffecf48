#include "engine/hist/quant.hpp"

#include <algorithm>
#include <cmath>

#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

std::int32_t round_with_coin(double v, std::uint64_t seed, std::uint32_t round, std::uint32_t key) {
  const double f = std::floor(v);
  const double d = v - f;
  double out = f;
  if (d > 0.5) {
    out = f + 1.0;
  } else if (d == 0.5) {
    if (quant_coin(seed, round, key) < 0.5) out = f + 1.0;
  }
  return static_cast<std::int32_t>(out);
}

float quant_scale(double m) {
  if (!(m > 0.0)) return 1.0f;
  return static_cast<float>(std::min(1073741823.5 / m, 3.4028234663852886e38));
}

Result<QuantAxisHistogram> alloc_quant_axis(std::uint64_t n_leaves, std::uint64_t n_bins) {
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(n_leaves, n_bins, &cells) || cells > SIZE_MAX / sizeof(std::int64_t))
    return fail(internal_error("histogram shape overflows usize"));
  QuantAxisHistogram out;
  VOSTREL_CHECK(try_resize(out.g, cells, "axis quant histogram g"));
  VOSTREL_CHECK(try_resize(out.h, cells, "axis quant histogram h"));
  VOSTREL_CHECK(try_resize(out.wsum, cells, "axis quant histogram wsum"));
  VOSTREL_CHECK(try_resize(out.count, cells, "axis quant histogram count"));
  return out;
}

template <bool Weighted>
void count_quant(const std::uint8_t* col, const QuantGradHess& q, const HistRows& in, std::uint64_t n_bins,
                 QuantGhcCell* ghc, double* wsum) {
  const std::uint8_t* leaf_of_row = in.leaf_of_row.data();
  const std::int32_t* g = q.g.data();
  const std::int32_t* h = q.h.data();
  const float* w = in.weights.data();
  for (std::uint32_t r : in.rows) {
    const std::size_t c = leaf_of_row[r] * n_bins + col[r];
    QuantGhcCell& cell = ghc[c];
    cell.g += g[r];
    cell.h += h[r];
    cell.count += 1;
    if constexpr (Weighted) wsum[c] += static_cast<double>(w[r]);
  }
}

// The touched cells of one axis over one chunk, in index order.
struct QuantSparse {
  std::vector<std::uint32_t> index;
  std::vector<QuantGhcCell> cells;
  std::vector<double> wsum;  // weights read only
};

// Per-thread chunk cells, all zero between uses (see the full-precision build).
struct QuantScratch {
  std::vector<QuantGhcCell> ghc;
  std::vector<double> wsum;
};

QuantScratch& quant_scratch() {
  thread_local QuantScratch s;
  return s;
}

Result<void> check_quant_rows(const HistDesign& design, const QuantGradHess& q, const HistRows& in,
                              std::uint32_t axis, std::uint64_t n_bins) {
  if (axis >= design.columns.size()) return fail(internal_error("axis has no column"));
  const std::span<const std::uint8_t> col = design.columns[axis];
  const bool weighted = !in.wsum_from_counts;
  for (std::uint32_t r : in.rows) {
    if (r >= col.size()) return fail(internal_error("quant row out of column"));
    if (r >= in.leaf_of_row.size()) return fail(internal_error("quant row out of leaf map"));
    if (col[r] >= n_bins || in.leaf_of_row[r] >= in.n_leaves)
      return fail(internal_error("leaf or bin id out of quant histogram range"));
    if (r >= q.g.size()) return fail(internal_error("qgh.g"));
    if (r >= q.h.size()) return fail(internal_error("qgh.h"));
    if (weighted && r >= in.weights.size()) return fail(internal_error("quant weight"));
  }
  return {};
}

Result<QuantSparse> sparse_quant_chunk(const HistDesign& design, const QuantGradHess& q, const HistRows& in,
                                       std::uint32_t axis, std::uint64_t n_bins) {
  VOSTREL_CHECK(check_quant_rows(design, q, in, axis, n_bins));
  const std::size_t cells = in.n_leaves * n_bins;
  const bool weighted = !in.wsum_from_counts;
  QuantScratch& s = quant_scratch();
  if (s.ghc.size() < cells) VOSTREL_CHECK(try_resize(s.ghc, cells, "axis quant hot ghc"));
  if (weighted && s.wsum.size() < cells) VOSTREL_CHECK(try_resize(s.wsum, cells, "axis quant hot wsum"));
  const std::uint8_t* col = design.columns[axis].data();
  if (weighted) {
    count_quant<true>(col, q, in, n_bins, s.ghc.data(), s.wsum.data());
  } else {
    count_quant<false>(col, q, in, n_bins, s.ghc.data(), nullptr);
  }
  // Branch-free scan (see the full-precision build): every cell is staged,
  // only touched ones advance the cursor, and the bin rows are cleared after.
  thread_local std::vector<std::uint32_t> stage_i;
  thread_local std::vector<QuantGhcCell> stage_c;
  thread_local std::vector<double> stage_w;
  Result<void> kept = {};
  if (stage_i.size() < cells) kept = try_resize(stage_i, cells, "axis quant chunk cells");
  if (kept && stage_c.size() < cells) kept = try_resize(stage_c, cells, "axis quant chunk cells");
  if (kept && weighted && stage_w.size() < cells) kept = try_resize(stage_w, cells, "axis quant chunk cells");
  QuantSparse out;
  if (kept) {
    std::size_t n = 0;
    const QuantGhcCell* ghc = s.ghc.data();
    const double* ws = s.wsum.data();
    for (std::size_t i = 0; i < cells; ++i) {
      stage_i[n] = static_cast<std::uint32_t>(i);
      stage_c[n] = ghc[i];
      if (weighted) stage_w[n] = ws[i];
      n += ghc[i].count != 0;
    }
    kept = try_reserve(out.index, n, "axis quant chunk cells");
    if (kept) kept = try_reserve(out.cells, n, "axis quant chunk cells");
    if (kept && weighted) kept = try_reserve(out.wsum, n, "axis quant chunk cells");
    if (kept) {
      out.index.assign(stage_i.begin(), stage_i.begin() + n);
      out.cells.assign(stage_c.begin(), stage_c.begin() + n);
      if (weighted) out.wsum.assign(stage_w.begin(), stage_w.begin() + n);
    }
  }
  std::fill(s.ghc.begin(), s.ghc.begin() + cells, QuantGhcCell{});
  if (weighted) std::fill(s.wsum.begin(), s.wsum.begin() + cells, 0.0);
  if (!kept) return fail(kept.error());
  return out;
}

// Untouched cells add integer zeros and a +0.0 weight sum, which change
// nothing, so only the touched cells are merged.
Result<void> merge_quant_sparse(QuantAxisHistogram& acc, const QuantSparse& chunk, bool weighted) {
  for (std::size_t j = 0; j < chunk.index.size(); ++j) {
    const std::uint32_t i = chunk.index[j];
    if (i >= acc.g.size() || i >= acc.h.size() || i >= acc.count.size())
      return fail(internal_error("axis quant histogram chunk shape mismatch"));
    acc.g[i] += chunk.cells[j].g;
    acc.h[i] += chunk.cells[j].h;
    if (__builtin_add_overflow(acc.count[i], chunk.cells[j].count, &acc.count[i]))
      return fail(internal_error("axis quant histogram chunk count overflow"));
    if (weighted) acc.wsum[i] += chunk.wsum[j];
  }
  return {};
}

Result<QuantAxisHistogram> quant_axis_pass(const HistDesign& design, const QuantGradHess& q, const HistRows& in,
                                           std::uint32_t axis, std::uint64_t n_bins) {
  QuantAxisHistogram acc = VOSTREL_TRY(alloc_quant_axis(in.n_leaves, n_bins));
  const std::size_t n_rows = in.rows.size();
  if (n_rows < kHistChunkedFrom) {
    auto chunk = VOSTREL_TRY(build_quant_histograms(design, q, in, axis, n_bins));
    VOSTREL_CHECK(merge_quant_chunk(acc, chunk));
    return acc;
  }
  const std::size_t n_chunks = (n_rows + kHistChunkRows - 1) / kHistChunkRows;
  const bool weighted = !in.wsum_from_counts;
  const std::size_t wave = hist_wave_chunks(kHistChunkRows * (sizeof(QuantGhcCell) + 12));
  for (std::size_t c0 = 0; c0 < n_chunks; c0 += wave) {
    const std::size_t c1 = std::min(n_chunks, c0 + wave);
    const std::size_t r0 = c0 * kHistChunkRows;
    const std::size_t r1 = std::min(n_rows, c1 * kHistChunkRows);
    auto chunks = VOSTREL_TRY(parallel::chunked_collect(
        r1 - r0, kHistChunkRows, [&](std::size_t lo, std::size_t hi) -> Result<QuantSparse> {
          HistRows run = in;
          run.rows = in.rows.subspan(r0 + lo, hi - lo);
          return sparse_quant_chunk(design, q, run, axis, n_bins);
        }));
    for (const auto& chunk : chunks) VOSTREL_CHECK(merge_quant_sparse(acc, chunk, weighted));
  }
  if (!weighted)
    for (std::size_t i = 0; i < acc.wsum.size(); ++i) acc.wsum[i] = static_cast<double>(acc.count[i]);
  return acc;
}

}  // namespace

double quant_coin(std::uint64_t seed, std::uint32_t round, std::uint32_t key) {
  const std::uint64_t base = seed ^ 0x3e08d64756aeb12bULL ^ (static_cast<std::uint64_t>(round) * 0x9e3779b97f4a7c15ULL);
  std::uint64_t z = (static_cast<std::uint64_t>(key) * 0x94d049bb133111ebULL) ^ base;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z = z ^ (z >> 31);
  return static_cast<double>((z >> 11) + 1) * 0x1p-53;
}

Result<QuantGradHess> quantize_grad_hess(std::span<const float> g, std::span<const float> h, std::uint64_t seed,
                                         std::uint32_t round) {
  if (g.size() != h.size())
    return fail(CoreError::shape_mismatch(str_cat("GradHess g len ", g.size(), " != h len ", h.size())));
  double mg = 0.0;
  double mh = 0.0;
  for (std::size_t r = 0; r < g.size(); ++r) {
    if (!std::isfinite(g[r]) || !std::isfinite(h[r]))
      return fail(CoreError::invalid_input(str_cat("GradHess row ", r, " must be finite before quantization")));
    mg = std::max(mg, std::fabs(static_cast<double>(g[r])));
    mh = std::max(mh, std::fabs(static_cast<double>(h[r])));
  }
  QuantGradHess q;
  q.g_scale = quant_scale(mg);
  q.h_scale = quant_scale(mh);
  q.g.resize(g.size());
  q.h.resize(h.size());
  const double gs = q.g_scale;
  const double hs = q.h_scale;
  for (std::size_t r = 0; r < g.size(); ++r) {
    if (r >= (std::size_t{1} << 31)) return fail(CoreError::invalid_input("quantization row coordinate overflowed"));
    const std::uint32_t key = static_cast<std::uint32_t>(2 * r);
    q.g[r] = round_with_coin(static_cast<double>(g[r]) * gs, seed, round, key);
    q.h[r] = round_with_coin(static_cast<double>(h[r]) * hs, seed, round, key + 1);
  }
  return q;
}

Result<QuantChunkHistogram> build_quant_histograms(const HistDesign& design, const QuantGradHess& q,
                                                   const HistRows& in, std::uint32_t axis, std::uint64_t n_bins) {
  if (axis >= design.columns.size()) return fail(internal_error("axis has no column"));
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(in.n_leaves, n_bins, &cells) || cells > SIZE_MAX / sizeof(QuantGhcCell))
    return fail(internal_error("histogram shape overflows usize"));
  QuantChunkHistogram out;
  VOSTREL_CHECK(try_resize(out.ghc, cells, "axis quant hot ghc"));
  VOSTREL_CHECK(try_resize(out.wsum, cells, "axis quant hot wsum"));
  const std::span<const std::uint8_t> col = design.columns[axis];
  const bool weighted = !in.wsum_from_counts;
  // Checked pass in the row order of the errors; the kernel then runs unchecked.
  VOSTREL_CHECK(check_quant_rows(design, q, in, axis, n_bins));
  if (weighted) {
    count_quant<true>(col.data(), q, in, n_bins, out.ghc.data(), out.wsum.data());
  } else {
    count_quant<false>(col.data(), q, in, n_bins, out.ghc.data(), out.wsum.data());
    for (std::size_t i = 0; i < cells; ++i) out.wsum[i] = static_cast<double>(out.ghc[i].count);
  }
  return out;
}

Result<void> merge_quant_chunk(QuantAxisHistogram& acc, const QuantChunkHistogram& chunk) {
  if (acc.g.size() != chunk.ghc.size() || acc.wsum.size() != chunk.wsum.size())
    return fail(internal_error("axis quant histogram chunk shape mismatch"));
  if (acc.h.size() < chunk.ghc.size()) return fail(internal_error("qhist h cell"));
  if (acc.count.size() < chunk.ghc.size()) return fail(internal_error("qhist count cell"));
  for (std::size_t i = 0; i < chunk.ghc.size(); ++i) {
    acc.g[i] += chunk.ghc[i].g;
    acc.h[i] += chunk.ghc[i].h;
    if (__builtin_add_overflow(acc.count[i], chunk.ghc[i].count, &acc.count[i]))
      return fail(internal_error("axis quant histogram chunk count overflow"));
  }
  for (std::size_t i = 0; i < chunk.wsum.size(); ++i) acc.wsum[i] += chunk.wsum[i];
  return {};
}

Result<std::vector<QuantAxisHistogram>> assemble_quant_axis_histograms(const HistDesign& design,
                                                                       const QuantGradHess& q, const HistRows& in,
                                                                       std::span<const std::uint32_t> axes,
                                                                       std::uint64_t n_bins) {
  return parallel::collect(axes.size(), [&](std::size_t p) { return quant_axis_pass(design, q, in, axes[p], n_bins); });
}

Result<LevelHistogram> assemble_quant_histograms(const HistDesign& design, const QuantGradHess& q,
                                                 const HistRows& in, std::span<const std::uint32_t> axes) {
  const std::uint64_t n_bins = VOSTREL_TRY(level_bin_count(design, axes));
  auto per_axis = VOSTREL_TRY(assemble_quant_axis_histograms(design, q, in, axes, n_bins));
  LevelHistogram out = VOSTREL_TRY(alloc_histograms(in.n_leaves, axes.size(), n_bins));
  const double inv_g = 1.0 / static_cast<double>(q.g_scale);
  const double inv_h = 1.0 / static_cast<double>(q.h_scale);
  const std::uint64_t n_axes = axes.size();
  const std::uint64_t width = in.n_leaves * n_bins;
  for (std::uint64_t p = 0; p < per_axis.size(); ++p) {
    const QuantAxisHistogram& src = per_axis[p];
    if (src.g.size() < width) return fail(internal_error("sub quant g"));
    if (src.h.size() < width) return fail(internal_error("sub quant h"));
    if (src.wsum.size() < width) return fail(internal_error("sub quant wsum"));
    if (src.count.size() < width) return fail(internal_error("sub quant count"));
    for (std::uint64_t l = 0; l < in.n_leaves; ++l) {
      const std::uint64_t s = l * n_bins;
      const std::uint64_t d = (l * n_axes + p) * n_bins;
      for (std::uint64_t b = 0; b < n_bins; ++b) {
        out.g[d + b] = static_cast<double>(src.g[s + b]) * inv_g;
        out.h[d + b] = static_cast<double>(src.h[s + b]) * inv_h;
        out.wsum[d + b] = src.wsum[s + b];
        out.count[d + b] = src.count[s + b];
      }
    }
  }
  return out;
}

}  // namespace vostrel
