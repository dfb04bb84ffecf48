/*
 * Turns a model's objective tag into its single-output loss and Tweedie power, refusing a tag
 * whose loss has no single-output form.
 */
#include "loss/recorded.hpp"

#include "config/validate.hpp"

namespace vostrel {

Result<RecordedObjective> recorded_objective(const ObjectiveTag& tag) {
  const std::optional<SingleOutputLoss> loss = single_output_loss(tag.loss);
  if (!loss) return fail(CoreError::invalid_config("pruning is not supported for multiclass (softmax) models"));
  RecordedObjective out;
  out.loss = *loss;
  // For other losses a recorded power is neither read nor validated.
  if (tag.loss == Loss::Tweedie) out.tweedie_rho = VOSTREL_TRY(validate_tweedie_rho(tag.tweedie_rho.value_or(1.5f)));
  return out;
}

}  // namespace vostrel
