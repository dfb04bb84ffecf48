#pragma once
// The adds of a pass's scratch bin rows into the level record or its partial
// cells, each clearing what it added. Float64 sums keep the order of the
// scalar adds (one add per cell); 64-bit integer sums (the quantized passes)
// live in the bits of the record's float64 cells until the pass turns them
// into float64 (zero bits are +0.0, so untouched cells read the same either
// way).
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vostrel::hist_cells {

// dst[i] += src[i], src[i] = 0 for i < n.
inline void add_clear(double* __restrict dst, double* __restrict src, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd();
  for (; i + 2 <= n; i += 2) {
    _mm_storeu_pd(dst + i, _mm_add_pd(_mm_loadu_pd(dst + i), _mm_load_pd(src + i)));
    _mm_store_pd(src + i, zero);
  }
#endif
  for (; i < n; ++i) {
    dst[i] += src[i];
    src[i] = 0.0;
  }
}

// g[i] += gh[i][0], h[i] += gh[i][1], gh[i] = 0 for i < n.
inline void add_clear_pairs(double* __restrict g, double* __restrict h, double (*__restrict gh)[2], std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd();
  for (; i + 2 <= n; i += 2) {
    const __m128d a = _mm_load_pd(gh[i]);
    const __m128d b = _mm_load_pd(gh[i + 1]);
    _mm_storeu_pd(g + i, _mm_add_pd(_mm_loadu_pd(g + i), _mm_unpacklo_pd(a, b)));
    _mm_storeu_pd(h + i, _mm_add_pd(_mm_loadu_pd(h + i), _mm_unpackhi_pd(a, b)));
    _mm_store_pd(gh[i], zero);
    _mm_store_pd(gh[i + 1], zero);
  }
#endif
  for (; i < n; ++i) {
    g[i] += gh[i][0];
    h[i] += gh[i][1];
    gh[i][0] = 0.0;
    gh[i][1] = 0.0;
  }
}

inline void add_clear(std::uint32_t* __restrict dst, std::uint32_t* __restrict src, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    const __m128i* s = reinterpret_cast<const __m128i*>(src + i);
    __m128i* d = reinterpret_cast<__m128i*>(dst + i);
    _mm_storeu_si128(d, _mm_add_epi32(_mm_loadu_si128(d), _mm_load_si128(s)));
    _mm_store_si128(reinterpret_cast<__m128i*>(src + i), zero);
  }
#endif
  for (; i < n; ++i) {
    dst[i] += src[i];
    src[i] = 0;
  }
}

// The 64-bit integer held in the bits of a float64 cell, and back.
inline std::int64_t int_bits(const double* cell) {
  std::int64_t v;
  std::memcpy(&v, cell, sizeof v);
  return v;
}

inline void add_int_bits(double* cell, std::int64_t add) {
  const std::int64_t v = int_bits(cell) + add;
  std::memcpy(cell, &v, sizeof v);
}

// g[i] += lanes[2i], h[i] += lanes[2i + 1], lanes cleared, for i < n: integer
// sums held in the bits of float64 cells, from partial cells (side by side).
inline void add_clear_int_pairs(double* __restrict g, double* __restrict h, double* __restrict lanes,
                                std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 2 <= n; i += 2) {
    __m128i* p0 = reinterpret_cast<__m128i*>(lanes + 2 * i);
    __m128i* p1 = reinterpret_cast<__m128i*>(lanes + 2 * i + 2);
    const __m128i a = _mm_loadu_si128(p0);
    const __m128i b = _mm_loadu_si128(p1);
    __m128i* dg = reinterpret_cast<__m128i*>(g + i);
    __m128i* dh = reinterpret_cast<__m128i*>(h + i);
    _mm_storeu_si128(dg, _mm_add_epi64(_mm_loadu_si128(dg), _mm_unpacklo_epi64(a, b)));
    _mm_storeu_si128(dh, _mm_add_epi64(_mm_loadu_si128(dh), _mm_unpackhi_epi64(a, b)));
    _mm_storeu_si128(p0, zero);
    _mm_storeu_si128(p1, zero);
  }
#endif
  for (; i < n; ++i) {
    add_int_bits(g + i, int_bits(lanes + 2 * i));
    add_int_bits(h + i, int_bits(lanes + 2 * i + 1));
    lanes[2 * i] = 0.0;
    lanes[2 * i + 1] = 0.0;
  }
}

}  // namespace vostrel::hist_cells
