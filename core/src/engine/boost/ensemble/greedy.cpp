/*
 * Turns a grid index into hyper-parameter candidates and a seed, splits rows into training and
 * held-out sets, and weighs scored members by bagged greedy selection. Random choices are pure
 * functions of the seed and an index, so equal inputs repeat the same split and draws. The
 * selection ranks members by stored deviance, then for each bag draws held-out positions, picks a
 * starting member and grows a running mean of raw scores. How often a member was picked, averaged
 * over the bags, becomes its weight.
 */
#include "engine/boost/ensemble/greedy.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "util/alloc.hpp"
#include "util/rng.hpp"

namespace vostrel {
namespace {

// XORed into the member seeds, the split keys and the bootstrap draws alike, so changing it
// changes all three.
constexpr std::uint64_t kGreedyKey = 0x7EB08EDA39C9CB72ULL;

// Takes one mixed-radix digit off k and leaves the quotient for the next list. With lists of 3 and
// 2 entries, index 4 gives entry 1 (4 % 3), then k = 1 gives entry 1; index 6 wraps to entries 0
// and 0.
template <class T>
Result<T> take_candidate(const std::vector<T>& list, std::uint64_t& k) {
  if (list.empty()) return fail(CoreError::invalid_config("HpGrid candidate lists must be non-empty"));
  const T v = list[k % list.size()];
  k /= list.size();
  return v;
}

// IEEE total order on doubles as a signed-magnitude key.
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // Flipping the low 63 bits of a negative value makes larger magnitudes sort lower: -0.0 maps to
  // -1, just below +0.0 at 0. NaNs get a fixed place too, which keeps the sort's comparison a
  // valid ordering.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

Result<HpCandidates> decode_hp_grid(const HpGrid& grid, std::uint64_t index) {
  std::uint64_t k = index;
  HpCandidates c;
  // The order of these calls defines which index means which combination; reordering them would
  // renumber the library.
  c.max_bin = VOSTREL_TRY(take_candidate(grid.max_bin, k));
  c.lambda = VOSTREL_TRY(take_candidate(grid.lambda, k));
  c.learning_rate = VOSTREL_TRY(take_candidate(grid.learning_rate, k));
  c.n_trees = VOSTREL_TRY(take_candidate(grid.n_trees, k));
  c.max_interaction_order = VOSTREL_TRY(take_candidate(grid.max_interaction_order, k));
  c.random_strength = VOSTREL_TRY(take_candidate(grid.random_strength, k));
  return c;
}

std::uint64_t greedy_member_seed(std::uint64_t seed, std::uint64_t index, std::uint16_t max_bin) {
  // Members (max_bin 64, index 1) and (65, 0) share the first term, and index * kPhi is what tells
  // them apart.
  return rng::mix(((std::uint64_t{max_bin} + index) * rng::kC2) ^ (index * rng::kPhi) ^ seed ^ kGreedyKey);
}

std::uint64_t greedy_holdout_count(std::uint64_t n) {
  if (n == 0) return 0;
  // n = 12 holds out 2 rows and n = 3 holds out 1. The outer min keeps a training row, so n = 1
  // holds out none.
  return std::min(n - 1, std::max<std::uint64_t>(1, n / 5));
}

Result<GreedySplit> greedy_holdout_split(std::uint64_t n, std::uint64_t seed) {
  if (n < 2) return fail(CoreError::invalid_input("GreedySelect requires at least two rows for a held-out deviance split"));
  // Exactly 2^32 rows still pass, since the last row index is then 2^32 - 1.
  if (n > 0xFFFFFFFFull + 1) return fail(internal_error("holdout split row index exceeded u32"));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  VOSTREL_CHECK(try_reserve(keyed, static_cast<std::size_t>(n), "holdout split"));
  for (std::uint64_t r = 0; r < n; ++r) {
    keyed.emplace_back(rng::mix((r * rng::kC2) ^ seed ^ kGreedyKey), static_cast<std::uint32_t>(r));
  }
  // Rows are shuffled by sorting on their keys; equal keys fall back to the row index, so the
  // result is deterministic.
  std::sort(keyed.begin(), keyed.end());
  const std::uint64_t h = greedy_holdout_count(n);
  GreedySplit out;
  VOSTREL_CHECK(try_reserve(out.held, static_cast<std::size_t>(h), "holdout split"));
  VOSTREL_CHECK(try_reserve(out.train, static_cast<std::size_t>(n - h), "holdout split"));
  // The h smallest keys are held out and the rest train, so the two sets are disjoint and cover
  // every row.
  for (std::uint64_t i = 0; i < n; ++i) (i < h ? out.held : out.train).push_back(keyed[i].second);
  std::sort(out.held.begin(), out.held.end());
  std::sort(out.train.begin(), out.train.end());
  return out;
}

Result<double> bag_deviance(const Objective& objective, std::span<const float> y, std::span<const float> raw,
                            std::span<const float> weight, std::span<const std::uint64_t> positions,
                            EarlyStopBuffers& buffers) {
  return early_stop_buffers(objective, y, raw, weight, positions, buffers);
}

// Each bag makes exactly n_members picks with replacement, the starting member included, so its
// counts sum to n_members. With a single member the growth loop is skipped and that member gets
// weight 1.
Result<std::vector<double>> greedy_select(std::span<const LibraryScore> library, std::span<const float> y,
                                          std::span<const float> weight, const Objective& objective,
                                          std::uint64_t seed, std::uint16_t selection_bags, std::uint8_t seed_top_n) {
  const std::size_t n_members = library.size();
  if (n_members == 0) return fail(CoreError::invalid_config("GreedySelect requires at least one library member"));
  if (seed_top_n == 0 || seed_top_n > n_members || selection_bags == 0) {
    return fail(CoreError::invalid_config("GreedySelect selection_bags and seed_top_n are inconsistent"));
  }
  std::vector<std::size_t> ranking;
  VOSTREL_CHECK(try_resize(ranking, n_members, "GreedySelect ranking", std::size_t{0}));
  for (std::size_t i = 0; i < n_members; ++i) ranking[i] = i;
  // Stable, so members of equal deviance stay in index order and decide the seed_top_n cut
  // reproducibly.
  std::stable_sort(ranking.begin(), ranking.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(library[a].deviance) < total_order_key(library[b].deviance);
  });
  std::vector<double> weights;
  VOSTREL_CHECK(try_resize(weights, n_members, "GreedySelect weight", 0.0));
  std::vector<std::uint32_t> counts;
  VOSTREL_CHECK(try_resize(counts, n_members, "GreedySelect count", 0u));
  const std::size_t n = y.size();
  std::vector<std::uint64_t> positions;
  std::vector<float> mix_raw;
  std::vector<float> candidate;
  std::vector<float> best_mix;
  EarlyStopBuffers buffers;
  for (std::uint64_t t = 0; t < selection_bags; ++t) {
    if (n == 0) return fail(CoreError::invalid_input("GreedySelect holdout set must be non-empty"));
    VOSTREL_CHECK(try_reserve(positions, n, "GreedySelect bootstrap"));
    positions.clear();
    // The positions are drawn once per bag and shared by every comparison in it, so deviances
    // differ by member and not by sample.
    const std::uint64_t base = (t * rng::kPhi) ^ seed ^ kGreedyKey;
    for (std::uint64_t j = 0; j < n; ++j) {
      if (j > 0xFFFFFFFFull) {
        return fail(CoreError::invalid_input("GreedySelect bootstrap supports at most u32::MAX rows"));
      }
      positions.push_back(rng::mix(base ^ (j * rng::kC2)) % n);
    }
    std::fill(counts.begin(), counts.end(), 0u);
    std::size_t seed_pick = n_members;
    double seed_dev = 0.0;
    for (std::size_t r = 0; r < seed_top_n; ++r) {
      const std::size_t i = ranking[r];
      if (i >= n_members) return fail(internal_error("GreedySelect library index escaped"));
      const double d = VOSTREL_TRY(bag_deviance(objective, y, library[i].raw, weight, positions, buffers));
      // Candidates arrive in ranking order, not index order, so a tie on this bag's deviance needs
      // the explicit test for the lower index.
      if (seed_pick == n_members || d < seed_dev || (d == seed_dev && i < seed_pick)) {
        seed_pick = i;
        seed_dev = d;
      }
    }
    VOSTREL_CHECK(try_reserve(mix_raw, library[seed_pick].raw.size(), "GreedySelect raw mix"));
    VOSTREL_CHECK(try_reserve(candidate, library[seed_pick].raw.size(), "GreedySelect raw mix"));
    VOSTREL_CHECK(try_reserve(best_mix, library[seed_pick].raw.size(), "GreedySelect raw mix"));
    mix_raw.assign(library[seed_pick].raw.begin(), library[seed_pick].raw.end());
    counts[seed_pick] = 1;
    std::uint64_t k = 1;
    while (k < n_members) {
      const float kf = static_cast<float>(k);
      const float k1 = static_cast<float>(k + 1);
      std::size_t winner = n_members;
      double best = 0.0;
      for (std::size_t p = 0; p < n_members; ++p) {
        const std::vector<float>& raw = library[p].raw;
        if (raw.size() != mix_raw.size()) {
          return fail(CoreError::shape_mismatch("GreedySelect raw vectors have different lengths"));
        }
        // After a swap candidate may hold the still empty best_mix buffer, so its size is restored
        // before the writes.
        candidate.resize(raw.size());
        for (std::size_t j = 0; j < raw.size(); ++j) {
          // Extends the mean of k picks by one: a mean of 2 at k = 1 joined by 4 gives (2 * 1 + 4)
          // / 2 = 3. A repeated member simply gains more share.
          const float v = (mix_raw[j] * kf + raw[j]) / k1;
          if (!std::isfinite(v)) return fail(CoreError::invalid_input("GreedySelect mixed raw score is not finite"));
          candidate[j] = v;
        }
        const double d = VOSTREL_TRY(bag_deviance(objective, y, candidate, weight, positions, buffers));
        // Strict comparison over ascending p lets the lowest index win ties.
        if (winner == n_members || d < best) {
          winner = p;
          best = d;
          // Keeps the winning mix by exchanging buffers instead of copying; candidate is
          // overwritten on the next pass.
          std::swap(candidate, best_mix);
        }
      }
      if (winner >= n_members) return fail(internal_error("GreedySelect candidate escaped counts"));
      if (counts[winner] == 0xFFFFFFFFu) return fail(internal_error("GreedySelect count overflow"));
      ++counts[winner];
      std::swap(mix_raw, best_mix);
      ++k;
    }
    for (std::size_t i = 0; i < n_members; ++i) {
      // One bag adds 1 in total: picks 2, 2, 0, 2 among four members add 0.25, 0, 0.75 and 0. The
      // division by selection_bags below restores that total.
      weights[i] += static_cast<double>(counts[i]) / static_cast<double>(n_members);
    }
  }
  for (double& w : weights) w /= static_cast<double>(selection_bags);
  return weights;
}

}  // namespace vostrel
