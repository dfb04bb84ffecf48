#pragma once
// Which fit rows train a booster and which evaluate its early stopping: the
// caller's mask, or a keyed draw from validation_fraction that depends only on
// the row count, the fraction, the seed and the strata.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace vostrel {

// Training rows (ascending) and the optional early-stopping rows (ascending);
// absent early-stopping rows mean the booster never stops early.
struct HoldoutSplit {
  std::vector<std::uint32_t> train;
  std::optional<std::vector<std::uint64_t>> early_stop;
};

// The draw's sort key of row r under seed s.
std::uint64_t holdout_row_key(std::uint64_t row, std::uint64_t seed);

// Rows marked out of o rows at the given fraction: ceil(o * fraction) in
// double precision, at least 1 and never all o.
std::uint64_t holdout_count(std::uint64_t o, float fraction);

// The held-out mask (1 = held out), or none when no fraction is set.
Result<std::optional<std::vector<std::uint8_t>>> holdout_partition(
    std::uint32_t n_rows, bool has_fraction, float fraction, std::uint64_t seed,
    std::optional<std::span<const std::uint32_t>> strata);

// A caller's mask: a non-zero byte holds the row out. No marked row gives
// absent early-stopping rows.
Result<HoldoutSplit> fixed_holdout_split(std::uint32_t n_rows, std::span<const std::uint8_t> mask);

// holdout_partition turned into rows; a drawn mask always yields present
// (possibly empty) early-stopping rows.
Result<HoldoutSplit> validation_split(std::uint32_t n_rows, bool has_fraction, float fraction,
                                      std::uint64_t seed,
                                      std::optional<std::span<const std::uint32_t>> strata);

// Makes sure the training rows carry weight: a weightless early-stopping set
// is dropped; weightless training rows are an error when the split was the
// caller's (strict), else every row trains and early stopping is off.
Result<void> check_training_partition(HoldoutSplit& split, std::span<const float> weight, bool strict);

}  // namespace vostrel
