/*
 * Builds the error values of the row loops and reduces chunked deviance sums to one float. The
 * builders are defined out of line, so the header's templates hold only a call on their failure
 * branches. Row numbers are positions in the caller's whole spans, not within a chunk.
 * reduce_deviance folds the pairs and leaves the last two checks to finish_deviance.
 */
#include "loss/row_pass.hpp"

namespace vostrel::loss_detail {

CoreError not_finite_error(std::string_view loss, std::string_view word, std::size_t row, float v) {
  return CoreError::invalid_input(str_cat(loss, " ", word, "[", row, "] must be finite, got ", v));
}

CoreError mu_not_finite_error(std::string_view loss, std::size_t row, double v) {
  return CoreError::invalid_input(str_cat(loss, " mu[", row, "] must be finite, got ", v));
}

CoreError weight_error(std::string_view loss, std::size_t row, float w) {
  return CoreError::invalid_input(str_cat(loss, " weight[", row, "] must be finite and >= 0, got ", w));
}

CoreError non_finite_gh_error(std::string_view loss, std::size_t row, float g, float h) {
  return CoreError::invalid_input(
      str_cat(loss, " grad_hess row ", row, " produced non-finite g/h: g=", g, ", h=", h));
}

CoreError length_error(std::string_view loss, std::string_view op, std::size_t n_first, std::string_view word,
                       std::size_t n_other) {
  return CoreError::shape_mismatch(str_cat(loss, " ", op, ": y=", n_first, ", ", word, "=", n_other));
}

CoreError not_representable_error(std::string_view loss, double sum) {
  return CoreError::invalid_input(str_cat(loss, " deviance is not finite/representable as f32: ", sum));
}

CoreError init_exposure_error(std::string_view loss) {
  return CoreError::invalid_input(
      str_cat(loss, " init_score: non-positive \u03a3 w\u00b7e (all-zero weights or non-positive exposure)"));
}

Result<float> finish_deviance(std::string_view loss, std::string_view zero_weights_text, double weight_sum,
                              double dev_sum) {
  // Negated so that a NaN sum fails too. With no pairs the sum is 0, so an empty pass ends here.
  if (!(weight_sum > 0.0)) return fail(CoreError::invalid_input(std::string(zero_weights_text)));
  const float d = round_to_f32(dev_sum);
  // A sum can be finite in float64 yet too large for float32, such as 1e39 against a maximum near
  // 3.4e38.
  if (!std::isfinite(dev_sum) || !std::isfinite(d)) return fail(not_representable_error(loss, dev_sum));
  return d;
}

Result<float> reduce_deviance(std::string_view loss, std::string_view zero_weights_text,
                              std::span<const DevPair> pairs) {
  double weight_sum = 0.0;
  double dev_sum = 0.0;
  // Floating-point addition depends on order, so following the span keeps the result independent
  // of which chunk finished first.
  for (const DevPair& p : pairs) {
    weight_sum += p.weight;
    dev_sum += p.dev;
  }
  return finish_deviance(loss, zero_weights_text, weight_sum, dev_sum);
}

}  // namespace vostrel::loss_detail
