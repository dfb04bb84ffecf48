/*
 * Chooses which earlier trees a boosting round drops, rescales their weights and updates the raw
 * scores to match. The mask ties the steps together: it has one byte per tree, nonzero for
 * dropped, and the rescaling and score update both reject a mask of another length.
 */
#include "engine/boost/ensemble/dart.hpp"

#include <algorithm>
#include <cmath>

#include "util/alloc.hpp"
#include "util/rng.hpp"

namespace vostrel {
namespace {

constexpr std::uint64_t kDartKey = 0x3B69F3FBCA42480FULL;

}  // namespace

Result<std::vector<std::uint8_t>> dart_drop_mask(std::optional<float> rate, std::uint64_t seed, std::uint32_t round,
                                                 std::size_t n_trees) {
  std::vector<std::uint8_t> mask;
  // Without a rate the mask is empty rather than all zeros, and dart_normalize refuses that length
  // once there are trees.
  if (!rate.has_value()) return mask;
  VOSTREL_CHECK(try_resize(mask, n_trees, "DART mask", std::uint8_t{0}));
  const std::uint64_t z = seed ^ kDartKey ^ (std::uint64_t{round} * rng::kPhi);
  const double r = static_cast<double>(*rate);
  for (std::uint64_t i = 0; i < n_trees; ++i) {
    if (i > 0xFFFFFFFFull) return fail(CoreError::invalid_input("DART supports at most u32::MAX trees"));
    // Hashing the tree index makes a tree's draw independent of how many trees there are.
    const double e = rng::unit_closed53(rng::mix((i * rng::kC2) ^ z));
    mask[i] = r > e ? 1 : 0;
  }
  return mask;
}

// With k trees dropped, each is scaled by k/(k+1) and the new tree's factor 1/(k+1) is returned: 3
// dropped trees get 0.75 and the new one 0.25. With none dropped it returns 1 and changes nothing.
Result<float> dart_normalize(std::span<WeightedTree> trees, std::span<const std::uint8_t> mask, bool present) {
  if (mask.size() != trees.size()) {
    return fail(CoreError::shape_mismatch("DART normalization mask length does not match tree count"));
  }
  if (!present || trees.empty()) return 1.0f;
  std::uint64_t k = 0;
  for (std::uint8_t b : mask) k += b != 0 ? 1 : 0;
  if (k == 0) return 1.0f;
  const float kf = static_cast<float>(k);
  const float k1 = static_cast<float>(k + 1);
  const float factor = kf / k1;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    if (mask[i] == 0) continue;
    const float a = trees[i].weight * factor;
    if (!std::isfinite(a)) return fail(CoreError::invalid_input("DART normalized alpha is not finite"));
    trees[i].weight = a;
  }
  return 1.0f / k1;
}

Result<std::vector<TreeTerm>> dropped_tree_columns(std::span<const WeightedTree> trees,
                                                   std::span<const std::uint8_t> mask, ColumnViews columns) {
  std::vector<TreeTerm> parts;
  const std::size_t n = std::min(trees.size(), mask.size());
  std::size_t n_dropped = 0;
  for (std::size_t i = 0; i < n; ++i) n_dropped += mask[i] != 0 ? 1 : 0;
  // One slot more for the new tree dart_incremental_raw appends.
  VOSTREL_CHECK(try_reserve(parts, n_dropped + 1, "DART contribution"));
  for (std::size_t i = 0; i < n; ++i) {
    if (mask[i] == 0) continue;
    SplitColumns cols = VOSTREL_TRY(gather_split_columns(trees[i].tree.splits, columns));
    // The term points into trees, so that storage must stay in place while the terms are used.
    parts.push_back(TreeTerm{&trees[i].tree, trees[i].weight, cols});
  }
  return parts;
}

// Dropped trees enter with the weights they hold at the call, so it matters whether dart_normalize
// has run by then.
Result<void> dart_incremental_raw(std::span<float> raw, ColumnViews columns, std::span<const WeightedTree> trees,
                                  std::span<const std::uint8_t> mask, const ObliviousTree& new_tree, float alpha) {
  if (mask.size() != trees.size()) {
    return fail(CoreError::shape_mismatch("DART drop mask length does not match tree count"));
  }
  std::vector<TreeTerm> parts = VOSTREL_TRY(dropped_tree_columns(trees, mask, columns));
  SplitColumns new_cols = VOSTREL_TRY(gather_split_columns(new_tree.splits, columns));
  parts.push_back(TreeTerm{&new_tree, alpha, new_cols});
  // Tested after the gathering, so column errors are reported even when there are no scores to
  // update.
  if (raw.empty()) return {};
  return add_tree_terms(raw, parts, "DART incremental raw is not finite/representable as f32");
}

}  // namespace vostrel
