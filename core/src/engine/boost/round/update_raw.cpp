#include "engine/boost/round/update_raw.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "parallel/parallel.hpp"
#include "scoring/tree_scorer.hpp"

namespace vostrel {

namespace {

using FactorTable = std::array<double, 256>;

// exp of every leaf in float64: the factor each row of that leaf multiplies
// its mean by (the same value a row-by-row exp of the leaf gives).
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
  const float old = raw;
  raw = old + leaf;
  return old;
}

inline void step_mean(double& mean, float old, float now, double factor) {
  if (std::fabs(old) >= 30.0f || std::fabs(now) >= 30.0f) {
    const float c = now < -30.0f ? -30.0f : (now > 30.0f ? 30.0f : now);
    mean = static_cast<double>(std::exp(c));
  } else {
    mean *= factor;
  }
}

inline void accumulate_row(float& raw, double& acc, float leaf) {
  acc += static_cast<double>(leaf);
  raw = static_cast<float>(acc);
}

CoreError leaf_escaped(std::uint32_t l, std::size_t n_leaves) {
  return internal_error(str_cat("tree scorer: leaf index ", l, " escaped 0..", n_leaves));
}

constexpr std::size_t kAccumulateChunk = 65536;

// Runs body(lo, hi) -> optional error over fixed chunks on the current pool;
// rows are independent, so every schedule writes the same values, and the
// first error in chunk order is the lowest failing row's, as in one pass.
template <class Body>
Result<void> chunked_lowest_error(std::size_t n, Body&& body) {
  if (n == 0) return {};
  std::vector<std::optional<CoreError>> errs = parallel::map_chunks(n, kAccumulateChunk, body);
  for (auto& e : errs)
    if (e) return fail(std::move(*e));
  return {};
}

// The texts of one family of update passes, in their check order.
struct RowTexts {
  const char* map_row;   // the row lies beyond the leaf map
  const char* raw_row;   // beyond the raw scores (null: not checked)
  const char* map_leaf;  // the map's leaf lies beyond the tree
  const char* mean_row;  // beyond the mean buffer, a mapped row
  const char* walk_raw;  // beyond the raw scores, a walked row (null: not checked)
  const char* walk_mean;
};

constexpr RowTexts kUpdateTexts{"update_raw precomputed membership row escaped", nullptr,
                                "update_raw precomputed leaf escaped",           "update_raw mu row escaped",
                                nullptr,                                         "update_raw mu walk row escaped"};
constexpr RowTexts kSplitTexts{"update_raw_split covered row escaped membership map",
                               "update_raw_split covered row escaped raw",
                               "update_raw_split leaf escaped",
                               "update_raw_split covered mu row escaped",
                               "update_raw_split walk row escaped raw",
                               "update_raw_split walk mu row escaped"};

// What a row's update writes besides its raw score: the mean buffer's step
// (when there is one) and the float64 accumulator, which then re-rounds the
// raw score (when there is one).
struct RowSinks {
  std::span<float> raw;
  std::optional<std::span<double>> mean;
  std::span<double> acc;  // empty: no accumulator
  const FactorTable* factors = nullptr;
};

// One row through the update: the float32 step, the mean's step from it,
// then the accumulator and the re-rounded raw score.
inline std::optional<CoreError> update_row(const RowSinks& s, std::size_t r, std::uint32_t l, float leaf,
                                           const char* mean_text) {
  if (!s.mean) {
    // Without a mean the float32 step would only be overwritten.
    if (s.acc.empty()) {
      step_raw(s.raw[r], leaf);
    } else {
      accumulate_row(s.raw[r], s.acc[r], leaf);
    }
    return std::nullopt;
  }
  const float old = step_raw(s.raw[r], leaf);
  if (r >= s.mean->size()) return internal_error(mean_text);
  step_mean((*s.mean)[r], old, s.raw[r], l < 256 ? (*s.factors)[l] : std::exp(static_cast<double>(leaf)));
  if (!s.acc.empty()) accumulate_row(s.raw[r], s.acc[r], leaf);
  return std::nullopt;
}

// Rows listed by `rows` (every row 0..n when null) through the leaf map.
template <class Row>
Result<void> mapped_rows(const RowSinks& s, const ObliviousTree& tree, std::span<const std::uint8_t> map,
                         std::span<const Row> rows, std::size_t n, const RowTexts& texts) {
  const std::size_t n_leaves = tree.leaves.size();
  return chunked_lowest_error(n, [&](std::size_t lo, std::size_t hi) -> std::optional<CoreError> {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::size_t r = rows.empty() ? i : static_cast<std::size_t>(rows[i]);
      if (r >= map.size()) return internal_error(texts.map_row);
      if (texts.raw_row != nullptr && r >= s.raw.size()) return internal_error(texts.raw_row);
      const std::uint8_t l = map[r];
      if (l >= n_leaves) return internal_error(texts.map_leaf);
      if (auto e = update_row(s, r, l, tree.leaves[l], texts.mean_row)) return e;
    }
    return std::nullopt;
  });
}

// Rows listed by `rows` (every row 0..n when empty) walked through the tree.
template <class Row>
Result<void> walked_rows(const RowSinks& s, const ObliviousTree& tree, ColumnViews columns,
                         std::span<const Row> rows, std::size_t n, const RowTexts& texts) {
  const std::size_t n_leaves = tree.leaves.size();
  const SplitColumns cols = VOSTREL_TRY(gather_split_columns(tree.splits, columns));
  return chunked_lowest_error(n, [&](std::size_t lo, std::size_t hi) -> std::optional<CoreError> {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::size_t r = rows.empty() ? i : static_cast<std::size_t>(rows[i]);
      auto l = tree_leaf_index(tree.splits, cols, r);
      if (!l) return std::move(l).error();
      if (*l >= n_leaves) return leaf_escaped(*l, n_leaves);
      if (texts.walk_raw != nullptr && r >= s.raw.size()) return internal_error(texts.walk_raw);
      if (auto e = update_row(s, r, *l, tree.leaves[*l], texts.walk_mean)) return e;
    }
    return std::nullopt;
  });
}

// Every row in order; with a leaf map, entry j serves row j.
Result<void> update_all_rows(const RowSinks& s, ColumnViews columns, const ObliviousTree& tree,
                             std::optional<std::span<const std::uint8_t>> leaf_map) {
  const std::span<const std::uint32_t> every;
  if (leaf_map) return mapped_rows(s, tree, *leaf_map, every, s.raw.size(), kUpdateTexts);
  return walked_rows(s, tree, columns, every, s.raw.size(), kUpdateTexts);
}

// Covered rows through the leaf map, then walk rows through the tree (the two
// lists are disjoint, so the passes write different rows).
Result<void> update_split_rows(const RowSinks& s, ColumnViews columns, const ObliviousTree& tree,
                               std::span<const std::uint8_t> leaf_map, std::span<const std::uint32_t> covered,
                               std::span<const std::uint64_t> walk) {
  VOSTREL_CHECK(mapped_rows(s, tree, leaf_map, covered, covered.size(), kSplitTexts));
  if (walk.empty()) return {};
  return walked_rows(s, tree, columns, walk, walk.size(), kSplitTexts);
}

}  // namespace

Result<void> update_raw(std::span<float> raw, std::optional<std::span<double>> mean, ColumnViews columns,
                        const ObliviousTree& tree, std::optional<std::span<const std::uint8_t>> leaf_map) {
  if (raw.empty()) return {};
  FactorTable factors{};
  if (mean) factors = leaf_factors(tree);
  return update_all_rows(RowSinks{raw, mean, {}, &factors}, columns, tree, leaf_map);
}

Result<void> update_raw_split(std::span<float> raw, std::optional<std::span<double>> mean, ColumnViews columns,
                              const ObliviousTree& tree, std::span<const std::uint8_t> leaf_map,
                              std::span<const std::uint32_t> covered, std::span<const std::uint64_t> walk) {
  FactorTable factors{};
  if (mean) factors = leaf_factors(tree);
  return update_split_rows(RowSinks{raw, mean, {}, &factors}, columns, tree, leaf_map, covered, walk);
}

Result<void> accumulate_raw(std::span<float> raw, std::span<double> acc, std::optional<std::span<double>> mean,
                            ColumnViews columns, const ObliviousTree& tree,
                            std::optional<std::span<const std::uint8_t>> leaf_map) {
  if (raw.empty()) return {};
  if (acc.size() < raw.size()) return fail(internal_error("raw accumulator row escaped"));
  FactorTable factors{};
  if (mean) factors = leaf_factors(tree);
  return update_all_rows(RowSinks{raw, mean, acc, &factors}, columns, tree, leaf_map);
}

Result<void> accumulate_raw_split(std::span<float> raw, std::span<double> acc, std::optional<std::span<double>> mean,
                                  ColumnViews columns, const ObliviousTree& tree,
                                  std::span<const std::uint8_t> leaf_map, std::span<const std::uint32_t> covered,
                                  std::span<const std::uint64_t> walk) {
  if (acc.size() < raw.size()) return fail(internal_error("raw accumulator row escaped"));
  if (!mean) return update_split_rows(RowSinks{raw, std::nullopt, acc, nullptr}, columns, tree, leaf_map, covered, walk);
  // With a mean buffer every row is re-rounded from its accumulator, listed
  // or not, as the unfused passes do.
  const FactorTable factors = leaf_factors(tree);
  VOSTREL_CHECK(update_split_rows(RowSinks{raw, mean, acc, &factors}, columns, tree, leaf_map, covered, walk));
  return chunked_lowest_error(raw.size(), [&](std::size_t lo, std::size_t hi) -> std::optional<CoreError> {
    for (std::size_t r = lo; r < hi; ++r) raw[r] = static_cast<float>(acc[r]);
    return std::nullopt;
  });
}

}  // namespace vostrel
