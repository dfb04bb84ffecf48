#pragma once
// The row draws of outer bags: bootstrap, subagging (plain or stratified),
// whole-group draws, the bag's own early-stopping mask and the training-mass
// repair. Every draw is a pure function of (seed, bag, position), so bags get
// the same rows whatever the pool width and the order bags run in.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/boost/fit_inputs.hpp"
#include "error/error.hpp"

namespace vostrel {

// The purpose constant of the bag draws and seeds.
inline constexpr std::uint64_t kBagDrawKey = 0x7EB08EDA39C9CB72ULL;

// Rows per bag: round(bag_subsample * n_rows), halves away from zero, saturated, in 1..n_rows.
std::uint64_t bag_row_target(float bag_subsample, std::uint64_t n_rows);

// mix(seed ^ key ^ bag*phi): the seed of a bag's subagging stream and of its
// early-stopping draw.
std::uint64_t bag_stream_seed(std::uint64_t seed, std::uint32_t bag);

// The seed a bag's booster runs with.
std::uint64_t bag_booster_seed(std::uint64_t seed, std::uint32_t bag);

// count draws with replacement from positions 0..n-1, in draw order.
Result<std::vector<std::uint32_t>> bootstrap_rows(std::uint64_t seed, std::uint32_t bag, std::uint64_t n,
                                                  std::uint64_t count);

// min(n, m) distinct positions, ascending; with strata each label keeps its
// largest-remainder share.
Result<std::vector<std::uint32_t>> subagging_partition(std::uint64_t seed, std::uint32_t bag, std::uint64_t n,
                                                       std::optional<std::span<const std::uint32_t>> strata,
                                                       std::uint64_t m);

// Whole groups: about m positions' worth of groups drawn by subagging over
// the group numbers; the positions of every drawn group, ascending.
Result<std::vector<std::uint32_t>> group_subagging_partition(std::uint64_t seed, std::uint32_t bag,
                                                             std::span<const std::uint32_t> groups,
                                                             std::optional<std::span<const std::uint32_t>> strata,
                                                             std::uint64_t m);

// The bag's early-stopping mask over its distinct rows, one byte per entry of
// rows (copies of a row share a side); none when disabled or at most one
// distinct row. strata are indexed by row id.
Result<std::optional<std::vector<std::uint8_t>>> bag_holdout_mask(
    std::span<const std::uint32_t> rows, bool enabled, float fraction, std::uint64_t seed, std::uint32_t bag,
    std::optional<std::span<const std::uint32_t>> strata);

Result<std::vector<std::uint32_t>> gather_strata(std::span<const std::uint32_t> labels,
                                                 std::span<const std::uint32_t> positions);

// Appends the first eligible positive-weight row (with its group mates) as
// training entries when no training entry carries weight. Rows the caller
// holds out for early stopping never become training entries.
Result<void> ensure_bag_training_mass(std::vector<std::uint32_t>& rows, std::optional<std::vector<std::uint8_t>>& mask,
                                      const FitInputs& inputs);

}  // namespace vostrel
