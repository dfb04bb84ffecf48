#pragma once
// The lowest document schema version a model's trees need.
#include <cstdint>
#include <span>

#include "engine/mod/tree.hpp"
#include "error/ids.hpp"

namespace vostrel {

inline constexpr std::uint32_t kLowestSchemaVersion = 2;
inline constexpr std::uint32_t kHighestSchemaVersion = 7;

// Distinct raw features of a tree's splits; axes beyond axis_raw are skipped.
std::uint32_t count_distinct_ids(std::span<const Split> splits, std::span<const FeatureId> axis_raw);

// 5 if a tree is deeper than 6 or uses more than 4 raw features; else 4 if
// one uses exactly 4; else 3 if one is deeper than 3; else 2.
std::uint32_t required_schema_version(std::span<const WeightedTree> trees, std::span<const FeatureId> axis_raw);

}  // namespace vostrel
