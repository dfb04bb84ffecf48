#pragma once
// Damped Newton refinement of a new tree's leaf values on the training rows,
// with a backtracking line search that accepts only strict decreases of the
// training deviance. The tree's splits never change.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/boost_config.hpp"
#include "data/grid/binned_matrix.hpp"
#include "engine/mod/tree.hpp"
#include "engine/split/grow.hpp"
#include "engine/split/split.hpp"
#include "error/error.hpp"
#include "loss/closed_form.hpp"
#include "loss/objective.hpp"

namespace vostrel {

// Targets and weights of the training rows in list order, gathered once per fit.
struct RefineRowTargets {
  std::span<const float> y;
  std::span<const float> weight;
};

using LeafSums256 = std::array<double, 256>;
using LeafCounts256 = std::array<std::uint64_t, 256>;
using MonotoneView = std::optional<std::span<const MonotoneSign>>;

// raw: the base raw of every design row (this tree not included). leaf_map:
// the growth's leaf of every design row, when the tree was grown on all
// training rows. On error the tree keeps the last accepted table.
Result<void> refine_leaves(const BoostConfig& config, const Objective& objective, std::span<const float> y,
                           std::span<const float> weight, std::span<const float> raw, const BinnedMatrix& binned,
                           std::span<const std::uint32_t> rows, MonotoneView monotone, ObliviousTree& tree,
                           const GrowParams& params, std::optional<std::span<const std::uint8_t>> leaf_map,
                           std::optional<RefineRowTargets> row_targets);

Result<std::vector<std::uint8_t>> gather_leaf_membership(std::optional<std::span<const std::uint8_t>> leaf_map,
                                                         std::span<const std::uint32_t> rows,
                                                         std::uint32_t n_leaves, const ObliviousTree& tree,
                                                         const BinnedMatrix& binned);

Result<std::vector<float>> gather_refine_rows(std::span<const float> source, std::span<const std::uint32_t> rows);

Result<LeafCounts256> leaf_row_counts(std::span<const std::uint8_t> membership, std::uint32_t n_leaves);

Result<float> leaf_newton_step(double G, double H, double lambda, double l1_leaf,
                               std::optional<double> max_delta_step, double learning_rate);

Result<void> scatter_leaf_raw(std::span<float> out, std::span<const float> base, std::span<const std::uint32_t> rows,
                              std::span<const std::uint8_t> membership, std::span<const float> leaves);

Result<void> fill_leaf_raw(std::span<float> out, std::span<const float> base, std::span<const std::uint8_t> membership,
                           std::span<const float> leaves);

struct LeafGradSums {
  LeafSums256 g{};
  LeafSums256 h{};
};

Result<LeafGradSums> aggregate_leaf_grad_hess(std::span<const std::uint8_t> membership, const GradHess& gh);

// The closed-form route for Poisson, Gamma and Tweedie: false when declined
// (nothing changed), true when the tree has been refined completely.
Result<bool> refine_leaf_coefficients(const BoostConfig& config, const Objective& objective,
                                      std::span<const float> y, std::span<const float> weight,
                                      std::span<const float> base, std::span<const std::uint8_t> membership,
                                      MonotoneView monotone, ObliviousTree& tree, const GrowParams& params,
                                      std::uint32_t n_leaves);

// The per-leaf coefficient fold of the training rows: one serial call below
// 262,144 rows, else 8,192-row chunks added in chunk order.
Result<ClosedFormRecord> refine_leaves_closed_form(const ObjectiveTag& tag, std::span<const float> y,
                                                   std::span<const float> weight, std::span<const float> base,
                                                   std::span<const std::uint8_t> membership);

inline constexpr std::size_t kClosedFormParallelRows = 262144;

}  // namespace vostrel
