#pragma once
// Corrections of a fitted booster's level and scale: the intercept shift that
// matches predicted and observed totals, and the affine map of the scores
// fitted on the early-stopping rows.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/mod/tree.hpp"
#include "error/error.hpp"
#include "loss/objective.hpp"

namespace vostrel {

// The shift to add to the intercept so that the predicted total of the rows
// equals their observed total under link. offsets, when given, are added to
// raw row by row and must cover every row used.
Result<double> link_reanchor(Link link, std::span<const float> y, std::span<const float> weight,
                             std::span<const float> raw, std::optional<std::span<const float>> offsets);

struct AffineReanchor {
  double a = 1.0;  // slope
  double b = 0.0;  // shift, raw-score units
};

// The affine map fitted on rows (the early-stopping rows); absent when no
// correction is warranted.
Result<std::optional<AffineReanchor>> affine_reanchor(const Objective& objective, std::span<const float> y,
                                                      std::span<const float> raw, std::span<const float> weight,
                                                      std::optional<std::span<const float>> offsets,
                                                      std::span<const std::uint64_t> rows);

std::vector<double> centred_scores(std::span<const double> scores, double m);

// Applies the map: every tree weight times a, every raw score moved, the
// intercept f0 * a + b (kept in float64).
Result<void> apply_affine_reanchor(const AffineReanchor& map, std::span<WeightedTree> trees, std::span<float> raw,
                                   std::optional<std::span<const float>> offsets, double& intercept,
                                   std::size_t n_holdout_rows);

}  // namespace vostrel
