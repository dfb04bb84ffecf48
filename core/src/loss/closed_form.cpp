/*
 * Reduces rows to per-leaf coefficients from which the total deviance can be computed for any set
 * of leaf values without another pass over the rows. Each loss separates the row's base prediction
 * from the value its leaf adds, then sums the base part by leaf and gathers the rest in one
 * constant. Partial records can be merged with `add_coeffs` before `closed_form_deviance`
 * evaluates them. The sums run in double and are rounded to float only at the end.
 */
#include "loss/closed_form.hpp"

#include <cmath>

#include "loss/gamma.hpp"
#include "loss/objective.hpp"
#include "loss/poisson.hpp"
#include "loss/row_pass.hpp"
#include "loss/tweedie.hpp"

namespace vostrel {
namespace {

// The three row checks in their fixed order: y (the loss's range), base, weight.
template <class YOk>
Result<void> check_cf_row(std::string_view loss, std::string_view y_rule, YOk y_ok, float y, float base, float w) {
  // The predicate and its wording come from the loss: Gamma needs y above 0 because it takes the
  // logarithm of every y, while the other two accept 0.
  if (!y_ok(y)) return fail(CoreError::invalid_input(str_cat(loss, ": y must be finite and ", y_rule, ", got ", y)));
  if (!std::isfinite(base))
    return fail(CoreError::invalid_input(str_cat(loss, ": base raw must be finite, got ", base)));
  if (!loss_detail::weight_ok(w))
    return fail(CoreError::invalid_input(str_cat(loss, ": weight must be finite and >= 0, got ", w)));
  return {};
}

inline bool finite_non_negative(float y) { return std::isfinite(y) && y >= 0.0f; }  // -0 passes
inline bool finite_positive(float y) { return std::isfinite(y) && y > 0.0f; }

inline void raise_max_abs(float& acc, float base) {
  const float a = std::fabs(base);
  if (a > acc) acc = a;
}

}  // namespace

// A row's deviance is 2w(y log y - y(b + v) - y + exp(b + v)) for base b and leaf value v. The
// exp(v) and v terms go to the leaf and the rest to the constant. With w = 1, y = 2 and b = 0 the
// leaf gets 2 and 4 and the constant about -1.227; at v = log 2 the deviance comes to 0.
Result<ClosedFormCoeffs> Poisson::closed_form_coeff(FloatSpan y, FloatSpan weight, FloatSpan base,
                                                    std::span<const std::uint8_t> leaf) {
  // Only the common prefix is read, so a short list can never be read past.
  const std::size_t n = std::min({y.size(), weight.size(), base.size(), leaf.size()});
  ClosedFormCoeffs c;
  for (std::size_t i = 0; i < n; ++i) {
    VOSTREL_CHECK(check_cf_row("poisson", ">= 0", finite_non_negative, y[i], base[i], weight[i]));
    const double yd = static_cast<double>(y[i]);
    const double wd = static_cast<double>(weight[i]);
    const double bd = static_cast<double>(base[i]);
    const double w2 = wd + wd;
    // A byte index cannot exceed 255, so it stays within the 256 slots per coefficient.
    const std::uint8_t l = leaf[i];
    c.exp_coeff[l] += std::exp(bd) * w2;
    c.lin_coeff[l] += w2 * yd;
    // Uses the limit 0 at y = 0, where the plain product would be 0 times minus infinity, a NaN.
    const double e = yd > 0.0 ? yd * std::log(yd) : 0.0;
    c.constant += w2 * ((e - bd * yd) - yd);
    c.weight_total += wd;
    raise_max_abs(c.max_abs_base, base[i]);
  }
  c.scale = 1.0;
  return c;
}

Result<ClosedFormCoeffs> Gamma::closed_form_coeff(FloatSpan y, FloatSpan weight, FloatSpan base,
                                                  std::span<const std::uint8_t> leaf) {
  const std::size_t n = y.size();
  if (weight.size() != n || base.size() != n || leaf.size() != n)
    return fail(internal_error("gamma closed-form coeff length mismatch"));
  ClosedFormCoeffs c;
  for (std::size_t i = 0; i < n; ++i) {
    VOSTREL_CHECK(check_cf_row("gamma", "> 0", finite_positive, y[i], base[i], weight[i]));
    const double yd = static_cast<double>(y[i]);
    const double wd = static_cast<double>(weight[i]);
    const double bd = static_cast<double>(base[i]);
    const double w2 = wd + wd;
    const std::uint8_t l = leaf[i];
    c.exp_coeff[l] += std::exp(-bd) * (w2 * yd);
    // Subtracted because the evaluation subtracts `lin_coeff * v`; the two signs together give the
    // +2w v of the Gamma deviance.
    c.lin_coeff[l] -= w2;
    c.constant += ((bd - std::log(yd)) - 1.0) * w2;
    c.weight_total += wd;
    raise_max_abs(c.max_abs_base, base[i]);
  }
  // The leaf value enters as exp(-v), since the Gamma deviance divides y by the mean.
  c.scale = -1.0;
  return c;
}

Result<TweedieClosedFormCoeffs> Tweedie::closed_form_coeff(float rho, FloatSpan y, FloatSpan weight,
                                                           FloatSpan base, std::span<const std::uint8_t> leaf) {
  const std::size_t n = y.size();
  if (weight.size() != n || base.size() != n || leaf.size() != n)
    return fail(internal_error("tweedie closed-form coeff length mismatch"));
  // Both differences are used as divisors below, so rho must be neither 1 nor 2. For rho = 1.5
  // they are -0.5 and 0.5.
  const double b1 = 1.0 - static_cast<double>(rho);
  const double b2 = 2.0 - static_cast<double>(rho);
  TweedieClosedFormCoeffs c;
  for (std::size_t i = 0; i < n; ++i) {
    VOSTREL_CHECK(check_cf_row("tweedie", ">= 0", finite_non_negative, y[i], base[i], weight[i]));
    const double yd = static_cast<double>(y[i]);
    const double wd = static_cast<double>(weight[i]);
    const double bd = static_cast<double>(base[i]);
    const double w2 = wd + wd;
    const std::uint8_t l = leaf[i];
    const double m = std::exp(bd * b1);
    const double o = std::exp(bd * b2);
    // For rho between 1 and 2 `b1` is negative, so this subtraction adds a non-negative amount to
    // the leaf.
    c.low_coeff[l] -= ((w2 * yd) * m) / b1;
    c.high_coeff[l] += (w2 * o) / b2;
    const double p = yd > 0.0 ? std::exp(std::log(yd) * b2) : 0.0;
    c.constant += (w2 * p) / (b2 * b1);
    c.weight_total += wd;
    raise_max_abs(c.max_abs_base, base[i]);
  }
  c.low_power = b1;
  c.high_power = b2;
  return c;
}

// Both records must come from the same loss, since the scale is taken from `part` rather than
// combined. Floating-point sums depend on their order, so parts need a fixed merge order for
// repeatable results.
void add_coeffs(ClosedFormCoeffs& acc, const ClosedFormCoeffs& part) {
  for (std::size_t l = 0; l < 256; ++l) {
    acc.exp_coeff[l] += part.exp_coeff[l];
    acc.lin_coeff[l] += part.lin_coeff[l];
  }
  acc.constant += part.constant;
  acc.weight_total += part.weight_total;
  if (part.max_abs_base > acc.max_abs_base) acc.max_abs_base = part.max_abs_base;  // NaN never wins
  acc.scale = part.scale;
}

void add_coeffs(TweedieClosedFormCoeffs& acc, const TweedieClosedFormCoeffs& part) {
  for (std::size_t l = 0; l < 256; ++l) {
    acc.low_coeff[l] += part.low_coeff[l];
    acc.high_coeff[l] += part.high_coeff[l];
  }
  acc.constant += part.constant;
  acc.weight_total += part.weight_total;
  if (part.max_abs_base > acc.max_abs_base) acc.max_abs_base = part.max_abs_base;
  acc.low_power = part.low_power;
  acc.high_power = part.high_power;
}

namespace {
// A leaf past the end of the list counts as 0, which leaves its rows at their base prediction.
inline double leaf_value(std::span<const float> v, std::size_t l) {
  return l < v.size() ? static_cast<double>(v[l]) : 0.0;
}
}  // namespace

// Returns the total, not divided by `weight_total`. `n_leaves` must cover every leaf that holds
// rows: the terms of a leaf beyond it are skipped, though its rows are still counted in the
// constant.
float closed_form_deviance(const ClosedFormCoeffs& c, std::span<const float> leaf_values, std::size_t n_leaves) {
  const std::size_t end = std::min<std::size_t>(n_leaves, 256);
  double sum = 0.0;
  for (std::size_t l = 0; l < end; ++l) {
    const double v = leaf_value(leaf_values, l);
    sum += c.exp_coeff[l] * std::exp(c.scale * v) - c.lin_coeff[l] * v;
  }
  return round_to_f32(c.constant + sum);
}

float closed_form_deviance(const TweedieClosedFormCoeffs& c, std::span<const float> leaf_values,
                           std::size_t n_leaves) {
  const std::size_t end = std::min<std::size_t>(n_leaves, 256);
  double sum = 0.0;
  for (std::size_t l = 0; l < end; ++l) {
    const double v = leaf_value(leaf_values, l);
    // Both powers are applied to the leaf value alone, as the base part is already in the
    // coefficients; at v = 0 the leaf adds just the sum of its two coefficients.
    sum += c.low_coeff[l] * std::exp(c.low_power * v) + c.high_coeff[l] * std::exp(c.high_power * v);
  }
  return round_to_f32(c.constant + sum);
}

float closed_form_deviance(const ClosedFormRecord& c, std::span<const float> leaf_values, std::size_t n_leaves) {
  return std::visit([&](const auto& r) { return closed_form_deviance(r, leaf_values, n_leaves); }, c);
}

}  // namespace vostrel
