#pragma once
// The rebalance of a multiclass keep-set: per class, one Newton step of the
// softmax loss refit on the fit rows as cell corrections of the kept main
// effects and pairs, then eight damped multiples of all K corrections tried on
// the held-out rows, each with the intercepts re-anchored jointly. A multiple
// is adopted only when it is strictly better than leaving the model as it is.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"
#include "explain/measure.hpp"
#include "prune/rebalance.hpp"
#include "scoring/multiclass.hpp"

namespace vostrel {

// The trial multiples of the corrections, in the order they are tried.
inline constexpr double kMulticlassRebalanceSteps[] = {0.0, 0.0625, 0.125, 0.25, 0.375, 0.5, 0.75, 1.0};

// The step chosen from one held-out deviance per trial step: the least
// (earliest on ties, NaN passed over), kept only when strictly below step 0's;
// otherwise step 0. `least` is the least deviance, NaN when every one is.
struct RebalanceChoice {
  std::size_t step = 0;
  double least = 0.0;
};
RebalanceChoice multiclass_rebalance_choice(std::span<const double> deviances);

// The delta bank scaled by a step s in (0, 1): f0 by s, dense values by s
// (a sparse tensor comes back dense), variances by s^2.
Result<void> scale_delta_bank(TableBank& bank, double s);

struct MultiClassRebalanced {
  std::optional<std::vector<TableBank>> deltas;  // class order, scaled; none when not adopted
  std::vector<double> shifts;                    // the final re-anchoring of base + s x delta
  RebalanceReport report;
};

// `banks` are the retained, re-anchored class banks and `base` their raw scores
// over `matrix`; n = labels.size(). `fit_bins` are class 0's training-time
// categorical bins (absent for a loaded model).
Result<MultiClassRebalanced> rebalance_multiclass(const MultiClassModel& model, std::span<const TableBank> banks,
                                                  std::span<const std::vector<double>> base,
                                                  const BinnedMatrix& matrix, std::span<const std::uint32_t> labels,
                                                  std::span<const float> weights, const RefMeasure& measure,
                                                  std::optional<std::span<const float>> row_mass, FitBins fit_bins);

}  // namespace vostrel
