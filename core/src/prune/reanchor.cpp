/*
 * Computes the amount to add to an intercept so that a scored set of rows predicts its observed
 * weighted total again. Under the log link the shift is a closed-form ratio of totals, the logit
 * link is delegated to link_reanchor, and the identity link is left alone. The bank functions
 * score a table bank over a design, derive the shift from those scores and add it to f0, while
 * link_shift serves callers that already hold scores. The last function derives the row masses
 * used when a measure weighs rows by exposure.
 */
#include "prune/reanchor.hpp"

#include <algorithm>
#include <cmath>

#include "engine/boost/round/reanchor.hpp"
#include "explain/bank_scoring.hpp"
#include "util/alloc.hpp"

namespace vostrel {

// Adding c to a log-link score multiplies each mu by exp(c), so one logarithm of the ratio closes
// the gap without iterating. Weighted totals of 12 observed and 10 predicted give ln(1.2), about
// 0.182.
Result<double> reanchor_shift(std::span<const double> raw, std::span<const float> y, std::span<const float> w,
                              std::optional<std::span<const float>> offset, const Objective& objective) {
  if (raw.empty()) return 0.0;
  double observed = 0.0;
  double predicted = 0.0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i >= w.size()) return fail(CoreError::invalid_input("reanchor w out of range"));
    if (i >= y.size()) return fail(CoreError::invalid_input("reanchor y out of range"));
    const float c = offset && i < offset->size() ? (*offset)[i] : 0.0f;
    // The score is narrowed before the offset is added, so the sum is formed in float32, as in the
    // base scores of the rebalance.
    const float mu = objective.inverse_link(round_to_f32(raw[i]) + c);
    observed += static_cast<double>(y[i]) * static_cast<double>(w[i]);
    predicted += static_cast<double>(mu) * static_cast<double>(w[i]);
  }
  if (predicted > 0.0 && observed > 0.0) return std::log(observed / predicted);
  return 0.0;
}

namespace {

Result<std::vector<double>> bank_scores(const TableBank& bank, std::span<const CatEncoder> encoders,
                                        const BinnedMatrix& design) {
  std::vector<double> scores;
  VOSTREL_CHECK(try_resize(scores, design.n_rows, "reanchor scores", 0.0));
  VOSTREL_CHECK(score_bank_into(bank, encoders, design, scores));
  return scores;
}

Result<double> logit_shift(std::span<const double> raw, std::span<const float> y, std::span<const float> w,
                           std::optional<std::span<const float>> offset) {
  std::vector<float> narrowed;
  VOSTREL_CHECK(try_reserve(narrowed, raw.size(), "reanchor scores"));
  // Room for every score was reserved above, so this loop does not reallocate.
  for (const double s : raw) narrowed.push_back(round_to_f32(s));
  return link_reanchor(Link::Logit, y, w, narrowed, offset);
}

}  // namespace

Result<double> link_shift(std::span<const double> raw, std::span<const float> y, std::span<const float> w,
                          std::optional<std::span<const float>> offset, const Objective& objective) {
  switch (objective.link()) {
    case Link::Identity:
      return 0.0;
    case Link::Log:
      return reanchor_shift(raw, y, w, offset, objective);
    case Link::Logit:
      return logit_shift(raw, y, w, offset);
  }
  // Reached only when the link holds a value outside the three cases.
  return fail(internal_error("reanchor: objective link"));
}

Result<void> reanchor_bank_log(TableBank& bank, std::span<const CatEncoder> encoders, const BinnedMatrix& design,
                               std::span<const float> y, std::span<const float> w,
                               std::optional<std::span<const float>> offset, const Objective& objective) {
  const std::vector<double> scores = VOSTREL_TRY(bank_scores(bank, encoders, design));
  // The shift is measured from the bank's current scores, so it is added to f0 and does not
  // replace it.
  bank.f0 += VOSTREL_TRY(reanchor_shift(scores, y, w, offset, objective));
  return {};
}

Result<void> reanchor_bank_link(TableBank& bank, std::span<const CatEncoder> encoders, const BinnedMatrix& design,
                                std::span<const float> y, std::span<const float> w,
                                std::optional<std::span<const float>> offset) {
  const std::vector<double> scores = VOSTREL_TRY(bank_scores(bank, encoders, design));
  bank.f0 += VOSTREL_TRY(logit_shift(scores, y, w, offset));
  return {};
}

std::optional<std::vector<float>> exposure_measure_weights(const RefMeasure& measure, std::span<const float> w,
                                                           std::optional<std::span<const float>> offset) {
  if (!weighs_rows_by_exposure(measure)) return std::nullopt;
  if (!offset) return std::vector<float>(w.begin(), w.end());
  const std::size_t n = std::min(w.size(), offset->size());
  std::vector<float> mass(n);
  // A weight of 2 with an offset of ln 3 gives a mass of about 6.
  for (std::size_t i = 0; i < n; ++i) mass[i] = w[i] * std::exp((*offset)[i]);
  return mass;
}

}  // namespace vostrel
