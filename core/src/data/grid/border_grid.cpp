#include "data/grid/border_grid.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "parallel/parallel.hpp"
#include "util/alloc.hpp"
#include "util/float_key.hpp"
#include "util/rng.hpp"

namespace vostrel {

namespace {

constexpr const char* kBinOverflow = "bin index exceeded u8 (borders.len() > 253?)";
constexpr const char* kBadWeights = "sample weights must be finite, nonnegative, and have positive total mass";

BorderGrid grid_of(std::vector<float> borders) {
  BorderGrid g;
  g.n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  g.borders = std::move(borders);
  g.missing_bin = 0;
  return g;
}

// A pair's sort key: the value's total-order key above the weight's, so one
// integer order sorts by value, then weight, both in total order.
std::uint64_t pair_key(const BinPair& p) {
  return (static_cast<std::uint64_t>(total_key(p.value)) << 32) | total_key(p.weight);
}

// Row pairs sort by value alone: their weights are all 1, so the order of
// equal values does not show.
std::uint64_t pair_key(const RowPair& p) { return total_key(p.value); }

float weight_of(const BinPair& p) { return p.weight; }
float weight_of(const RowPair&) { return 1.0f; }

template <class P>
void insertion_sort_pairs(P* p, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    const P x = p[i];
    const std::uint64_t k = pair_key(x);
    std::size_t j = i;
    for (; j > 0 && pair_key(p[j - 1]) > k; --j) p[j] = p[j - 1];
    p[j] = x;
  }
}

// Moves every pair into its bucket in place: bucket b spans [next[b], end[b])
// on entry, and each pair is carried along its cycle to its bucket's next free
// slot, so the pairs are the only buffer. On return next equals end.
template <class P, class Index, class Bucket>
void carry_to_buckets(P* p, Index* next, const Index* end, std::size_t n_buckets, Bucket bucket) {
  for (std::size_t b = 0; b < n_buckets; ++b) {
    while (next[b] < end[b]) {
      P x = p[next[b]];
      std::size_t d = bucket(x);
      while (d != b) {
        std::swap(x, p[next[d]++]);
        d = bucket(x);
      }
      p[next[b]++] = x;
    }
  }
}

// One digit of the sort: the pairs carried into the buckets of their digit at
// `shift`, digits every pair shares skipped (unweighted pairs share their
// whole low half); `end` gets the buckets' ends. False when no digit is left.
template <class P>
bool carry_digit(P* p, std::size_t n, int& shift, std::array<std::size_t, 256>& end) {
  for (;;) {
    auto digit = [shift](const P& q) { return static_cast<std::size_t>((pair_key(q) >> shift) & 0xFF); };
    std::array<std::size_t, 256> count{};
    for (std::size_t i = 0; i < n; ++i) ++count[digit(p[i])];
    if (count[digit(p[0])] == n) {
      if (shift == 0) return false;
      shift -= 8;
      continue;
    }
    std::array<std::size_t, 256> next{};
    std::size_t at = 0;
    for (std::size_t b = 0; b < 256; ++b) {
      next[b] = at;
      at += count[b];
      end[b] = at;
    }
    carry_to_buckets(p, next.data(), end.data(), 256, digit);
    return true;
  }
}

// In-place MSD radix sort by byte digits from `shift` down (American flag
// sort): no second buffer, so a column's pairs are the only copy of it the
// builder holds.
template <class P>
void sort_pairs_from(P* p, std::size_t n, int shift) {
  if (n <= 32) return insertion_sort_pairs(p, n);
  std::array<std::size_t, 256> end{};
  if (!carry_digit(p, n, shift, end) || shift == 0) return;
  for (std::size_t b = 0, lo = 0; b < 256; lo = end[b], ++b)
    if (end[b] - lo > 1) sort_pairs_from(p + lo, end[b] - lo, shift - 8);
}

// The pairs in one pass of a task: runs and groups of runs of at least this many.
constexpr std::size_t kPoolSortPairs = std::size_t{1} << 16;

// sort_pairs_from with the runs below each digit sorted as tasks on the pool:
// whole runs, a task of at least kPoolSortPairs pairs, a run that long sorted
// the same way in its own task.
template <class P>
void sort_pairs_on_pool(P* p, std::size_t n, int shift) {
  if (n < 2 * kPoolSortPairs || parallel::current_num_threads() == 1) return sort_pairs_from(p, n, shift);
  std::array<std::size_t, 256> end{};
  if (!carry_digit(p, n, shift, end) || shift == 0) return;
  std::array<std::size_t, 257> cuts{};  // runs [cuts[t], cuts[t + 1]) form task t
  std::size_t n_tasks = 0;
  for (std::size_t b = 0, start = 0; b < 256; ++b) {
    if (end[b] - (start == 0 ? 0 : end[start - 1]) >= kPoolSortPairs || b == 255) {
      cuts[++n_tasks] = b + 1;
      start = b + 1;
    }
  }
  parallel::for_each_index(n_tasks, [&](std::size_t t) {
    for (std::size_t b = cuts[t]; b < cuts[t + 1]; ++b) {
      const std::size_t lo = b == 0 ? 0 : end[b - 1];
      if (end[b] - lo > 1) sort_pairs_on_pool(p + lo, end[b] - lo, shift - 8);
    }
  });
}

// Change positions: every d in [1, n) where pair d-1 and pair d differ in value.
template <class P>
std::vector<std::uint32_t> value_changes(std::span<const P> pairs) {
  std::vector<std::uint32_t> out;
  for (std::size_t d = 1; d < pairs.size(); ++d) {
    if (pairs[d - 1].value != pairs[d].value) out.push_back(static_cast<std::uint32_t>(d));
  }
  return out;
}

}  // namespace

Result<void> validate_binning_options(const BinningConfig& b) {
  if (b.max_bin < 2) return fail(CoreError::invalid_config(str_cat("max_bin must be >= 2, got ", b.max_bin)));
  if (b.max_bin > 254) return fail(CoreError::invalid_config(str_cat("max_bin must be <= 254, got ", b.max_bin)));
  if (b.subsample_for_binning == 0) return fail(CoreError::invalid_config("subsample_for_binning must be > 0"));
  if (b.border_family != BorderFamily::EqualCount) {
    return fail(CoreError::invalid_config(
        "BorderFamily::HessianWeighted is a v1.5 fork; v1 supports only EqualCount"));
  }
  return {};
}

Result<std::uint8_t> bin_of(float x, const BorderGrid& grid) {
  if (std::isnan(x)) return grid.missing_bin;
  const auto below = static_cast<std::size_t>(
      std::lower_bound(grid.borders.begin(), grid.borders.end(), x) - grid.borders.begin());
  if (below > 254) return fail(internal_error(kBinOverflow));
  return static_cast<std::uint8_t>(1 + below);
}

namespace {

// Columns from this many rows on are coded through a bucket table.
constexpr std::size_t kBucketTableRows = 262144;

// What a bucket coder reads to code one value.
struct BucketTables {
  const std::uint16_t* counts;  // 65536 buckets and one more entry of padding
  const float* padded;          // the borders, then +inf up to 257 entries
  const float* borders;
  std::uint8_t missing;
};

std::uint8_t bucket_code(const BucketTables& b, float x) {
  const std::uint32_t both = b.counts[total_key(x) >> 16];
  const std::size_t l = both & 0xFFu, h = both >> 8;
  std::size_t c;
  if (h - l <= 3) {
    c = l + (b.padded[l] < x) + (b.padded[l + 1] < x) + (b.padded[l + 2] < x);
  } else {
    c = static_cast<std::size_t>(std::lower_bound(b.borders + l, b.borders + h, x) - b.borders);
  }
  return (x != x) ? b.missing : static_cast<std::uint8_t>(c + 1);
}

#if defined(__x86_64__) && defined(__GNUC__)
// bucket_code eight values at a time where the machine has AVX2 (chosen at run
// time): the same ordered compares in each lane (borders past a bucket's
// upper count are never below its values), so the same codes. A group with a
// bucket of more than three borders (other than a NaN's) is coded value by
// value. Returns how many values it coded, a multiple of eight.
__attribute__((target("avx2"))) std::size_t bucket_code_avx2(const BucketTables& b, const float* values,
                                                             std::size_t stride, std::size_t n, std::uint8_t* out) {
  const auto step = static_cast<int>(stride);
  const __m256i lanes = _mm256_setr_epi32(0, step, 2 * step, 3 * step, 4 * step, 5 * step, 6 * step, 7 * step);
  const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i low = _mm256_set1_epi32(0xFF);
  const __m256i three = _mm256_set1_epi32(3);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i missing = _mm256_set1_epi32(b.missing);
  // Entry k read as the low half of the 32 bits at byte 2k (hence the padding).
  const auto* counts = reinterpret_cast<const int*>(b.counts);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const float* p = values + i * stride;
    const __m256 x = stride == 1 ? _mm256_loadu_ps(p) : _mm256_i32gather_ps(p, lanes, 4);
    const __m256i bits = _mm256_castps_si256(x);
    // total_key: all bits flipped for a negative sign, else the sign bit set.
    const __m256i key = _mm256_xor_si256(bits, _mm256_or_si256(_mm256_srai_epi32(bits, 31), sign));
    const __m256i both = _mm256_i32gather_epi32(counts, _mm256_srli_epi32(key, 16), 2);
    const __m256i l = _mm256_and_si256(both, low);
    const __m256i h = _mm256_and_si256(_mm256_srli_epi32(both, 8), low);
    const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    const __m256i spread = _mm256_andnot_si256(nan, _mm256_sub_epi32(h, l));
    const __m256i wide = _mm256_cmpgt_epi32(spread, three);
    if (!_mm256_testz_si256(wide, wide)) {
      for (std::size_t k = 0; k < 8; ++k) out[i + k] = bucket_code(b, p[k * stride]);
      continue;
    }
    // Each compare is all ones (minus one) where the border lies below x.
    // Buckets mostly hold at most one border: then only the first can be.
    __m256i c = _mm256_add_epi32(l, one);
    c = _mm256_sub_epi32(c, _mm256_castps_si256(_mm256_cmp_ps(_mm256_i32gather_ps(b.padded, l, 4), x, _CMP_LT_OQ)));
    const __m256i several = _mm256_cmpgt_epi32(spread, one);
    if (!_mm256_testz_si256(several, several)) {
      c = _mm256_sub_epi32(
          c, _mm256_castps_si256(_mm256_cmp_ps(_mm256_i32gather_ps(b.padded + 1, l, 4), x, _CMP_LT_OQ)));
      c = _mm256_sub_epi32(
          c, _mm256_castps_si256(_mm256_cmp_ps(_mm256_i32gather_ps(b.padded + 2, l, 4), x, _CMP_LT_OQ)));
    }
    c = _mm256_blendv_epi8(c, missing, nan);
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
  }
  return i;
}

const bool kBucketAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

BucketCoder::BucketCoder(const BorderGrid& grid)
    : counts_(65536 + 1), borders_(&grid.borders), missing_(grid.missing_bin) {
  const std::vector<float>& b = grid.borders;
  const auto nb = static_cast<std::uint8_t>(b.size());
  // Bucket ends ascend with the key (NaN buckets lie only at the two ends), so
  // each count walks forward from the last: the lower_bound counts, in one pass.
  std::uint8_t below_first = 0, below_last = 0;
  for (std::uint32_t k = 0; k < 65536; ++k) {
    const float first = from_total_key(k << 16);
    const float last = from_total_key((k << 16) | 0xFFFFu);
    if (std::isnan(first) || std::isnan(last)) {
      counts_[k] = static_cast<std::uint16_t>(nb << 8);
    } else {
      while (below_first < nb && b[below_first] < first) ++below_first;
      while (below_last < nb && b[below_last] < last) ++below_last;
      counts_[k] = static_cast<std::uint16_t>(below_first | (below_last << 8));
    }
  }
  // Borders padded with +inf: a border at or past a bucket's upper count is
  // not below any value of the bucket, so up to three can be compared blindly.
  for (std::size_t j = 0; j < padded_.size(); ++j)
    padded_[j] = j < b.size() ? b[j] : std::numeric_limits<float>::infinity();
}

void BucketCoder::code(std::span<const float> values, std::span<std::uint8_t> out) const {
  code_strided(values.data(), 1, values.size(), out.data());
}

void BucketCoder::code_strided(const float* values, std::size_t stride, std::size_t n, std::uint8_t* out) const {
  const BucketTables b{counts_.data(), padded_.data(), borders_->data(), missing_};
  std::size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  // The lane offsets of strided values must fit 32 bits.
  if (kBucketAvx2 && stride <= (std::size_t{1} << 24)) i = bucket_code_avx2(b, values, stride, n, out);
#endif
  for (; i < n; ++i) out[i] = bucket_code(b, values[i * stride]);
}

Result<void> bin_column_into(std::span<const float> values, const BorderGrid& grid, std::span<std::uint8_t> out) {
  if (out.size() != values.size()) return fail(internal_error("bin column output escaped its length"));
  const std::size_t nb = grid.borders.size();
  if (nb > 254) {
    // Only a handed-in grid can be this large; the slow path reports the overflow.
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = VOSTREL_TRY(bin_of(values[i], grid));
    return {};
  }
  if (values.size() >= kBucketTableRows && nb > 0) {
    BucketCoder(grid).code(values, out);
    return {};
  }
  // Branch-free search over the borders padded with +inf to 2^steps - 1 entries:
  // nothing is strictly above +inf, so padding never counts.
  const int steps = std::bit_width(nb);
  float table[256];
  const std::size_t padded = (std::size_t{1} << steps) - 1;
  for (std::size_t i = 0; i < padded; ++i) {
    table[i] = i < nb ? grid.borders[i] : std::numeric_limits<float>::infinity();
  }
  const std::uint8_t missing = grid.missing_bin;
  const float* t = table;
  auto code_of = [&](float x) {
    std::size_t pos = 0;
    for (int s = steps - 1; s >= 0; --s) {
      const std::size_t step = std::size_t{1} << s;
      pos += (t[pos + step - 1] < x) ? step : 0;
    }
    return (x != x) ? missing : static_cast<std::uint8_t>(pos + 1);
  };
  // Blocks of rows searched in lock step, so the loads of different rows overlap.
  constexpr std::size_t kBlock = 16;
  const std::size_t n = values.size();
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    std::size_t pos[kBlock] = {};
    const float* x = values.data() + i;
    for (int s = steps - 1; s >= 0; --s) {
      const std::size_t step = std::size_t{1} << s;
      for (std::size_t k = 0; k < kBlock; ++k) pos[k] += (t[pos[k] + step - 1] < x[k]) ? step : 0;
    }
    for (std::size_t k = 0; k < kBlock; ++k) {
      out[i + k] = (x[k] != x[k]) ? missing : static_cast<std::uint8_t>(pos[k] + 1);
    }
  }
  for (; i < n; ++i) out[i] = code_of(values[i]);
  return {};
}

Result<std::vector<std::uint8_t>> bin_column(std::span<const float> values, const BorderGrid& grid) {
  std::vector<std::uint8_t> out(values.size());
  VOSTREL_CHECK(bin_column_into(values, grid, out));
  return out;
}

Result<std::size_t> sorted_bin_pairs_into(std::span<const float> values, std::optional<std::span<const float>> weights,
                                          std::span<BinPair> out) {
  const std::size_t n = values.size();
  if (weights && weights->size() != n)
    return fail(CoreError::shape_mismatch(str_cat("weight len ", weights->size(), " != column len ", n)));
  if (out.size() < n) return fail(internal_error("binning pairs buffer shorter than its column"));
  auto weight = [&](std::size_t i) { return weights ? (*weights)[i] : 1.0f; };
  bool any_positive = false;
  if (n < 4096 || n > std::numeric_limits<std::uint32_t>::max()) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(values[i])) continue;
      any_positive |= weight(i) > 0.0f;
      out[kept++] = BinPair{values[i], weight(i)};
    }
    if (!any_positive) return std::size_t{0};
    sort_pairs_from(out.data(), kept, 56);
    return kept;
  }
  // Long columns are placed straight from the column into buckets of the
  // value key's top 16 bits (sign, exponent, leading mantissa bits), then each
  // bucket is sorted in place: the pairs are the only buffer of the column's
  // length, where sorting separate keys took three.
  std::vector<std::uint32_t> next;
  VOSTREL_CHECK(try_resize(next, 65536, "binning buckets", std::uint32_t{0}));
  std::size_t n_finite = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) continue;
    ++next[total_key(values[i]) >> 16];
    any_positive |= weight(i) > 0.0f;
    ++n_finite;
  }
  if (!any_positive) return std::size_t{0};
  std::uint32_t at = 0;
  for (std::uint32_t& c : next) {
    const std::uint32_t count = c;
    c = at;
    at += count;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) continue;
    out[next[total_key(values[i]) >> 16]++] = BinPair{values[i], weight(i)};
  }
  // next[b] is now the end of bucket b, and the start of bucket b + 1. The
  // buckets are sorted as tasks on the pool, whole buckets of at least
  // kPoolSortPairs pairs a task: a fit bins only a few columns at a time.
  std::vector<std::uint32_t> cuts{0};
  for (std::uint32_t b = 0, start = 0; b < 65536; ++b) {
    if (next[b] - start >= kPoolSortPairs || b == 65535) {
      cuts.push_back(b + 1);
      start = next[b];
    }
  }
  parallel::for_each_index(cuts.size() - 1, [&](std::size_t t) {
    for (std::size_t b = cuts[t]; b < cuts[t + 1]; ++b) {
      const std::size_t lo = b == 0 ? 0 : next[b - 1];
      if (next[b] - lo > 1) sort_pairs_from(out.data() + lo, next[b] - lo, 40);
    }
  });
  return n_finite;
}

Result<std::vector<BinPair>> sorted_bin_pairs(std::span<const float> values,
                                              std::optional<std::span<const float>> weights) {
  std::vector<BinPair> pairs;
  VOSTREL_CHECK(try_resize(pairs, values.size(), "binning pairs"));
  const std::size_t kept = VOSTREL_TRY(sorted_bin_pairs_into(values, weights, pairs));
  pairs.resize(kept);
  return pairs;
}

float midpoint_border(float a, float b) {
  const auto m = static_cast<float>((static_cast<double>(a) + static_cast<double>(b)) / 2.0);
  return m < b ? m : a;
}

void sort_dedup_borders(std::vector<float>& borders) {
  std::sort(borders.begin(), borders.end(), TotalLess{});
  std::size_t kept = 0;
  for (std::size_t i = 0; i < borders.size(); ++i) {
    if (kept > 0 && borders[kept - 1] == borders[i]) continue;
    borders[kept++] = borders[i];
  }
  borders.resize(kept);
}

namespace {

template <class P>
Result<std::vector<float>> quantile_borders_of(std::span<const P> pairs, std::uint32_t max_bin,
                                               std::vector<double>& cum) {
  cum.resize(pairs.size());
  double acc = 0.0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    acc += static_cast<double>(weight_of(pairs[i]));
    cum[i] = acc;
  }
  const double total = pairs.empty() ? 0.0 : cum.back();
  if (!(total > 0.0)) return fail(CoreError::invalid_input("non-positive total weight in binning subsample"));
  std::vector<float> borders;
  borders.reserve(max_bin > 1 ? max_bin - 1 : 0);
  const std::size_t last = pairs.size() - 1;
  for (std::uint32_t j = 1; j < max_bin; ++j) {
    const double q = static_cast<double>(j) / static_cast<double>(max_bin);
    const double t = q * total;
    auto it = std::lower_bound(cum.begin(), cum.end(), t);
    const std::size_t i = it == cum.end() ? last : static_cast<std::size_t>(it - cum.begin());
    if (cum[i] == t && i != last) {
      borders.push_back(midpoint_border(pairs[i].value, pairs[i + 1].value));
    } else {
      borders.push_back(pairs[i].value);
    }
  }
  sort_dedup_borders(borders);
  return borders;
}

// quantile_borders_of for k pairs of weight 1, the i-th value value_at(i):
// their running weights are i + 1, exact in float64, so the first at or above
// a target t is the ceil(t)-th.
template <class ValueAt>
std::vector<float> unit_quantile_borders(std::size_t k, ValueAt value_at, std::uint32_t max_bin) {
  std::vector<float> borders;
  borders.reserve(max_bin > 1 ? max_bin - 1 : 0);
  const auto total = static_cast<double>(k);
  const std::size_t last = k - 1;
  for (std::uint32_t j = 1; j < max_bin; ++j) {
    const double q = static_cast<double>(j) / static_cast<double>(max_bin);
    const double t = q * total;
    const double c = std::ceil(t);
    const std::size_t i = c < 1.0 ? 0 : std::min(last, static_cast<std::size_t>(c) - 1);
    if (static_cast<double>(i + 1) == t && i != last) {
      borders.push_back(midpoint_border(value_at(i), value_at(i + 1)));
    } else {
      borders.push_back(value_at(i));
    }
  }
  sort_dedup_borders(borders);
  return borders;
}

}  // namespace

Result<std::vector<float>> weighted_quantile_borders(std::span<const BinPair> pairs, std::uint32_t max_bin) {
  std::vector<double> cum;
  return quantile_borders_of(pairs, max_bin, cum);
}

namespace {

std::size_t draw_table_slots(std::size_t n, std::size_t k) {
  std::size_t cap = 16;
  while (cap < 2 * std::min(k, n - k)) cap <<= 1;
  return cap;
}

// binning_subsample_positions into s.positions, with s.slots and s.marks.
void subsample_positions_into(std::size_t n, std::uint32_t m, std::uint64_t seed, std::uint32_t feature,
                              GridScratch& s) {
  const std::uint64_t z = rng::mix(seed ^ (static_cast<std::uint64_t>(feature) * rng::kC2) ^ rng::kC1);
  rng::Pcg64 gen = rng::Pcg64::from_seed(z);
  const std::size_t k = std::min<std::size_t>(m, n);
  // Partial Fisher-Yates over a virtual identity array. Step j reads slots j
  // and r >= j and writes both; slot j is never read again, so its value is
  // the output. Slots below k are `out` itself; the swapped-out values of
  // slots from k on (at most min(k, n - k) of them) sit in an open-addressing
  // table of 32-bit slot and value, at most half full. Positions fit 32 bits:
  // a fit's rows do.
  std::vector<std::uint32_t>& out = s.positions;
  out.resize(k);
  for (std::size_t j = 0; j < k; ++j) out[j] = static_cast<std::uint32_t>(j);
  const std::size_t cap = draw_table_slots(n, k);
  constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::vector<std::uint64_t>& slots = s.slots;  // slot << 32 | value
  slots.assign(k < n ? cap : 0, kEmpty);
  const std::size_t mask = cap - 1;
  auto find = [&](std::uint64_t p) {
    std::size_t h = static_cast<std::size_t>(rng::mix(p)) & mask;
    while (slots[h] != kEmpty && (slots[h] >> 32) != p) h = (h + 1) & mask;
    return h;
  };
  for (std::size_t j = 0; j < k; ++j) {
    const std::uint64_t r = j + gen.next_u64() % (n - j);
    const std::uint32_t vj = out[j];
    std::uint32_t vr;
    if (r < k) {
      vr = out[r];
      out[r] = vj;
    } else {
      const std::size_t h = find(r);
      vr = slots[h] == kEmpty ? static_cast<std::uint32_t>(r) : static_cast<std::uint32_t>(slots[h]);
      slots[h] = (r << 32) | vj;
    }
    out[j] = vr;
  }
  // The draws are distinct: where a bit per position costs at most a word per
  // eight draws, mark them and read them back in order instead of sorting.
  const std::size_t words = (n + 63) / 64;
  if (words > 8 * std::max<std::size_t>(k, 1)) {
    std::sort(out.begin(), out.end());
    return;
  }
  std::vector<std::uint64_t>& marks = s.marks;
  marks.assign(words, 0);
  for (const std::uint32_t p : out) marks[p >> 6] |= std::uint64_t{1} << (p & 63);
  std::size_t at = 0;
  for (std::size_t w = 0; w < words; ++w)
    for (std::uint64_t bits = marks[w]; bits != 0; bits &= bits - 1)
      out[at++] = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
}

}  // namespace

Result<void> GridScratch::reserve(std::size_t n_rows, const BinningConfig& config, bool weighted) {
  const std::size_t k = std::min<std::size_t>(config.subsample_for_binning, n_rows);
  if (k < n_rows) {
    VOSTREL_CHECK(try_reserve(positions, k, "binning subsample"));
    VOSTREL_CHECK(try_reserve(slots, draw_table_slots(n_rows, k), "binning subsample"));
    VOSTREL_CHECK(try_reserve(marks, (n_rows + 63) / 64, "binning subsample"));
  }
  if (weighted) {
    VOSTREL_CHECK(try_reserve(sample, k, "binning subsample"));
    VOSTREL_CHECK(try_reserve(cum, k, "binning quantiles"));
  }
  return {};
}

std::vector<std::uint32_t> binning_subsample_positions(std::size_t n, std::uint32_t m, std::uint64_t seed,
                                                       std::uint32_t feature) {
  GridScratch s;
  subsample_positions_into(n, m, seed, feature, s);
  return std::move(s.positions);
}

namespace {

// The seeded subsample of the pairs into s.sample.
template <class P>
void subsample_into(std::span<const P> pairs, std::uint32_t m, std::uint64_t seed, std::uint32_t feature,
                    GridScratch& s) {
  subsample_positions_into(pairs.size(), m, seed, feature, s);
  const std::vector<std::uint32_t>& pos = s.positions;
  s.sample.resize(pos.size());
  for (std::size_t i = 0; i < pos.size(); ++i) s.sample[i] = BinPair{pairs[pos[i]].value, weight_of(pairs[pos[i]])};
}

}  // namespace

std::vector<BinPair> binning_subsample(std::span<const BinPair> pairs, std::uint32_t m, std::uint64_t seed,
                                       std::uint32_t feature) {
  GridScratch s;
  subsample_into(pairs, m, seed, feature, s);
  return std::move(s.sample);
}

namespace {

template <class P>
void split_heaviest_of(std::span<const P> pairs, std::vector<float>& borders, std::uint32_t max_bin) {
  const std::size_t target = max_bin >= 1 ? max_bin - 1 : 0;
  const std::size_t n = pairs.size();
  if (borders.size() >= target || n < 2) return;
  std::vector<double> prefix(n + 1);
  prefix[0] = 0.0;
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + static_cast<double>(weight_of(pairs[i]));

  std::vector<std::size_t> cuts;
  cuts.reserve(target + 2);
  cuts.push_back(0);
  for (const float b : borders) {
    auto it = std::upper_bound(pairs.begin(), pairs.end(), b,
                               [](float v, const P& p) { return v < p.value; });
    cuts.push_back(static_cast<std::size_t>(it - pairs.begin()));
  }
  cuts.push_back(n);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  // Nearest value change by binary search over the change positions, so long
  // runs of ties cost nothing.
  const std::vector<std::uint32_t> changes = value_changes(pairs);

  while (borders.size() < target) {
    std::size_t best = cuts.size();
    double best_w = 0.0;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      const std::size_t s = cuts[k], e = cuts[k + 1];
      if (e - s < 2 || pairs[s].value == pairs[e - 1].value) continue;
      const double w = prefix[e] - prefix[s];
      if (best == cuts.size() || w > best_w) {
        best = k;
        best_w = w;
      }
    }
    if (best == cuts.size()) break;
    const std::size_t start = cuts[best], end = cuts[best + 1];
    const double half = prefix[start] + best_w / 2.0;
    std::size_t s = end - 1;
    if (end >= 2 && start + 1 <= end - 2) {
      auto it = std::lower_bound(prefix.begin() + static_cast<std::ptrdiff_t>(start + 1),
                                 prefix.begin() + static_cast<std::ptrdiff_t>(end - 1), half);
      s = static_cast<std::size_t>(it - prefix.begin());
    }
    // Right candidate: first change at or after s; left: last change at or before s.
    auto rit = std::lower_bound(changes.begin(), changes.end(), static_cast<std::uint32_t>(s));
    std::size_t d = 0;
    bool found = false;
    std::size_t k_right = std::numeric_limits<std::size_t>::max();
    std::size_t k_left = std::numeric_limits<std::size_t>::max();
    if (rit != changes.end() && *rit < end) k_right = *rit - s;
    auto lit = std::upper_bound(changes.begin(), changes.end(), static_cast<std::uint32_t>(s));
    std::size_t left_d = 0;
    if (lit != changes.begin()) {
      left_d = *(lit - 1);
      if (left_d > start) k_left = s - left_d;
    }
    if (k_right != std::numeric_limits<std::size_t>::max() && k_right <= k_left) {
      d = s + k_right;
      found = true;
    } else if (k_left != std::numeric_limits<std::size_t>::max()) {
      d = left_d;
      found = true;
    }
    if (!found) break;
    borders.push_back(midpoint_border(pairs[d - 1].value, pairs[d].value));
    cuts.insert(cuts.begin() + static_cast<std::ptrdiff_t>(best + 1), d);
  }
  sort_dedup_borders(borders);
}

}  // namespace

void split_heaviest_bins(std::span<const BinPair> pairs, std::vector<float>& borders, std::uint32_t max_bin) {
  split_heaviest_of(pairs, borders, max_bin);
}

namespace {

template <class P>
void enforce_min_rows_of(std::span<const P> pairs, std::vector<float>& borders, std::uint32_t min_rows) {
  const std::size_t n = pairs.size();
  std::vector<float> kept;
  kept.reserve(borders.size());
  std::size_t run = 0, below = 0, prev_cum = 0;
  for (const float b : borders) {
    // Pairs at or below the border: the pairs whose lower-border count stops here.
    auto it = std::upper_bound(pairs.begin(), pairs.end(), b,
                               [](float v, const P& p) { return v < p.value; });
    const auto cum = static_cast<std::size_t>(it - pairs.begin());
    const std::size_t count = cum - prev_cum;
    prev_cum = cum;
    run += count;
    below += count;
    if (run >= min_rows && n - below >= min_rows) {
      kept.push_back(b);
      run = 0;
    }
  }
  borders = std::move(kept);
}

}  // namespace

void enforce_min_bin_rows(std::span<const BinPair> pairs, std::vector<float>& borders, std::uint32_t min_rows) {
  enforce_min_rows_of(pairs, borders, min_rows);
}

namespace {

// The borders of a column's finite pairs sorted by value (none when there are
// no pairs), shared by the weighted and the unweighted builder.
template <class P>
Result<std::vector<float>> borders_of_sorted(std::span<const P> pairs, const BinningConfig& config, std::uint64_t seed,
                                             std::uint32_t feature, GridScratch& scratch) {
  if (pairs.empty()) return std::vector<float>{};
  // Distinct values, counted only up to max_bin + 1.
  std::vector<float> distinct;
  distinct.reserve(std::size_t{config.max_bin} + 1);
  distinct.push_back(pairs[0].value);
  for (std::size_t i = 1; i < pairs.size() && distinct.size() <= config.max_bin; ++i) {
    if (pairs[i].value != pairs[i - 1].value) distinct.push_back(pairs[i].value);
  }

  std::vector<float> borders;
  if (distinct.size() <= config.max_bin) {
    borders.reserve(distinct.size());
    for (std::size_t i = 1; i < distinct.size(); ++i) borders.push_back(midpoint_border(distinct[i - 1], distinct[i]));
    sort_dedup_borders(borders);
  } else {
    bool used_sample = false;
    if constexpr (std::is_same_v<P, RowPair>) {
      // Weights all 1: the quantiles of the drawn positions, no copy of the sample.
      if (config.subsample_for_binning < pairs.size()) {
        subsample_positions_into(pairs.size(), config.subsample_for_binning, seed, feature, scratch);
        const std::vector<std::uint32_t>& pos = scratch.positions;
        borders = unit_quantile_borders(pos.size(), [&](std::size_t i) { return pairs[pos[i]].value; }, config.max_bin);
      } else {
        borders = unit_quantile_borders(pairs.size(), [&](std::size_t i) { return pairs[i].value; }, config.max_bin);
      }
      used_sample = true;
    } else if (config.subsample_for_binning < pairs.size()) {
      subsample_into(pairs, config.subsample_for_binning, seed, feature, scratch);
      const std::vector<BinPair>& sample = scratch.sample;
      const bool has_mass = std::any_of(sample.begin(), sample.end(), [](const BinPair& p) { return p.weight > 0.0f; });
      if (has_mass) {
        borders = VOSTREL_TRY(quantile_borders_of(std::span<const BinPair>(sample), config.max_bin, scratch.cum));
        used_sample = true;
      }
    }
    if (!used_sample) borders = VOSTREL_TRY(quantile_borders_of(pairs, config.max_bin, scratch.cum));
  }

  if (config.min_data_in_bin > 0) {
    if (!borders.empty()) enforce_min_rows_of(pairs, borders, config.min_data_in_bin);
  } else {
    split_heaviest_of(pairs, borders, config.max_bin);
  }
  if (borders.size() >= 65534) return fail(internal_error("n_bins exceeded u16"));
  return borders;
}

}  // namespace

Result<BorderGrid> build_border_grid(std::span<const float> values, std::optional<std::span<const float>> weights,
                                     const BinningConfig& config, std::uint64_t seed, std::uint32_t feature,
                                     std::span<BinPair> scratch, GridScratch* grid_scratch) {
  VOSTREL_CHECK(validate_binning_options(config));
  if (weights) {
    if (weights->size() != values.size()) {
      return fail(CoreError::shape_mismatch(
          str_cat("weight len ", weights->size(), " != column len ", values.size())));
    }
    bool positive = false;
    for (const float w : *weights) {
      if (!(std::isfinite(w) && w >= 0.0f)) return fail(CoreError::invalid_input(kBadWeights));
      positive |= w > 0.0f;
    }
    if (!positive) return fail(CoreError::invalid_input(kBadWeights));
  }
  const std::size_t kept = VOSTREL_TRY(sorted_bin_pairs_into(values, weights, scratch));
  GridScratch local;
  return grid_of(VOSTREL_TRY(borders_of_sorted(std::span<const BinPair>(scratch.data(), kept), config, seed, feature,
                                               grid_scratch != nullptr ? *grid_scratch : local)));
}

Result<BorderGrid> build_border_grid(std::span<const float> values, std::optional<std::span<const float>> weights,
                                     const BinningConfig& config, std::uint64_t seed, std::uint32_t feature) {
  std::vector<BinPair> scratch;
  VOSTREL_CHECK(try_resize(scratch, values.size(), "binning pairs"));
  return build_border_grid(values, weights, config, seed, feature, scratch, nullptr);
}

Result<CodedColumn> code_unweighted_column(const float* values, std::size_t stride, std::size_t n,
                                           const BinningConfig& config, std::uint64_t seed, std::uint32_t feature) {
  VOSTREL_CHECK(validate_binning_options(config));
  if (n > std::numeric_limits<std::uint32_t>::max()) return fail(internal_error("binning rows exceeded u32"));
  // The only read of the values.
  std::vector<RowPair> pairs;
  VOSTREL_CHECK(try_resize(pairs, n, "binning pairs"));
  for (std::size_t i = 0; i < n; ++i) pairs[i] = RowPair{values[i * stride], static_cast<std::uint32_t>(i)};
  return code_row_pairs(pairs, {}, config, seed, feature, nullptr);
}

Result<CodedColumn> code_row_pairs(std::span<RowPair> pairs, std::vector<std::uint8_t> codes,
                                   const BinningConfig& config, std::uint64_t seed, std::uint32_t feature,
                                   GridScratch* scratch) {
  VOSTREL_CHECK(validate_binning_options(config));
  const std::size_t n = pairs.size();
  // Sorted in place by the value key's byte digits, the runs below a digit as
  // tasks on the pool: a fit bins only a few columns at a time, so a column's
  // sort uses the threads the other columns leave. The pairs stay the only
  // buffer of the column's length.
  sort_pairs_on_pool(pairs.data(), n, 24);
  // In total order the NaNs of either sign and the infinities lie at the two
  // ends; the finite run between them is what the weighted builder sorts.
  std::size_t lo = 0, hi = n;
  while (lo < hi && !std::isfinite(pairs[lo].value)) ++lo;
  while (hi > lo && !std::isfinite(pairs[hi - 1].value)) --hi;
  CodedColumn out;
  out.codes = std::move(codes);
  GridScratch local;
  out.grid = grid_of(VOSTREL_TRY(borders_of_sorted(std::span<const RowPair>(pairs.data() + lo, hi - lo), config, seed,
                                                   feature, scratch != nullptr ? *scratch : local)));
  const std::vector<float>& borders = out.grid.borders;
  if (borders.size() > 254) return fail(internal_error(kBinOverflow));
  // The codes of bin_of: in ascending values the count of borders below only
  // grows, so one walk over the sorted pairs codes every row; a stretch of the
  // walk starts from the count below its first number.
  VOSTREL_CHECK(try_resize(out.codes, n, "binning codes"));
  std::atomic<bool> escaped{false};
  parallel::for_range(0, n, kPoolSortPairs, [&](std::size_t lo, std::size_t hi) {
    std::size_t below = 0;
    bool started = false;
    for (std::size_t i = lo; i < hi; ++i) {
      const RowPair& p = pairs[i];
      if (p.row >= n) {
        escaped.store(true, std::memory_order_relaxed);
        return;
      }
      if (p.value != p.value) {
        out.codes[p.row] = out.grid.missing_bin;
        continue;
      }
      if (!started) {
        below = static_cast<std::size_t>(std::lower_bound(borders.begin(), borders.end(), p.value) - borders.begin());
        started = true;
      }
      while (below < borders.size() && borders[below] < p.value) ++below;
      out.codes[p.row] = static_cast<std::uint8_t>(1 + below);
    }
  });
  if (escaped.load(std::memory_order_relaxed)) return fail(internal_error("row pair escaped its column"));
  return out;
}

}  // namespace vostrel
