/*
 * Picks what one round trains on: a share of the axes and a fixed-size row sample favouring large
 * gradient norms. mvs_sample settles the size, scores the candidates in chunks and passes them to
 * mvs_draw_in_order, by way of mvs_draw when rows are not strictly ascending. The draw finds a
 * threshold from sorted scores, then walks the rows in order and weights each chosen one by its
 * inverse inclusion probability. mvs_reweight later applies those weights to gradients and
 * hessians. Randomness is mixed afresh from seed and round, so no generator state passes between
 * calls.
 */
#include "engine/boost/sample_refine/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "parallel/parallel.hpp"
#include "util/alloc.hpp"
#include "util/float_key.hpp"
#include "util/rng.hpp"

namespace vostrel {
namespace {

// For axis 0 the stride term is zero, so only the different salts keep its key from sharing an
// input with the row offset of the same seed and round.
constexpr std::uint64_t kAxisSalt = 0xfac23b68e7272dc8ULL;
constexpr std::uint64_t kAxisStride = 0x94d049bb133111ebULL;
constexpr std::uint64_t kMvsSalt = 0x7eb08eda39c9cb72ULL;

constexpr std::size_t kRowsPerChunk = 65536;

// body(lo, hi) over fixed row chunks on the pool; the error of the lowest
// failing chunk, so the one a single pass in order would meet first.
template <class Body>
Result<void> lowest_chunk_error(std::size_t n, Body&& body) {
  // Results come back per chunk and are scanned in chunk order. A body must stop at its own first
  // failure for the reported error to be the earliest one.
  std::vector<Result<void>> done = parallel::map_chunks(n, kRowsPerChunk, body);
  for (Result<void>& r : done)
    if (!r) return r;
  return {};
}

}  // namespace

// The float rate is widened before multiplying, so its rounding can show in the result: 0.1f is
// slightly above 0.1, and with n = 10 the product is just over 1 and the size is 2.
std::uint64_t sample_size(float rate, std::size_t n) {
  const double c = std::ceil(static_cast<double>(rate) * static_cast<double>(n));
  // Written as a negated comparison so that NaN lands here too.
  if (!(c > 0.0)) return 0;
  // The bound is 2^64; converting a double that large to a 64-bit integer would be undefined.
  if (c >= 18446744073709551616.0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(c);
}

std::uint64_t axis_key(std::uint64_t seed, std::uint32_t t, std::uint32_t a) {
  return rng::mix(seed ^ kAxisSalt ^ (static_cast<std::uint64_t>(t) * rng::kPhi) ^
                  (static_cast<std::uint64_t>(a) * kAxisStride));
}

double mvs_offset(std::uint64_t seed, std::uint32_t t) {
  return rng::unit52(rng::mix(seed ^ kMvsSalt ^ (static_cast<std::uint64_t>(t) * rng::kPhi)));
}

// Keeps the k axes with the smallest keys, so the chosen set does not depend on the order of the
// input. Ten axes at 0.25 give ceil(2.5) = 3. A rate of 1 or more returns the axes in the order
// given, without sorting.
std::vector<std::uint32_t> axis_subsample(std::span<const std::uint32_t> axes, float colsample_bytree,
                                          std::uint64_t seed, std::uint32_t t) {
  const std::size_t n = axes.size();
  if (n == 0 || colsample_bytree >= 1.0f) return {axes.begin(), axes.end()};
  std::uint64_t k = sample_size(colsample_bytree, n);
  // A tiny rate still leaves one axis, so a non-empty input never gives an empty result.
  k = k == 0 ? 1 : std::min<std::uint64_t>(k, n);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  keyed.reserve(n);
  for (std::uint32_t a : axes) keyed.emplace_back(axis_key(seed, t, a), a);
  // Equal keys fall back to the axis id, the second member of the pair, which keeps the cut at k
  // deterministic.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(k));
  for (std::size_t i = 0; i < k; ++i) out.push_back(keyed[i].second);
  std::sort(out.begin(), out.end());
  return out;
}

// With 1000 rows, rate 0.25 and min_rows 300 the size is 300. With 200 rows the same setting is
// capped at 200, which means no sampling. A returned size therefore lies in 1..n-1.
std::optional<std::uint64_t> mvs_sample_size(const std::optional<MvsConfig>& setting, std::size_t n) {
  if (!setting.has_value() || n == 0) return std::nullopt;
  std::uint64_t k = sample_size(setting->rate, n);
  k = std::max<std::uint64_t>(k, setting->min_rows);
  // The cap must follow the min_rows floor, otherwise a floor above n would ask for more rows than
  // exist.
  k = std::min<std::uint64_t>(k, n);
  k = std::max<std::uint64_t>(k, 1);
  if (k == n) return std::nullopt;
  return k;
}

Result<MvsResult> mvs_keep_all(std::span<const std::uint32_t> candidates) {
  MvsResult r;
  VOSTREL_CHECK(try_reserve(r.rows, candidates.size(), "MVS rows"));
  r.rows.assign(candidates.begin(), candidates.end());
  return r;
}

Result<MvsScore> mvs_score(std::uint32_t row, double norm) {
  if (!std::isfinite(norm)) return fail(CoreError::invalid_input("MVS requires finite gradient norms"));
  // The floor keeps a zero norm drawable: scores stay positive, so the threshold is positive and
  // the weight 1 / p has no zero divisor.
  const double c = std::max(norm, 1e-12);
  return MvsScore{total_key(c), row, c};
}

namespace {

// The threshold from the scores in ascending order.
Result<double> threshold_of_sorted(std::span<const double> scores, std::uint64_t k) {
  // Solves for mu so that the sum of min(score / mu, 1) equals k, with k in 1..n. If the scores
  // after v are all capped at 1, the first v + 1 must share v - lo + 1 expected picks, which gives
  // w. For scores 1, 2, 3, 10 and k = 2, lo is 2; at v = 2 the sum is 6 and w = 6, and since 10 >=
  // 6 mu is 6. The inclusion probabilities 1/6, 1/3, 1/2 and 1 add up to 2.
  const std::size_t n = scores.size();
  const std::size_t lo = static_cast<std::size_t>(n - k);
  double running = 0.0;
  double mu = 0.0;
  for (std::size_t v = 0; v < n; ++v) {
    running += scores[v];
    if (v < lo) continue;
    const double w = running / static_cast<double>(v - lo + 1);
    if (v == n - 1 || scores[v + 1] >= w) {
      mu = w;
      break;
    }
  }
  // Also catches k = 0, where the loop never sets mu, and a running sum that overflowed to
  // infinity.
  if (!std::isfinite(mu) || !(mu > 0.0)) return fail(internal_error("MVS inclusion threshold is invalid"));
  return mu;
}

// The systematic draw of k rows at threshold mu into out_rows / out_weights (k each).
Result<void> systematic_draw(std::span<const std::uint32_t> rows, std::span<const double> scores, double mu,
                             std::uint64_t k, std::uint64_t seed, std::uint32_t t, std::span<std::uint32_t> out_rows,
                             std::span<double> out_weights) {
  const std::size_t n = rows.size();
  if (out_rows.size() != k || out_weights.size() != k) return fail(internal_error("MVS draw storage does not fit"));
  // Picks fall where the running probability passes u, u + 1, u + 2 and so on. With probabilities
  // 1/6, 1/3, 1/2, 1 and u = 0.25, the second row is taken at total 0.5 with weight 3, and the
  // fourth at total 2 with weight 1.
  double u = mvs_offset(seed, t);
  double total = 0.0;
  std::uint64_t j = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = std::min(scores[i] / mu, 1.0);
    // The last total is set to k itself, since rounding in the running sum could leave it just
    // short of the final pick.
    total = i + 1 == n ? static_cast<double>(k) : total + p;
    if (total > u && j < k) {
      out_rows[j] = rows[i];
      out_weights[j] = 1.0 / p;
      ++j;
      u += 1.0;
    }
  }
  if (j != k) return fail(internal_error("MVS draw missed its fixed sample size"));
  return {};
}

// Only the scores in ascending order count, not which rows hold them: equal
// scores are the same bits, so any order of ties gives the same sums.
constexpr auto kScoreLess = [](double a, double b) { return a < b; };

}  // namespace

Result<double> mvs_threshold(std::vector<double> scores, std::uint64_t k) {
  parallel::stable_sort(std::span<double>(scores), kScoreLess);
  return threshold_of_sorted(scores, k);
}

Result<MvsResult> mvs_draw_in_order(std::span<const std::uint32_t> rows, std::span<const double> scores,
                                    std::uint64_t k, std::uint64_t seed, std::uint32_t t) {
  const std::size_t n = rows.size();
  if (scores.size() != n) return fail(internal_error("MVS scores do not match the candidates"));
  std::vector<double> sorted;
  VOSTREL_CHECK(try_resize(sorted, n, "MVS scores"));
  // Only this copy is sorted; the draw needs the original scores still lined up with their rows.
  std::copy(scores.begin(), scores.end(), sorted.begin());
  const double mu = VOSTREL_TRY(mvs_threshold(std::move(sorted), k));
  MvsResult out;
  out.weights.emplace();
  VOSTREL_CHECK(try_resize(out.rows, static_cast<std::size_t>(k), "MVS rows"));
  VOSTREL_CHECK(try_resize(*out.weights, static_cast<std::size_t>(k), "MVS weights"));
  VOSTREL_CHECK(systematic_draw(rows, scores, mu, k, seed, t, out.rows, *out.weights));
  return out;
}

Result<void> mvs_draw_in_order_into(std::span<const std::uint32_t> rows, std::span<const double> scores,
                                    std::uint64_t k, std::uint64_t seed, std::uint32_t t, std::span<double> scratch,
                                    std::span<std::uint32_t> out_rows, std::span<double> out_weights) {
  const std::size_t n = rows.size();
  if (scores.size() != n) return fail(internal_error("MVS scores do not match the candidates"));
  // The first n doubles hold the sorted scores and the next n are handed to the sort as its
  // buffer, so 1000 candidates need 2000. Previous contents are overwritten.
  if (scratch.size() < 2 * n) return fail(internal_error("MVS sort storage does not fit"));
  const std::span<double> sorted = scratch.first(n);
  std::copy(scores.begin(), scores.end(), sorted.begin());
  parallel::stable_sort(sorted, kScoreLess, scratch.subspan(n, n));
  const double mu = VOSTREL_TRY(threshold_of_sorted(sorted, k));
  return systematic_draw(rows, scores, mu, k, seed, t, out_rows, out_weights);
}

// Sorting whole records keeps each score with its row, and the key settles the order of repeated
// rows. The records are then split into the two parallel arrays that mvs_draw_in_order reads.
Result<MvsResult> mvs_draw(std::vector<MvsScore>& pairs, std::uint64_t k, std::uint64_t seed, std::uint32_t t) {
  // The draw walks the candidates by row, then by score; they usually come
  // in that order already.
  const auto by_row = [](const MvsScore& a, const MvsScore& b) { return a.row != b.row ? a.row < b.row : a.key < b.key; };
  if (!std::is_sorted(pairs.begin(), pairs.end(), by_row)) parallel::stable_sort(std::span<MvsScore>(pairs), by_row);
  const std::size_t n = pairs.size();
  std::vector<std::uint32_t> rows;
  std::vector<double> scores;
  VOSTREL_CHECK(try_resize(rows, n, "MVS rows"));
  VOSTREL_CHECK(try_resize(scores, n, "MVS scores"));
  for (std::size_t i = 0; i < n; ++i) {
    rows[i] = pairs[i].row;
    scores[i] = pairs[i].score;
  }
  return mvs_draw_in_order(rows, scores, k, seed, t);
}

Result<MvsResult> mvs_sample(const std::optional<MvsConfig>& setting, const GradHess& gh, std::uint64_t seed,
                             std::uint32_t t, std::span<const std::uint32_t> candidates) {
  const std::optional<std::uint64_t> k = mvs_sample_size(setting, candidates.size());
  // This exit comes before any scoring, so gradients are not checked for finite values when every
  // candidate is kept.
  if (!k) return mvs_keep_all(candidates);
  // Each candidate's score is its own: the chunks run on the pool and the
  // first failing candidate in order names the error.
  auto score_all = [&](auto&& put) {
    return lowest_chunk_error(candidates.size(), [&](std::size_t lo, std::size_t hi) -> Result<void> {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint32_t r = candidates[i];
        if (r >= gh.g.size()) return fail(internal_error("MVS row escaped gradients"));
        if (r >= gh.h.size()) return fail(internal_error("MVS row escaped hessians"));
        // Gradient 3 and hessian 4 give norm 5. Widening to double first means large finite floats
        // cannot overflow the norm, so a non-finite one comes from a non-finite input.
        put(i, VOSTREL_TRY(mvs_score(r, std::hypot(static_cast<double>(gh.g[r]), static_cast<double>(gh.h[r])))));
      }
      return {};
    });
  };
  // Ascending candidates (the training rows) are the draw's order: their
  // scores alone serve it, 8 bytes a row against the records' 24.
  if (std::adjacent_find(candidates.begin(), candidates.end(), std::greater_equal<>{}) == candidates.end()) {
    std::vector<double> scores;
    VOSTREL_CHECK(try_resize(scores, candidates.size(), "MVS scores"));
    // Each chunk writes only its own slots of an array sized beforehand, so no locking is needed.
    VOSTREL_CHECK(score_all([&](std::size_t i, const MvsScore& s) { scores[i] = s.score; }));
    return mvs_draw_in_order(candidates, scores, *k, seed, t);
  }
  // Unordered rows come here, and so do repeats such as 4, 4, because the test above asks for
  // strictly increasing rows.
  std::vector<MvsScore> pairs;
  VOSTREL_CHECK(try_resize(pairs, candidates.size(), "MVS scores"));
  VOSTREL_CHECK(score_all([&](std::size_t i, const MvsScore& s) { pairs[i] = s; }));
  return mvs_draw(pairs, *k, seed, t);
}

Result<GradHess> mvs_reweight(const GradHess& gh, std::span<const std::uint32_t> rows,
                              std::span<const double> weights) {
  if (rows.size() != weights.size()) {
    return fail(internal_error("MVS reweight length does not match sampled rows"));
  }
  GradHess out;
  VOSTREL_CHECK(try_resize(out.g, gh.g.size(), "MVS reweighted gradients"));
  VOSTREL_CHECK(try_resize(out.h, gh.h.size(), "MVS reweighted hessians"));
  VOSTREL_CHECK(mvs_reweight_into(gh, rows, weights, out.g, out.h));
  return out;
}

Result<void> mvs_reweight_into(const GradHess& gh, std::span<const std::uint32_t> rows,
                               std::span<const double> weights, std::span<float> g, std::span<float> h) {
  if (rows.size() != weights.size()) {
    return fail(internal_error("MVS reweight length does not match sampled rows"));
  }
  if (g.size() != gh.g.size() || h.size() != gh.h.size()) return fail(internal_error("MVS reweight storage length"));
  // Everything is copied first, so rows outside the sample keep their unweighted values rather
  // than becoming zero.
  std::copy(gh.g.begin(), gh.g.end(), g.begin());
  std::copy(gh.h.begin(), gh.h.end(), h.begin());
  // Sampled rows are distinct and each is rewritten from its own pair, so the
  // chunks run on the pool; the first failing row in order names the error.
  return lowest_chunk_error(rows.size(), [&](std::size_t lo, std::size_t hi) -> Result<void> {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t r = rows[i];
      const double w = weights[i];
      if (r >= g.size()) return fail(internal_error("MVS reweight row escaped gradients"));
      // The product is formed in double and rounded to float once. A failure further on leaves the
      // rows already rewritten as they are.
      g[r] = round_to_f32(static_cast<double>(g[r]) * w);
      if (r >= h.size()) return fail(internal_error("MVS reweight row escaped hessians"));
      h[r] = round_to_f32(w * static_cast<double>(h[r]));
    }
    return {};
  });
}

}  // namespace vostrel
