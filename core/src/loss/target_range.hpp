#pragma once
// The target range of each loss, as its deviance, fused pass and initial score
// check it, and the same checks of a row over every row a caller gives: the
// edits after a fit read targets and weights the fit never saw.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "error/error.hpp"
#include "loss/objective.hpp"

namespace vostrel {

namespace loss_detail {

// One struct per range, so the test inlines into the row loops; each error
// is the loss's own range text.
struct UnitTarget {
  std::string_view loss;
  bool operator()(float y) const { return y >= 0.0f && y <= 1.0f; }
  [[gnu::cold]] CoreError error(std::size_t i, float y) const;
};
struct NonNegativeTarget {
  std::string_view loss;
  bool operator()(float y) const { return y >= 0.0f; }
  [[gnu::cold]] CoreError error(std::size_t i, float y) const;
};
struct PositiveTarget {
  std::string_view loss;
  bool operator()(float y) const { return y > 0.0f; }
  [[gnu::cold]] CoreError error(std::size_t i, float y) const;
};

// Squared error has no range: every finite target is one.
inline constexpr std::string_view kSquaredErrorName = "squared-error";
inline constexpr UnitTarget kLogisticTarget{"logistic"};
inline constexpr NonNegativeTarget kPoissonTarget{"poisson"};
inline constexpr NonNegativeTarget kTweedieTarget{"tweedie"};
inline constexpr PositiveTarget kGammaTarget{"gamma"};

}  // namespace loss_detail

// The name the loss's messages carry: "squared-error", "logistic", "poisson",
// "gamma", "tweedie", and "multiclass" for Softmax.
std::string_view loss_message_name(Loss loss);

// The checks the initial score of `loss` makes of every row, in its order and
// with its texts, naming the row by its index in the given spans: y finite,
// weight finite and >= 0, the offset finite when given, then the target range
// (none for squared error). Softmax rows carry class labels, which their own
// conversion checks: with `y` empty only the weights are checked, any targets
// given are checked finite. The spans must have one entry per row (y, weight
// and offset alike; an empty `y` under Softmax).
Result<void> check_target_rows(Loss loss, FloatSpan y, FloatSpan weight, std::optional<FloatSpan> offset);

}  // namespace vostrel
