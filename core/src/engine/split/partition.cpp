#include "engine/split/partition.hpp"

#include <algorithm>
#include <array>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/hist/histogram.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// The bit a row with code b gains: goes_left in arithmetic, as a branch on
// the code would be mispredicted on every other row. For b >= 1, b - 1 <
// bin_le exactly when b <= bin_le; b = 0 wraps to 255, never below bin_le,
// and takes the missing side.
inline std::uint8_t left_bit(std::uint8_t b, std::uint8_t bin_le, std::uint8_t missing_bit, std::uint8_t bit) {
  const std::uint32_t below = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b - 1u)) - bin_le) >> 31;
  const std::uint32_t missing = (static_cast<std::uint32_t>(b) - 1u) >> 31;
  return static_cast<std::uint8_t>((below * bit) | (missing * missing_bit));
}

// Rows first..first+n of a contiguous run: codes and leaves read in step.
void partition_run(const std::uint8_t* col, std::uint8_t* leaf, std::size_t n, std::uint8_t bin_le,
                   std::uint8_t missing_bit, std::uint8_t bit) {
  std::size_t j = 0;
#if defined(__SSE2__)
  // b <= bin_le is min(b, bin_le) == b; zero codes take the missing side.
  const __m128i le = _mm_set1_epi8(static_cast<char>(bin_le));
  const __m128i zero = _mm_setzero_si128();
  const __m128i miss = _mm_set1_epi8(static_cast<char>(missing_bit));
  const __m128i b1 = _mm_set1_epi8(static_cast<char>(bit));
  for (; j + 16 <= n; j += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + j));
    const __m128i z = _mm_cmpeq_epi8(v, zero);
    const __m128i in_le = _mm_cmpeq_epi8(_mm_min_epu8(v, le), v);
    const __m128i add = _mm_or_si128(_mm_andnot_si128(z, _mm_and_si128(in_le, b1)), _mm_and_si128(z, miss));
    __m128i* out = reinterpret_cast<__m128i*>(leaf + j);
    _mm_storeu_si128(out, _mm_or_si128(_mm_loadu_si128(out), add));
  }
#endif
  for (; j < n; ++j) leaf[j] = static_cast<std::uint8_t>(leaf[j] | left_bit(col[j], bin_le, missing_bit, bit));
}

}  // namespace

Result<void> partition_rows(std::span<const std::uint8_t> col, const Split& split, std::uint8_t bit,
                            std::span<const std::uint32_t> rows, std::span<std::uint8_t> leaf_of_row) {
  return partition_rows(col, split, bit, rows, leaf_of_row, PartitionFollow{});
}

Result<void> partition_rows(std::span<const std::uint8_t> col, const Split& split, std::uint8_t bit,
                            std::span<const std::uint32_t> rows, std::span<std::uint8_t> leaf_of_row,
                            const PartitionFollow& follow) {
  const std::uint8_t bin_le = split.bin_le;
  const std::uint8_t missing_bit = split.missing_left ? bit : std::uint8_t{0};
  const std::size_t reach = std::min(col.size(), leaf_of_row.size());
  const std::size_t n_chunks = (rows.size() + kHistChunkRows - 1) / kHistChunkRows;
  ChunkLeafCounts* const counts = follow.counts;
  const std::size_t n_ids = counts != nullptr ? counts->n_ids : 0;
  if (counts != nullptr) {
    if (n_ids == 0 || n_ids > hist_fold::kLeafIds) return fail(internal_error("partition leaf counts"));
    counts->counts.clear();
    VOSTREL_CHECK(try_resize(counts->counts, n_chunks * n_ids, "subtraction counts", std::uint32_t{0}));
    counts->rows = rows;
    counts->leaf_of_row = leaf_of_row;
  }
  std::vector<hist_fold::ChunkScan> scans;
  if (follow.group != nullptr) {
    VOSTREL_CHECK(hist_fold::prepare_scan(rows.size(), kHistChunkRows, follow.group_ids, *follow.group));
    VOSTREL_CHECK(try_resize(scans, n_chunks, "histogram row scan"));
  }
  // Counts into four tables in turn, so that rows of one leaf in a row do not
  // wait on each other's increment.
  auto count_chunk = [&](std::size_t c, auto&& leaf_at, std::size_t n) -> Result<void> {
    std::array<std::array<std::uint32_t, hist_fold::kLeafIds>, 4> t{};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++t[0][leaf_at(i)];
      ++t[1][leaf_at(i + 1)];
      ++t[2][leaf_at(i + 2)];
      ++t[3][leaf_at(i + 3)];
    }
    for (; i < n; ++i) ++t[0][leaf_at(i)];
    std::uint32_t* out = counts->counts.data() + c * n_ids;
    for (std::size_t l = 0; l < hist_fold::kLeafIds; ++l) {
      const std::uint32_t v = t[0][l] + t[1][l] + t[2][l] + t[3][l];
      if (l >= n_ids && v != 0) return fail(internal_error("subtraction child_count leaf"));
      if (l < n_ids) out[l] = v;
    }
    return {};
  };
  VOSTREL_CHECK(parallel::chunked_for(rows.size(), kHistChunkRows, kRowPassMinChunks, [&](std::size_t lo, std::size_t hi) -> Result<void> {
    const std::uint32_t* rp = rows.data() + lo;
    const std::size_t n = hi - lo;
    const std::size_t c = lo / kHistChunkRows;
    // A chunk of consecutive rows (the whole design, or long runs of it)
    // is updated as two aligned byte streams.
    const std::size_t first = rp[0];
    bool run = false;
    if (first <= reach && n <= reach - first && first + n <= std::size_t{UINT32_MAX} + 1) {
      std::uint32_t off = 0;
      for (std::size_t i = 0; i < n; ++i) off |= rp[i] ^ static_cast<std::uint32_t>(first + i);
      run = off == 0;
    }
    std::uint8_t* leaf = leaf_of_row.data();
    if (run) {
      partition_run(col.data() + first, leaf + first, n, bin_le, missing_bit, bit);
      if (counts != nullptr) VOSTREL_CHECK(count_chunk(c, [&](std::size_t i) { return leaf[first + i]; }, n));
    } else {
      const std::uint8_t* cd = col.data();
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t r = rp[i];
        if (r >= col.size()) [[unlikely]] return fail(internal_error("split bin"));
        if (r >= leaf_of_row.size()) [[unlikely]] return fail(internal_error("leaf set"));
        leaf[r] = static_cast<std::uint8_t>(leaf[r] | left_bit(cd[r], bin_le, missing_bit, bit));
      }
      if (counts != nullptr) VOSTREL_CHECK(count_chunk(c, [&](std::size_t i) { return leaf[rp[i]]; }, n));
    }
    if (follow.group != nullptr)
      scans[c] = VOSTREL_TRY(
          hist_fold::scan_chunk(rp, lo, hi, kHistChunkRows, leaf_of_row, follow.group_ids, *follow.group));
    return {};
  }));
  if (follow.group != nullptr && follow.scan != nullptr)
    *follow.scan = hist_fold::finish_scan(rows.size(), kHistChunkRows, follow.group_ids, *follow.group, scans);
  return {};
}

}  // namespace vostrel
