/*
 * Derives the lowest document schema version a set of trees needs from each tree's depth and
 * number of distinct raw features; the most demanding tree decides.
 */
#include "engine/mod/schema_version.hpp"

#include <algorithm>

namespace vostrel {

std::uint32_t count_distinct_ids(std::span<const Split> splits, std::span<const FeatureId> axis_raw) {
  FeatureSet seen;
  for (const Split& s : splits) {
    if (s.axis >= axis_raw.size()) continue;
    const FeatureId r = axis_raw[s.axis];
    if (std::find(seen.begin(), seen.end(), r) == seen.end()) seen.push_back(r);
  }
  return static_cast<std::uint32_t>(seen.size());
}

std::uint32_t required_schema_version(std::span<const WeightedTree> trees, std::span<const FeatureId> axis_raw) {
  std::uint32_t v = kLowestSchemaVersion;
  for (const WeightedTree& wt : trees) {
    const std::uint32_t k = count_distinct_ids(wt.tree.splits, axis_raw);
    const std::uint32_t d = wt.tree.depth;
    // No tree can ask for more than 5, so the rest need not be looked at.
    if (k > 4 || d > 6) return 5;
    if (k == 4) {
      v = 4;
    } else if (d >= 4 && v < 4) {
      // Reached only below 4, so a deep tree never lowers the version.
      v = 3;
    }
  }
  return v;
}

}  // namespace vostrel
