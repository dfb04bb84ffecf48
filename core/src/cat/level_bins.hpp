#pragma once
// Level bins by Fisher rank, the automatic smoothing strength, and the
// post-pooling level count the channel plans read.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cat/encoder_fit.hpp"
#include "cat/records.hpp"
#include "error/error.hpp"

namespace vostrel {

// Sorts the levels by encoding (total order, ties by label bytes) and gives
// every level its bin from the rank of its encoding.
Result<void> fisher_rank_bins(std::vector<CatLevel>& levels);

// One positive-weight level as the strength estimator sees it.
struct LevelStat {
  double weight = 0.0;
  double mean = 0.0;
};

// The empirical-Bayes strength from the levels (in the order given), their
// within-level sum of squares and a centre; rounded to f32.
Result<float> estimate_smooth_strength(std::span<const LevelStat> levels, double ssw, double center);

// Fixed passes through; Auto becomes Fixed with the estimate centred on base.
Result<Smooth> auto_smooth_strength(const LevelGrouping& grouping, std::span<const RowTerm> terms,
                                    float base, Smooth smooth);

Result<std::uint64_t> post_pooling_level_count(std::span<const std::string_view> labels,
                                               std::optional<std::span<const float>> weight,
                                               std::optional<std::span<const float>> exposure,
                                               CatTarget target, float min_data_per_group);

}  // namespace vostrel
