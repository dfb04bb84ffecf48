/*
 * Adds a finished tree's leaf values to every row's raw score. The update_raw pair adds in
 * float32, row by row, and can carry a mean along; the accumulate_raw pair keeps a float64 sum per
 * row, writes its rounding to raw and runs in chunks. Within each pair, the plain function serves
 * all rows from a leaf map or by walking the splits, while the split one reads mapped leaves for
 * covered rows and walks the rest. Rows changed before an error are not restored, so a failed call
 * leaves the scores partly updated.
 */
#include "engine/boost/update_raw.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "parallel/parallel.hpp"
#include "scoring/tree_scorer.hpp"

namespace vostrel {

namespace {

using FactorTable = std::array<double, 256>;

// Exponentiates each leaf once instead of once per row. 256 slots cover every value a one-byte
// leaf map entry can hold; slots beyond the leaf count stay at 1.0.
FactorTable leaf_factors(const ObliviousTree& tree) {
  FactorTable t;
  t.fill(1.0);
  const std::size_t n = tree.leaves.size() < 256 ? tree.leaves.size() : 256;
  for (std::size_t k = 0; k < n; ++k) t[k] = std::exp(static_cast<double>(tree.leaves[k]));
  return t;
}

// new = old + leaf in float32. The mean follows multiplicatively while both
// magnitudes stay below 30; at the boundary it is recomputed from the clamped
// raw score (a NaN raw takes the multiplicative path).
inline float step_raw(float& raw, float leaf) {
  // The score from before the add is returned because step_mean must test both sides of the step.
  const float old = raw;
  raw = old + leaf;
  return old;
}

// Take old = 29.8 and a leaf of 0.5: now is 30.3, so the mean becomes exp(30). If the next leaf is
// -1, old is still past the limit and the mean is recomputed as exp(29.3). Multiplying there would
// give exp(29), because the clamped mean has lost the 0.3.
inline void step_mean(double& mean, float old, float now, double factor) {
  if (std::fabs(old) >= 30.0f || std::fabs(now) >= 30.0f) {
    const float c = now < -30.0f ? -30.0f : (now > 30.0f ? 30.0f : now);
    mean = static_cast<double>(std::exp(c));
  } else {
    mean *= factor;
  }
}

CoreError leaf_escaped(std::uint32_t l, std::size_t n_leaves) {
  return internal_error(str_cat("tree scorer: leaf index ", l, " escaped 0..", n_leaves));
}

}  // namespace

// With a leaf map, neither the columns nor the splits are read. An empty raw returns before any
// other argument is checked.
Result<void> update_raw(std::span<float> raw, std::optional<std::span<double>> mean, ColumnViews columns,
                        const ObliviousTree& tree, std::optional<std::span<const std::uint8_t>> leaf_map) {
  if (raw.empty()) return {};
  const std::size_t n_leaves = tree.leaves.size();
  FactorTable factors{};
  // The table serves mapped rows only; without a mean it is not needed and stays zero.
  if (mean) factors = leaf_factors(tree);
  if (leaf_map) {
    const std::span<const std::uint8_t> map = *leaf_map;
    for (std::size_t j = 0; j < raw.size(); ++j) {
      if (j >= map.size()) return fail(internal_error("update_raw precomputed membership row escaped"));
      const std::uint8_t l = map[j];
      if (l >= n_leaves) return fail(internal_error("update_raw precomputed leaf escaped"));
      const float old = step_raw(raw[j], tree.leaves[l]);
      if (mean) {
        if (j >= mean->size()) return fail(internal_error("update_raw mu row escaped"));
        step_mean((*mean)[j], old, raw[j], factors[l]);
      }
    }
    return {};
  }
  // The split columns are gathered once, ahead of the loop, and reused for each row.
  const SplitColumns cols = VOSTREL_TRY(gather_split_columns(tree.splits, columns));
  for (std::size_t k = 0; k < raw.size(); ++k) {
    const std::uint32_t l = VOSTREL_TRY(tree_leaf_index(tree.splits, cols, k));
    if (l >= n_leaves) return fail(leaf_escaped(l, n_leaves));
    const float leaf = tree.leaves[l];
    const float old = step_raw(raw[k], leaf);
    if (mean) {
      if (k >= mean->size()) return fail(internal_error("update_raw mu walk row escaped"));
      // A walked leaf index is 32 bits wide and may exceed the 256-slot table, so the factor is
      // computed directly.
      step_mean((*mean)[k], old, raw[k], std::exp(static_cast<double>(leaf)));
    }
  }
  return {};
}

// The covered pass runs first, then the walk pass. Each listed row gets one add per appearance, so
// a row present in both lists would receive its leaf twice.
Result<void> update_raw_split(std::span<float> raw, std::optional<std::span<double>> mean, ColumnViews columns,
                              const ObliviousTree& tree, std::span<const std::uint8_t> leaf_map,
                              std::span<const std::uint32_t> covered, std::span<const std::uint64_t> walk) {
  const std::size_t n_leaves = tree.leaves.size();
  FactorTable factors{};
  if (mean) factors = leaf_factors(tree);
  for (std::uint32_t r : covered) {
    if (r >= leaf_map.size()) return fail(internal_error("update_raw_split covered row escaped membership map"));
    if (r >= raw.size()) return fail(internal_error("update_raw_split covered row escaped raw"));
    const std::uint8_t l = leaf_map[r];
    if (l >= n_leaves) return fail(internal_error("update_raw_split leaf escaped"));
    const float old = step_raw(raw[r], tree.leaves[l]);
    if (mean) {
      if (r >= mean->size()) return fail(internal_error("update_raw_split covered mu row escaped"));
      step_mean((*mean)[r], old, raw[r], factors[l]);
    }
  }
  // When the map covers everything, the split columns need not be gathered.
  if (walk.empty()) return {};
  const SplitColumns cols = VOSTREL_TRY(gather_split_columns(tree.splits, columns));
  for (std::uint64_t r : walk) {
    const std::uint32_t l = VOSTREL_TRY(tree_leaf_index(tree.splits, cols, static_cast<std::size_t>(r)));
    if (l >= n_leaves) return fail(leaf_escaped(l, n_leaves));
    if (r >= raw.size()) return fail(internal_error("update_raw_split walk row escaped raw"));
    const float leaf = tree.leaves[l];
    const float old = step_raw(raw[r], leaf);
    if (mean) {
      if (r >= mean->size()) return fail(internal_error("update_raw_split walk mu row escaped"));
      step_mean((*mean)[r], old, raw[r], std::exp(static_cast<double>(leaf)));
    }
  }
  return {};
}

}  // namespace vostrel

namespace vostrel {

namespace {

constexpr std::size_t kAccumulateChunk = 65536;

// Runs body(lo, hi) -> optional error over fixed chunks; the first error in
// chunk order is the lowest failing row's, whatever the schedule.
template <class Body>
Result<void> chunked_lowest_error(std::size_t n, Body&& body) {
  if (n == 0) return {};
  // Each chunk returns its own optional error, and chunks after a failing one may already have
  // written their rows.
  std::vector<std::optional<CoreError>> errs = parallel::map_chunks(n, kAccumulateChunk, body);
  for (auto& e : errs)
    if (e) return fail(std::move(*e));
  return {};
}

// The sum lives in acc and raw is overwritten from it, so acc must already hold the starting
// score. With acc at 16777216, adding 1 twice gives 16777218, whereas float32 adds would stay at
// 16777216 because each 1 is rounded away.
inline void accumulate_row(float& raw, double& acc, float leaf) {
  acc += static_cast<double>(leaf);
  raw = static_cast<float>(acc);
}

}  // namespace

Result<void> accumulate_raw(std::span<float> raw, std::span<double> acc, ColumnViews columns,
                            const ObliviousTree& tree, std::optional<std::span<const std::uint8_t>> leaf_map) {
  if (raw.empty()) return {};
  // Checked once up front, so a row index that is valid for raw is valid for acc inside the
  // chunks. A longer acc is accepted.
  if (acc.size() < raw.size()) return fail(internal_error("raw accumulator row escaped"));
  const std::size_t n_leaves = tree.leaves.size();
  if (leaf_map) {
    const std::span<const std::uint8_t> map = *leaf_map;
    return chunked_lowest_error(raw.size(), [&](std::size_t lo, std::size_t hi) -> std::optional<CoreError> {
      for (std::size_t j = lo; j < hi; ++j) {
        if (j >= map.size()) return internal_error("update_raw precomputed membership row escaped");
        const std::uint8_t l = map[j];
        if (l >= n_leaves) return internal_error("update_raw precomputed leaf escaped");
        accumulate_row(raw[j], acc[j], tree.leaves[l]);
      }
      return std::nullopt;
    });
  }
  // Built before the chunks start and only read by them, so they can share it.
  const SplitColumns cols = VOSTREL_TRY(gather_split_columns(tree.splits, columns));
  return chunked_lowest_error(raw.size(), [&](std::size_t lo, std::size_t hi) -> std::optional<CoreError> {
    for (std::size_t k = lo; k < hi; ++k) {
      auto l = tree_leaf_index(tree.splits, cols, k);
      // The body returns an optional error rather than a Result, so a failed lookup is unwrapped
      // and passed on by hand.
      if (!l) return std::move(l).error();
      if (*l >= n_leaves) return leaf_escaped(*l, n_leaves);
      accumulate_row(raw[k], acc[k], tree.leaves[*l]);
    }
    return std::nullopt;
  });
}

// Rows must not repeat within a list either: two chunks could then update the same acc and raw
// cells at once. An error among the covered rows returns before any walk row is touched.
Result<void> accumulate_raw_split(std::span<float> raw, std::span<double> acc, ColumnViews columns,
                                  const ObliviousTree& tree, std::span<const std::uint8_t> leaf_map,
                                  std::span<const std::uint32_t> covered, std::span<const std::uint64_t> walk) {
  if (acc.size() < raw.size()) return fail(internal_error("raw accumulator row escaped"));
  const std::size_t n_leaves = tree.leaves.size();
  // Covered and walk rows are disjoint, so the two passes write different rows.
  VOSTREL_CHECK(chunked_lowest_error(covered.size(), [&](std::size_t lo, std::size_t hi) -> std::optional<CoreError> {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t r = covered[i];
      if (r >= leaf_map.size()) return internal_error("update_raw_split covered row escaped membership map");
      // This bound also protects acc[r], given the length check at the top.
      if (r >= raw.size()) return internal_error("update_raw_split covered row escaped raw");
      const std::uint8_t l = leaf_map[r];
      if (l >= n_leaves) return internal_error("update_raw_split leaf escaped");
      accumulate_row(raw[r], acc[r], tree.leaves[l]);
    }
    return std::nullopt;
  }));
  if (walk.empty()) return {};
  const SplitColumns cols = VOSTREL_TRY(gather_split_columns(tree.splits, columns));
  // Chunks split the walk list by position, so the error returned belongs to the earliest failing
  // entry in the list, not necessarily to the smallest row number.
  return chunked_lowest_error(walk.size(), [&](std::size_t lo, std::size_t hi) -> std::optional<CoreError> {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint64_t r = walk[i];
      auto l = tree_leaf_index(tree.splits, cols, static_cast<std::size_t>(r));
      if (!l) return std::move(l).error();
      if (*l >= n_leaves) return leaf_escaped(*l, n_leaves);
      if (r >= raw.size()) return internal_error("update_raw_split walk row escaped raw");
      accumulate_row(raw[r], acc[r], tree.leaves[*l]);
    }
    return std::nullopt;
  });
}

}  // namespace vostrel
