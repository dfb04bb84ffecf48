#pragma once
// Split search of one oblivious-tree level: a candidate (axis, threshold bin,
// side of the missing bin) is scored over every current leaf at once.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/hist/histogram.hpp"
#include "engine/mod/tree.hpp"
#include "error/error.hpp"
#include "util/bitset256.hpp"

namespace vostrel {

// One byte per axis: 0 increasing, 1 decreasing, 2 unconstrained, 255 no sign.
enum class MonotoneSign : std::uint8_t {
  Increasing = 0,
  Decreasing = 1,
  Unconstrained = 2,
  NoSign = 255,
};

struct SplitCandidate {
  double score = 0.0;
  double gain = 0.0;
  std::uint32_t axis = 0;
  std::uint8_t bin_le = 0;
  bool missing_left = false;
  friend bool operator==(const SplitCandidate&, const SplitCandidate&) = default;
};

struct MonotoneContext {
  std::vector<MonotoneSign> level_signs;  // signs of the tree's split axes, level 0 first
  std::vector<Split> splits;              // the tree's splits so far
  std::vector<MonotoneSign> candidate_signs;
  std::uint64_t level = 0;
  double learning_rate = 1.0;
  double l1_leaf = 0.0;
  std::optional<double> max_delta_step;
};

// The growth settings the search reads.
struct SplitParams {
  double lambda = 0.0;
  double l1_leaf = 0.0;
  std::optional<double> max_delta_step;
  double learning_rate = 1.0;
  double min_split_gain = 0.0;
  double random_strength = 0.0;
  std::uint64_t seed = 0;
  std::uint32_t round = 0;
  std::uint32_t min_data_in_leaf = 0;
  float min_sum_hessian_in_leaf = 0.0f;
  float min_weight_sum_in_leaf = 0.0f;
  std::uint8_t max_depth = 6;
};

// Whether the search reads the cells' counts and weight sums: only against
// a credibility floor. Without one a level's passes need sum only g and h.
bool split_reads_counts(const SplitParams& params);

struct Hurdle {
  bool on = false;
  double value = 0.0;
};

// (axis, bin_le, missing_left) of one level, level 0 first.
using ReachEntry = Split;
using LeafFlags = std::array<std::uint8_t, 256>;

double newton_leaf_value(double G, double H, double lambda, double l1, double scale,
                         std::optional<double> max_delta_step);

// The side score of (G, H): the loss reduction of its Newton step.
double side_score(double G, double H, double lambda, double l1, std::optional<double> max_delta_step);

// side_score of n pairs (G[i], H[i]) into out[i], with side_score's bits.
void side_scores(const double* G, const double* H, std::size_t n, double lambda, double l1,
                 std::optional<double> max_delta_step, double* out);

double split_score_noise(std::uint64_t seed, std::uint64_t level, double random_strength, std::uint32_t round,
                         std::uint32_t axis, std::uint64_t bin, bool missing_left);

// Flags of the leaves some data bin or missing row can reach; up to 8 entries.
LeafFlags reachable_leaves(std::span<const ReachEntry> entries);

Result<bool> monotone_candidate_ok(const std::array<double, 256>& values, std::uint64_t n_leaves,
                                   std::uint64_t n_levels, std::span<const MonotoneSign> signs,
                                   std::span<const std::uint8_t> reachable);

Result<std::optional<SplitCandidate>> find_best_split(const LevelHistogram& hist,
                                                      std::span<const std::uint32_t> candidates,
                                                      std::span<const std::uint64_t> data_bins,
                                                      const SplitParams& params, std::uint64_t level, Hurdle hurdle,
                                                      const MonotoneContext* monotone,
                                                      std::optional<std::span<const std::pair<double, double>>> prior,
                                                      std::optional<std::span<const BinSet256>> realized);

// An upper bound of the best score `find_best_split` could find over
// `candidates` (with the same parameters, prior and realized cuts) in any
// level record whose g and h cells each lie within `err_g` and `err_h` of
// those of `hist`, its own rounding included; +infinity when the cells give
// none (a hessian sum the error could take to -lambda, a cell not finite).
// Filters (the gain floor, the hurdle, monotone checks, credibility) only
// drop candidates, so the bound ignores them.
double best_score_bound(const LevelHistogram& hist, std::span<const std::uint32_t> candidates,
                        std::span<const std::uint64_t> data_bins, const SplitParams& params, std::uint64_t level,
                        std::optional<std::span<const std::pair<double, double>>> prior,
                        std::optional<std::span<const BinSet256>> realized, double err_g, double err_h);

}  // namespace vostrel
