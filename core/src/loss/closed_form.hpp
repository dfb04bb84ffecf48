#pragma once
// Per-leaf deviance coefficients of the log-link losses: with them the deviance
// of rows whose raw score is base + v(leaf) costs a few operations per leaf.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace vostrel {

// Poisson (scale +1) and gamma (scale -1): the deviance is
// constant + sum over leaves of exp_coeff[l] * exp(scale * v_l) - lin_coeff[l] * v_l.
struct ClosedFormCoeffs {
  std::array<double, 256> exp_coeff{};
  std::array<double, 256> lin_coeff{};
  double constant = 0.0;
  double scale = 0.0;
  double weight_total = 0.0;
  float max_abs_base = 0.0f;
};

// Tweedie: constant + sum over leaves of low_coeff[l] * exp(low_power * v_l)
// + high_coeff[l] * exp(high_power * v_l).
struct TweedieClosedFormCoeffs {
  std::array<double, 256> low_coeff{};
  std::array<double, 256> high_coeff{};
  double constant = 0.0;
  double weight_total = 0.0;
  double low_power = 0.0;
  double high_power = 0.0;
  float max_abs_base = 0.0f;
};

// Either form, as a fold over a loss's rows yields it.
using ClosedFormRecord = std::variant<ClosedFormCoeffs, TweedieClosedFormCoeffs>;

// Adds the record of a disjoint row set into acc: arrays entry by entry,
// constant and weight_total summed, the larger max_abs_base kept (a NaN in
// part is ignored), scale or the two powers taken from part.
void add_coeffs(ClosedFormCoeffs& acc, const ClosedFormCoeffs& part);
void add_coeffs(TweedieClosedFormCoeffs& acc, const TweedieClosedFormCoeffs& part);

// The deviance at leaf values v, over leaves l < n_leaves; v_l is 0 beyond the
// table and leaves from 256 on add nothing. float64 sum rounded to float32.
float closed_form_deviance(const ClosedFormCoeffs& c, std::span<const float> leaf_values, std::size_t n_leaves);
float closed_form_deviance(const TweedieClosedFormCoeffs& c, std::span<const float> leaf_values,
                           std::size_t n_leaves);
float closed_form_deviance(const ClosedFormRecord& c, std::span<const float> leaf_values, std::size_t n_leaves);

}  // namespace vostrel
