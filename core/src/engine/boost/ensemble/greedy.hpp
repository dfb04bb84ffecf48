#pragma once
// Greedy selection over a hyper-parameter library: members walk the HpGrid
// candidate lists, each scored on held-out rows, and a bagged greedy forward
// selection with replacement weighs them for the model soup.
#include <cstdint>
#include <span>
#include <vector>

#include "config/pipeline_config.hpp"
#include "engine/boost/round/early_stop.hpp"
#include "error/error.hpp"
#include "loss/objective.hpp"

namespace vostrel {

// One member's candidates, decoded mixed-radix from its index with max_bin
// varying fastest; indices past the combinations wrap.
struct HpCandidates {
  std::uint16_t max_bin = 0;
  float lambda = 0.0f;
  float learning_rate = 0.0f;
  std::uint32_t n_trees = 0;
  std::uint8_t max_interaction_order = 0;
  float random_strength = 0.0f;
  friend bool operator==(const HpCandidates&, const HpCandidates&) = default;
};

Result<HpCandidates> decode_hp_grid(const HpGrid& grid, std::uint64_t index);

// The seed of member i; the max_bin candidate enters only here.
std::uint64_t greedy_member_seed(std::uint64_t seed, std::uint64_t index, std::uint16_t max_bin);

// Held-out rows of a split without a caller mask: min(n - 1, max(1, n / 5)).
std::uint64_t greedy_holdout_count(std::uint64_t n);

// Training and held-out rows (both ascending) of n >= 2 rows under seed.
struct GreedySplit {
  std::vector<std::uint32_t> train;
  std::vector<std::uint32_t> held;
};
Result<GreedySplit> greedy_holdout_split(std::uint64_t n, std::uint64_t seed);

// A member's held-out raw scores and weighted total deviance.
struct LibraryScore {
  std::vector<float> raw;
  double deviance = 0.0;
};

// The weighted total deviance at the drawn positions (a position drawn twice
// counts twice).
Result<double> bag_deviance(const Objective& objective, std::span<const float> y, std::span<const float> raw,
                            std::span<const float> weight, std::span<const std::uint64_t> positions,
                            EarlyStopBuffers& buffers);

// One weight per member, >= 0, summing to 1 up to rounding.
Result<std::vector<double>> greedy_select(std::span<const LibraryScore> library, std::span<const float> y,
                                          std::span<const float> weight, const Objective& objective,
                                          std::uint64_t seed, std::uint16_t selection_bags, std::uint8_t seed_top_n);

}  // namespace vostrel
