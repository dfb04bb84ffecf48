/*
 * Validates whole columns of targets, weights and offsets under a loss's rules, and builds the
 * range errors that the loss passes also return. check_target_rows chooses the range object once
 * per call, and target_rows then runs its loop with that test compiled in. The first bad row
 * decides the error, and within a row the first failed check does.
 */
#include "loss/target_range.hpp"

#include "loss/row_pass.hpp"

namespace vostrel {

namespace loss_detail {

CoreError UnitTarget::error(std::size_t i, float y) const {
  return CoreError::invalid_input(str_cat(loss, ": y[", i, "] must be in [0, 1], got ", y));
}

CoreError NonNegativeTarget::error(std::size_t i, float y) const {
  return CoreError::invalid_input(str_cat(loss, ": y[", i, "] must be >= 0, got ", y));
}

CoreError PositiveTarget::error(std::size_t i, float y) const {
  return CoreError::invalid_input(str_cat(loss, ": y[", i, "] must be > 0, got ", y));
}

}  // namespace loss_detail

namespace {

using namespace loss_detail;

// Every finite target: squared error, and the targets of a softmax-tagged tables model.
struct AnyTarget {
  bool operator()(float) const { return true; }
  // target_rows needs this member to compile, but does not reach it, since the test above accepts
  // every value.
  CoreError error(std::size_t, float) const { return internal_error("an unbounded target range refused a value"); }
};

template <class Range>
Result<void> target_rows(std::string_view loss, Range range, FloatSpan y, FloatSpan weight,
                         std::optional<FloatSpan> offset) {
  // Unequal lengths count as an internal error, not invalid input: callers must align the spans
  // beforehand.
  if (weight.size() != y.size() || (offset && offset->size() != y.size()))
    return fail(internal_error("row value checks need one weight and offset per target"));
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float yi = y[i], wi = weight[i];
    // Finiteness has to be tested separately, because positive infinity would pass a range such as
    // y >= 0.
    if (!std::isfinite(yi)) return fail(not_finite_error(loss, "y", i, yi));
    if (!weight_ok(wi)) return fail(weight_error(loss, i, wi));
    if (offset && !std::isfinite((*offset)[i])) return fail(not_finite_error(loss, "offset", i, (*offset)[i]));
    // The range comes last, so a Poisson row with y = -1 and a NaN weight reports the weight.
    if (!range(yi)) return fail(range.error(i, yi));
  }
  return {};
}

}  // namespace

std::string_view loss_message_name(Loss loss) {
  switch (loss) {
    case Loss::SquaredError: return kSquaredErrorName;
    case Loss::Logistic: return kLogisticTarget.loss;
    case Loss::Poisson: return kPoissonTarget.loss;
    case Loss::Gamma: return kGammaTarget.loss;
    case Loss::Tweedie: return kTweedieTarget.loss;
    // Leaves the switch for the shared return below. Without a default case, compilers can warn
    // when a new loss is not handled.
    case Loss::Softmax: break;
  }
  return "multiclass";
}

Result<void> check_target_rows(Loss loss, FloatSpan y, FloatSpan weight, std::optional<FloatSpan> offset) {
  switch (loss) {
    case Loss::SquaredError: return target_rows(loss_message_name(loss), AnyTarget{}, y, weight, offset);
    case Loss::Logistic: return target_rows(kLogisticTarget.loss, kLogisticTarget, y, weight, offset);
    case Loss::Poisson: return target_rows(kPoissonTarget.loss, kPoissonTarget, y, weight, offset);
    case Loss::Gamma: return target_rows(kGammaTarget.loss, kGammaTarget, y, weight, offset);
    case Loss::Tweedie: return target_rows(kTweedieTarget.loss, kTweedieTarget, y, weight, offset);
    case Loss::Softmax: break;
  }
  // Softmax rows carry class labels, checked where they are converted, and
  // come without targets; a softmax-tagged tables model measures (y - m)^2.
  const std::string_view name = loss_message_name(Loss::Softmax);
  // An empty y cannot take this path when there are weights, as the length test in target_rows
  // would refuse it.
  if (!y.empty()) return target_rows(name, AnyTarget{}, y, weight, offset);
  for (std::size_t i = 0; i < weight.size(); ++i)
    if (!weight_ok(weight[i])) return fail(weight_error(name, i, weight[i]));
  return {};
}

}  // namespace vostrel
