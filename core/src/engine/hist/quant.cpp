#include "engine/hist/quant.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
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
using hist_fold::kTaskAxes;
using hist_fold::RunIndex;
using hist_fold::with_axes;

// round(v, key): floor F, then F + 1 when v - F exceeds one half, and a coin
// for an exact half. For the magnitudes quantization meets the floor is an
// integer conversion and the comparisons become flags: the signs and
// fractions of gradients are random, so branches on them would be mispredicted
// about every other row. The same integer as the floating-point steps.
[[gnu::always_inline]] inline std::int32_t round_with_coin(double v, std::uint64_t seed, std::uint32_t round,
                                                          std::uint32_t key) {
  std::int64_t out;
  double d;
  if (std::fabs(v) < 0x1p52) [[likely]] {
    const std::int64_t t = static_cast<std::int64_t>(v);  // toward zero
    const std::int64_t f = t - static_cast<std::int64_t>(static_cast<double>(t) > v);
    d = v - static_cast<double>(f);
    out = f + static_cast<std::int64_t>(d > 0.5);
  } else {
    const double f = std::floor(v);
    d = v - f;
    out = static_cast<std::int64_t>(d > 0.5 ? f + 1.0 : f);
  }
  if (d == 0.5) [[unlikely]]
    out += static_cast<std::int64_t>(quant_coin(seed, round, key) < 0.5);
  return static_cast<std::int32_t>(out);
}

// out[r] = round(x[r] widened to float64 x scale, key 2r + parity) for r in
// [lo, hi). With `pairs` (every scaled magnitude below 2^31), two rows at a
// time: every step is exact (a product of two 24-bit significands, integer
// conversions of integers, a difference of nearby values), so each value is
// the one the scalar steps give.
void quantize_rows(const float* x, std::int32_t* out, std::size_t lo, std::size_t hi, double scale,
                   [[maybe_unused]] bool pairs, std::uint64_t seed, std::uint32_t round, std::uint32_t parity) {
  std::size_t r = lo;
#if defined(__SSE2__)
  if (pairs) {
    const __m128d sc = _mm_set1_pd(scale);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d half = _mm_set1_pd(0.5);
    for (; r + 2 <= hi; r += 2) {
      const __m128 xf = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(x + r)));
      const __m128d v = _mm_mul_pd(_mm_cvtps_pd(xf), sc);
      const __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(v));  // toward zero
      const __m128d f = _mm_sub_pd(t, _mm_and_pd(_mm_cmpgt_pd(t, v), one));
      const __m128d d = _mm_sub_pd(v, f);
      const __m128d q = _mm_add_pd(f, _mm_and_pd(_mm_cmpgt_pd(d, half), one));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + r), _mm_cvttpd_epi32(q));
      const int tie = _mm_movemask_pd(_mm_cmpeq_pd(d, half));
      if (tie != 0) [[unlikely]] {
        for (std::size_t k = 0; k < 2; ++k)
          if ((tie >> k) & 1)
            out[r + k] += static_cast<std::int32_t>(
                quant_coin(seed, round, static_cast<std::uint32_t>(2 * (r + k)) + parity) < 0.5);
      }
    }
  }
#endif
  for (; r < hi; ++r)
    out[r] = round_with_coin(static_cast<double>(x[r]) * scale, seed, round,
                             static_cast<std::uint32_t>(2 * r) + parity);
}

float quant_scale(double m) {
  if (!(m > 0.0)) return 1.0f;
  return static_cast<float>(std::min(1073741823.5 / m, 3.4028234663852886e38));
}

// What the first pass finds in one chunk of rows: the first row whose
// gradient or hessian is not finite (none: SIZE_MAX), else the largest
// magnitudes. A maximum is exact in any order, and widening to float64 keeps
// it, so the chunks' maxima give the serial pass's.
struct ChunkPeak {
  std::size_t bad = SIZE_MAX;
  float mg = 0.0f;
  float mh = 0.0f;
};

ChunkPeak chunk_peak(const float* g, const float* h, std::size_t lo, std::size_t hi) {
  float mg = 0.0f;
  float mh = 0.0f;
  bool finite = true;
  std::size_t r = lo;
#if defined(__SSE2__)
  // Four rows at a time; a non-finite value clears the finite flag, and the
  // maxima are then not read.
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 largest = _mm_set1_ps(FLT_MAX);
  __m128 vg = _mm_setzero_ps();
  __m128 vh = _mm_setzero_ps();
  __m128 ok = _mm_castsi128_ps(_mm_set1_epi32(-1));
  for (; r + 4 <= hi; r += 4) {
    const __m128 ag = _mm_and_ps(_mm_loadu_ps(g + r), magnitude);
    const __m128 ah = _mm_and_ps(_mm_loadu_ps(h + r), magnitude);
    ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmple_ps(ag, largest), _mm_cmple_ps(ah, largest)));
    vg = _mm_max_ps(vg, ag);
    vh = _mm_max_ps(vh, ah);
  }
  finite = _mm_movemask_ps(ok) == 0xf;
  alignas(16) float lanes_g[4];
  alignas(16) float lanes_h[4];
  _mm_store_ps(lanes_g, vg);
  _mm_store_ps(lanes_h, vh);
  for (std::size_t k = 0; k < 4; ++k) {
    mg = std::max(mg, lanes_g[k]);
    mh = std::max(mh, lanes_h[k]);
  }
#endif
  for (; r < hi; ++r) {
    const float ag = std::fabs(g[r]);
    const float ah = std::fabs(h[r]);
    finite &= (ag <= FLT_MAX) & (ah <= FLT_MAX);
    mg = std::max(mg, ag);
    mh = std::max(mh, ah);
  }
  ChunkPeak p{SIZE_MAX, mg, mh};
  if (!finite)
    for (std::size_t i = lo; i < hi; ++i)
      if (!std::isfinite(g[i]) || !std::isfinite(h[i])) {
        p.bad = i;
        break;
      }
  return p;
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

// A bin row holds the 256 codes and a sink cell for codes at or above the
// level's bin count, checked after each leaf.
constexpr std::size_t kSink = 256;
constexpr std::size_t kCellRow = 264;

// Rows fewer than this fraction of a bin row are merged cell by cell.
constexpr std::size_t kSparseRunDiv = 4;

// Zeroed bin rows of one task and one leaf, per axis: the integer g sum of a
// bin beside its h sum with the row count packed above it (one two-lane add
// per row and axis, no count of its own), and the weight sums.
struct QuantScratch {
  alignas(64) std::int64_t gh[kTaskAxes][kCellRow][2];
  alignas(64) double w[kTaskAxes][kCellRow];
};

// The h lane of a cell holds h + count * 2^47. A flush covers at most
// kFlushRows rows, so |h| < 2^46 for any 32-bit values and count * 2^47 stays
// below 2^63: (lane + 2^46) >> 47 is the count, and the rest is h.
constexpr int kCountShift = 47;
constexpr std::int64_t kCountUnit = std::int64_t{1} << kCountShift;
constexpr std::int64_t kHBias = std::int64_t{1} << (kCountShift - 1);
constexpr std::size_t kFlushRows = std::size_t{1} << 15;

inline std::uint32_t lane_count(std::int64_t lane) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(lane + kHBias) >> kCountShift);
}

Result<ScratchLease<QuantScratch>> quant_scratch() {
  return thread_scratch<QuantScratch>("axis quant hot ghc", [] {});
}

struct QuantSource {
  const std::uint32_t* list = nullptr;
  const std::int32_t* g = nullptr;
  const std::int32_t* h = nullptr;
  const float* w = nullptr;
  std::array<const std::uint8_t*, kTaskAxes> codes{};
  std::size_t nb = 0;  // the level's bin count, at most 256
};

// The pass's partial cells (as the full passes keep them): per later chunk
// range, integer g and h side by side once per (leaf, axis) and counts, and
// the weight sums of each chunk.
struct QuantPart {
  double* gh = nullptr;
  double* w = nullptr;
  std::uint32_t* c = nullptr;
  std::size_t row = 0;
};

// Counts one run of rows into the scratch bin rows.
template <bool Weighted, std::size_t N>
void count_run(const QuantSource& src, std::size_t lo, std::size_t hi, QuantScratch& s) {
  const std::uint32_t* __restrict list = src.list;
  const std::int32_t* __restrict g = src.g;
  const std::int32_t* __restrict h = src.h;
  const float* __restrict w = src.w;
  std::array<const std::uint8_t*, N> codes;
  for (std::size_t k = 0; k < N; ++k) codes[k] = src.codes[k];
  const std::size_t nb = src.nb;
#if defined(__SSE2__)
  const __m128i unit = _mm_set_epi64x(kCountUnit, 0);
#endif
  for (std::size_t i = lo; i < hi; ++i) {
    const std::size_t r = list[i];
#if defined(__SSE2__)
    // [g, h] sign-extended into two 64-bit lanes, one count on h's.
    const __m128i x = _mm_unpacklo_epi32(_mm_cvtsi32_si128(g[r]), _mm_cvtsi32_si128(h[r]));
    const __m128i ghr = _mm_add_epi64(_mm_unpacklo_epi32(x, _mm_srai_epi32(x, 31)), unit);
#else
    const std::int64_t gr = g[r];
    const std::int64_t hr = h[r] + kCountUnit;
#endif
    double wr = 0.0;
    if constexpr (Weighted) wr = w[r];
#pragma GCC unroll 4
    for (std::size_t k = 0; k < N; ++k) {
      const std::size_t code = codes[k][r];
      const std::size_t b = code < nb ? code : kSink;
      std::int64_t* cell = s.gh[k][b];
#if defined(__SSE2__)
      __m128i* c = reinterpret_cast<__m128i*>(cell);
      _mm_store_si128(c, _mm_add_epi64(_mm_load_si128(c), ghr));
#else
      cell[0] += gr;
      cell[1] += hr;
#endif
      if constexpr (Weighted) s.w[k][b] += wr;
    }
  }
}

// Adds the first n cells of a scratch bin row to integer g and h sums held in
// the bits of float64 cells (g[i], h[i], or side by side in lanes[2i],
// lanes[2i + 1]) and to counts, and clears them.
template <bool Lanes>
void flush_row(std::int64_t (*__restrict gh)[2], double* __restrict g, double* __restrict h,
               std::uint32_t* __restrict cnt, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i bias = _mm_set1_epi64x(kHBias);
  for (; i + 2 <= n; i += 2) {
    __m128i* p0 = reinterpret_cast<__m128i*>(gh[i]);
    __m128i* p1 = reinterpret_cast<__m128i*>(gh[i + 1]);
    const __m128i a = _mm_load_si128(p0);
    const __m128i b = _mm_load_si128(p1);
    const __m128i lanes_h = _mm_unpackhi_epi64(a, b);
    const __m128i c = _mm_srli_epi64(_mm_add_epi64(lanes_h, bias), kCountShift);
    const __m128i hs = _mm_sub_epi64(lanes_h, _mm_slli_epi64(c, kCountShift));
    const __m128i gs = _mm_unpacklo_epi64(a, b);
    if constexpr (Lanes) {
      __m128i* d0 = reinterpret_cast<__m128i*>(g + 2 * i);
      __m128i* d1 = reinterpret_cast<__m128i*>(g + 2 * i + 2);
      _mm_storeu_si128(d0, _mm_add_epi64(_mm_loadu_si128(d0), _mm_unpacklo_epi64(gs, hs)));
      _mm_storeu_si128(d1, _mm_add_epi64(_mm_loadu_si128(d1), _mm_unpackhi_epi64(gs, hs)));
    } else {
      __m128i* dg = reinterpret_cast<__m128i*>(g + i);
      __m128i* dh = reinterpret_cast<__m128i*>(h + i);
      _mm_storeu_si128(dg, _mm_add_epi64(_mm_loadu_si128(dg), gs));
      _mm_storeu_si128(dh, _mm_add_epi64(_mm_loadu_si128(dh), hs));
    }
    __m128i* dc = reinterpret_cast<__m128i*>(cnt + i);
    _mm_storel_epi64(dc, _mm_add_epi32(_mm_loadl_epi64(dc), _mm_shuffle_epi32(c, _MM_SHUFFLE(3, 1, 2, 0))));
    _mm_store_si128(p0, zero);
    _mm_store_si128(p1, zero);
  }
#endif
  for (; i < n; ++i) {
    const std::uint32_t c = lane_count(gh[i][1]);
    const std::int64_t hv = gh[i][1] - static_cast<std::int64_t>(c) * kCountUnit;
    if constexpr (Lanes) {
      hist_cells::add_int_bits(g + 2 * i, gh[i][0]);
      hist_cells::add_int_bits(g + 2 * i + 1, hv);
    } else {
      hist_cells::add_int_bits(g + i, gh[i][0]);
      hist_cells::add_int_bits(h + i, hv);
    }
    cnt[i] += c;
    gh[i][0] = 0;
    gh[i][1] = 0;
  }
}

// Adds a run's weight sums into dst (the level record's bin row, after the
// chunks before it, or a zeroed partial row) and clears them. A run's sum
// starts at +0.0, so adding an untouched cell changes nothing: short runs
// add only the cells of their own codes.
template <std::size_t N>
void fold_run_weights(const QuantSource& src, std::size_t lo, std::size_t hi, const std::array<double*, N>& dst,
                      QuantScratch& s) {
  const std::size_t nb = src.nb;
  for (std::size_t k = 0; k < N; ++k) {
    double* d = dst[k];
    double* sw = s.w[k];
    if ((hi - lo) * kSparseRunDiv < nb) {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::size_t b = src.codes[k][src.list[i]];
        if (b >= nb || sw[b] == 0.0) continue;
        d[b] += sw[b];
        sw[b] = 0.0;
      }
    } else {
      hist_cells::add_clear(d, sw, nb);
    }
    sw[kSink] = 0.0;
  }
}

// Chunks a task walks leaf by leaf before it moves on: a leaf's runs of these
// chunks accumulate in the scratch and go out once, while the rows they read
// (codes, gradients, the grouped list of up to 32,768 rows) stay in cache for
// the next leaf. Longer blocks would let the rows fall out of cache before the
// last leaf; one chunk a block would flush every bin row once per chunk.
constexpr std::size_t kBlockChunks = 4;
static_assert(kBlockChunks * kHistChunkRows <= kFlushRows && kHistChunkedFrom <= kFlushRows);

// Folds chunks [c_lo, c_hi) of leaves [l_lo, l_hi) of a task, block of chunks
// by block, leaf by leaf. The integer sums need no order, so a leaf's runs of
// every chunk of the block accumulate in the scratch and go out once: into
// the level record, or (a later chunk range) into the partial cells of chunk
// `first`, the piece's first. The weight sums go out run by run, in chunk
// order, as in the full passes (into each chunk's own partial cells there).
template <bool Weighted, std::size_t N>
bool fold_blocks(const QuantSource& src, const RunIndex& ix, const FoldTask& task, std::size_t c_lo,
                 std::size_t c_hi, std::size_t l_lo, std::size_t l_hi, bool to_record, std::size_t first,
                 LevelHistogram& out, const QuantPart& part, QuantScratch& s) {
  const std::size_t nb = src.nb;
  const std::size_t nl = task.l1 - task.l0;
  bool bad = false;
  for (std::size_t c0 = c_lo; c0 < c_hi; c0 += kBlockChunks) {
    const std::size_t c1 = std::min(c_hi, c0 + kBlockChunks);
    for (std::size_t l = l_lo; l < l_hi; ++l) {
      std::size_t rows = 0;
      for (std::size_t c = c0; c < c1; ++c) {
        const std::uint32_t* b = ix.bounds.data() + c * ix.stride;
        const std::size_t lo = b[l];
        const std::size_t hi = b[l + 1];
        if (lo == hi) continue;
        rows += hi - lo;
        count_run<Weighted, N>(src, lo, hi, s);
        if constexpr (Weighted) {
          std::array<double*, N> dst;
          for (std::size_t k = 0; k < N; ++k)
            dst[k] = to_record ? out.wsum.data() + (l * out.n_axes + task.p0 + k) * out.n_bins
                               : part.w + task.part + (((c - task.c0) * nl + (l - task.l0)) * task.n + k) * part.row;
          fold_run_weights<N>(src, lo, hi, dst, s);
        }
      }
      if (rows == 0) continue;
      for (std::size_t k = 0; k < N; ++k) {
        double* g = nullptr;
        double* h = nullptr;
        std::uint32_t* cnt = nullptr;
        if (to_record) {
          const std::size_t at = (l * out.n_axes + task.p0 + k) * out.n_bins;
          g = out.g.data() + at;
          h = out.h.data() + at;
          cnt = out.count.data() + at;
        } else {
          const std::size_t at = task.part + (((first - task.c0) * nl + (l - task.l0)) * task.n + k) * part.row;
          g = part.gh + 2 * at;
          cnt = part.c + at;
        }
        std::int64_t (*row)[2] = s.gh[k];
        if (rows * kSparseRunDiv < nb) {
          // Few rows: only the cells of their codes (a cleared cell is
          // skipped when a code repeats; a touched h lane is never 0).
          for (std::size_t c = c0; c < c1; ++c) {
            const std::uint32_t* b = ix.bounds.data() + c * ix.stride;
            for (std::size_t i = b[l]; i < b[l + 1]; ++i) {
              const std::size_t code = src.codes[k][src.list[i]];
              if (code >= nb || row[code][1] == 0) continue;
              if (to_record) {
                flush_row<false>(row + code, g + code, h + code, cnt + code, 1);
              } else {
                flush_row<true>(row + code, g + 2 * code, nullptr, cnt + code, 1);
              }
            }
          }
        } else if (to_record) {
          flush_row<false>(row, g, h, cnt, nb);
        } else {
          flush_row<true>(row, g, nullptr, cnt, nb);
        }
        if (row[kSink][1] != 0) {
          bad = true;
          row[kSink][0] = 0;
          row[kSink][1] = 0;
        }
      }
    }
  }
  return bad;
}

// The closing work of bin row (l, p): the partial cells of the later ranges
// `later` (plan tasks from `first_task` on) added (the integers of each piece
// from the chunk it started at, in any order; the weight sums chunk by chunk
// in chunk order) and cleared, then the row's integer sums turned into
// float64 with the reciprocal scales, and counts into weight sums when the
// weights are all one.
struct QuantClose {
  const RunIndex& ix;
  LevelHistogram& out;
  const QuantPart& part;
  std::span<const std::uint8_t> used;  // per plan task and chunk: a piece's integers start there
  std::size_t nb;
  bool weighted;
  double inv_g;
  double inv_h;
  bool wsum_from_counts;

  void row(std::span<const FoldTask> later, std::size_t first_task, std::size_t l, std::size_t p) const {
    const std::size_t at = (l * out.n_axes + p) * out.n_bins;
    double* g = out.g.data() + at;
    double* h = out.h.data() + at;
    double* w = out.wsum.data() + at;
    std::uint32_t* cnt = out.count.data() + at;
    for (std::size_t j = 0; j < later.size(); ++j) {
      const FoldTask& t = later[j];
      const std::size_t nl = t.l1 - t.l0;
      const std::uint8_t* starts = used.data() + (first_task + j) * ix.n_chunks;
      for (std::size_t c = t.c0; c < t.c1; ++c) {
        const std::size_t src = t.part + (((c - t.c0) * nl + (l - t.l0)) * t.n + (p - t.p0)) * part.row;
        if (starts[c] != 0) {
          hist_cells::add_clear_int_pairs(g, h, part.gh + 2 * src, nb);
          hist_cells::add_clear(cnt, part.c + src, nb);
        }
        const std::uint32_t* b = ix.bounds.data() + c * ix.stride;
        if (weighted && b[l] != b[l + 1]) hist_cells::add_clear(w, part.w + src, nb);
      }
    }
    for (std::size_t b = 0; b < out.n_bins; ++b) {
      g[b] = static_cast<double>(hist_cells::int_bits(g + b)) * inv_g;
      h[b] = static_cast<double>(hist_cells::int_bits(h + b)) * inv_h;
      if (wsum_from_counts) w[b] = static_cast<double>(cnt[b]);
    }
  }
};

// The quantized kernels of a live pass (engine/hist/live.hpp), one type per
// weighting. A step is a block of chunks, which a task counts leaf by leaf.
template <bool Weighted>
struct QuantKernels {
  using Scratch = QuantScratch;
  static constexpr std::uint32_t kStep = kBlockChunks;

  const QuantSource& base;
  std::span<const std::uint8_t* const> cols;
  const RunIndex& ix;
  std::span<const FoldTask> plan;
  const hist_fold::TaskGroups& groups;
  LevelHistogram& out;
  const QuantPart& part;
  std::span<std::uint8_t> used;
  const QuantClose& close;

  Result<ScratchLease<Scratch>> scratch() const { return quant_scratch(); }

  bool fold(const FoldTask& t, std::size_t c0, std::size_t c1, std::size_t l0, std::size_t l1, bool to_record,
            std::size_t first, Scratch& s) const {
    QuantSource src = base;
    for (std::size_t k = 0; k < t.n; ++k) src.codes[k] = cols[t.p0 + k];
    return with_axes(t.n, [&](auto n) {
      return fold_blocks<Weighted, n()>(src, ix, t, c0, c1, l0, l1, to_record, first, out, part, s);
    });
  }

  bool head(const FoldTask& t, Scratch& s) const noexcept { return fold(t, t.c0, t.c1, t.l0, t.l1, true, 0, s); }

  bool leaves(const FoldTask& t, std::uint32_t c0, std::uint32_t c1, std::uint32_t l0, std::uint32_t l1,
              Scratch& s) const noexcept {
    return fold(t, c0, c1, l0, l1, true, 0, s);
  }

  // Each piece writes only its own start's flag, read once its group is done.
  bool stash(const FoldTask& t, std::uint32_t c0, std::uint32_t c1, std::uint32_t first, Scratch& s) const noexcept {
    used[static_cast<std::size_t>(&t - plan.data()) * ix.n_chunks + first] = 1;
    return fold(t, c0, c1, t.l0, t.l1, false, first, s);
  }

  void close_leaves(const FoldTask& t, std::size_t l0, std::size_t l1) const noexcept {
    for (std::size_t l = l0; l < l1; ++l)
      for (std::size_t p = t.p0; p < t.p0 + t.n; ++p) close.row({}, 0, l, p);
  }

  // The group's bin rows are closed on the pool: the other groups may be done.
  void close_group(std::size_t i) const {
    const auto [t0, t1] = groups.group(i);
    const FoldTask& head = plan[t0];
    const std::span<const FoldTask> later(plan.data() + t0 + 1, t1 - t0 - 1);
    parallel::for_each_index(std::size_t{head.l1 - head.l0} * head.n, [&](std::size_t j) {
      close.row(later, t0 + 1, head.l0 + j / head.n, head.p0 + j % head.n);
    });
  }
};

}  // namespace

double quant_coin(std::uint64_t seed, std::uint32_t round, std::uint32_t key) {
  const std::uint64_t base = seed ^ 0x3e08d64756aeb12bULL ^ (static_cast<std::uint64_t>(round) * 0x9e3779b97f4a7c15ULL);
  std::uint64_t z = (static_cast<std::uint64_t>(key) * 0x94d049bb133111ebULL) ^ base;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z = z ^ (z >> 31);
  return static_cast<double>((z >> 11) + 1) * 0x1p-53;
}

// Both passes run on the pool in fixed chunks. The first finds each chunk's
// first non-finite row and its largest magnitudes, and the lowest such row of
// all is the serial pass's error; the second rounds each row by its own key,
// so every value is the serial pass's.
Result<QuantGradHess> quantize_grad_hess(std::span<const float> g, std::span<const float> h, std::uint64_t seed,
                                         std::uint32_t round, QuantGradHess spare) {
  if (g.size() != h.size())
    return fail(CoreError::shape_mismatch(str_cat("GradHess g len ", g.size(), " != h len ", h.size())));
  const std::size_t n = g.size();
  const std::size_t n_chunks = (n + kHistChunkRows - 1) / kHistChunkRows;
  std::vector<ChunkPeak> peaks(n_chunks);
  VOSTREL_CHECK(parallel::chunked_for(n, kHistChunkRows, kRowPassMinChunks, [&](std::size_t lo, std::size_t hi) -> Result<void> {
    peaks[lo / kHistChunkRows] = chunk_peak(g.data(), h.data(), lo, hi);
    return {};
  }));
  float mg = 0.0f;
  float mh = 0.0f;
  for (const ChunkPeak& p : peaks) {
    if (p.bad != SIZE_MAX)
      return fail(CoreError::invalid_input(str_cat("GradHess row ", p.bad, " must be finite before quantization")));
    mg = std::max(mg, p.mg);
    mh = std::max(mh, p.mh);
  }
  // Keys are 2r and 2r + 1 in 32 bits.
  if (n > (std::size_t{1} << 31)) return fail(CoreError::invalid_input("quantization row coordinate overflowed"));
  QuantGradHess q = std::move(spare);
  q.g_scale = quant_scale(static_cast<double>(mg));
  q.h_scale = quant_scale(static_cast<double>(mh));
  q.g.resize(n);
  q.h.resize(n);
  const double gs = q.g_scale;
  const double hs = q.h_scale;
  // Scaled magnitudes stay near 2^30, well inside the 32-bit conversions of
  // the two-row kernel.
  const bool pairs = static_cast<double>(mg) * gs < 0x1p31 - 2.0 && static_cast<double>(mh) * hs < 0x1p31 - 2.0;
  std::int32_t* qg = q.g.data();
  std::int32_t* qh = q.h.data();
  VOSTREL_CHECK(parallel::chunked_for(n, kHistChunkRows, kRowPassMinChunks, [&](std::size_t lo, std::size_t hi) -> Result<void> {
    quantize_rows(g.data(), qg, lo, hi, gs, pairs, seed, round, 0);
    quantize_rows(h.data(), qh, lo, hi, hs, pairs, seed, round, 1);
    return {};
  }));
  return q;
}

// The tasks of the full passes (the same cut, grouping, partial cells and
// live schedule); a task's integer sums go into the bits of the level record's
// g and h cells, and the piece that closes a leaf range turns them into float64.
Result<LevelHistogram> assemble_quant_histograms(const HistDesign& design, const QuantGradHess& q,
                                                 const HistRows& in, std::span<const std::uint32_t> axes,
                                                 hist_fold::ScanShare* share) {
  const std::uint64_t n_bins = VOSTREL_TRY(level_bin_count(design, axes));
  std::vector<const std::uint8_t*> cols;
  std::size_t fast = std::min({in.leaf_of_row.size(), q.g.size(), q.h.size()});
  const bool weighted = !in.wsum_from_counts;
  if (weighted) fast = std::min(fast, in.weights.size());
  for (std::uint32_t a : axes) {
    if (a >= design.columns.size()) return fail(internal_error("axis has no column"));
    cols.push_back(design.columns[a].data());
    fast = std::min(fast, design.columns[a].size());
  }
  LevelHistogram out = VOSTREL_TRY(alloc_histograms(in.n_leaves, axes.size(), n_bins));
  const std::size_t n_rows = in.rows.size();
  if (n_rows == 0 || axes.empty()) return out;
  if (n_rows > UINT32_MAX) return fail(internal_error("axis quant histogram chunk count overflow"));

  const std::size_t n_ids =
      in.n_leaves == 1 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(in.n_leaves, hist_fold::kLeafIds));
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
  if (scan.max_row >= fast || scan.max_leaf >= in.n_leaves) {
    for (std::uint32_t a : axes) VOSTREL_CHECK(check_quant_rows(design, q, in, a, n_bins));
    return fail(internal_error("leaf or bin id out of quant histogram range"));
  }
  const RunIndex& ix = scan.ix;
  // Codes are bytes: past 256 bins every code is inside.
  const std::size_t nb = static_cast<std::size_t>(std::min<std::uint64_t>(n_bins, kSink));
  QuantPart part;
  part.row = (nb + 3) & ~std::size_t{3};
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
  QuantSource base;
  base.list = hist_fold::task_list(in.rows, n_ids, buf);
  base.g = q.g.data();
  base.h = q.h.data();
  base.w = weighted ? in.weights.data() : nullptr;
  base.nb = nb;
  const bool by_chunks = plan.part_cells > 0;
  std::vector<std::uint8_t> used;
  if (by_chunks) VOSTREL_CHECK(try_resize(used, tasks.size() * ix.n_chunks, "histogram tasks", std::uint8_t{0}));
  const QuantClose close{ix,
                         out,
                         part,
                         used,
                         nb,
                         weighted,
                         1.0 / static_cast<double>(q.g_scale),
                         1.0 / static_cast<double>(q.h_scale),
                         in.wsum_from_counts};
  hist_fold::TaskGroups groups = VOSTREL_TRY(hist_fold::TaskGroups::make(tasks));
  hist_fold::LiveTasks live(ix, tasks, groups, by_chunks, QuantKernels<true>::kStep);
  VOSTREL_CHECK(live.start(std::max<std::size_t>(n_ids, 1)));
  bool bad = false;
  if (weighted) {
    QuantKernels<true> k{base, cols, ix, tasks, groups, out, part, used, close};
    bad = VOSTREL_TRY(hist_fold::run_live(k, live));
  } else {
    QuantKernels<false> k{base, cols, ix, tasks, groups, out, part, used, close};
    bad = VOSTREL_TRY(hist_fold::run_live(k, live));
  }
  if (by_chunks) buf.part_dirty = false;
  if (bad) return fail(internal_error("leaf or bin id out of quant histogram range"));
  return out;
}

}  // namespace vostrel
