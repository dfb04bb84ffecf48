#pragma once
// The out-of-bag cell refit of outer-bag fits: the supports a soup's trees
// realise, the split of out-of-bag rows into design and guard rows, the
// refit settings and the guard's shrink pick. The single-output stage lives
// with the outer-bag driver, the multiclass one with its driver.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "cell_refit/cell_refit.hpp"
#include "config/pipeline_config.hpp"
#include "data/grid/binned_matrix.hpp"
#include "engine/boost/ensemble/bag_loop.hpp"
#include "engine/boost/fit_inputs.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "loss/objective.hpp"

namespace vostrel {

// The singles a model's trees split on, ascending, then the within-tree pairs
// (a < b), ascending. An axis whose raw feature owns another axis is left out.
Result<std::vector<std::vector<std::uint32_t>>> refittable_supports(const Model& model);

// The realised order-1 and order-2 axis sets the supports do not reach: 0
// when every raw feature has one axis, else distinct singles plus distinct
// within-tree pairs minus n_supports.
Result<std::uint64_t> blocked_axis_sets(const Model& model, std::uint64_t n_supports);

// Both out-of-bag refits fit with these settings.
CellRefitSpec oob_refit_spec(const CellRefit& setting);

enum class OobRole : std::uint8_t { Outside, Design, Guard };

// A covered row (count > 0) is a guard row when its key, the bag group when
// the row has one else the row index, falls in the 19 lowest of 128 golden
// buckets, else a design row; rows of one group stay on one side.
OobRole oob_role(std::uint32_t oob_count, std::uint64_t row, std::optional<std::span<const std::uint32_t>> bag_groups);

// The Newton working response of the design rows: h = max(hessian, 1e-12),
// target -g / h and weight h; every other row keeps 0 in both.
Result<void> newton_response(const GradHess& gh, std::span<const OobRole> role, std::vector<double>& target,
                             std::vector<double>& weight);

// The first candidate of the ladder with the strictly smallest score, from
// +inf and 0 (ties keep the smaller candidate; NaN never wins).
template <class T, class Score>
Result<T> pick_shrink(std::span<const T> ladder, Score&& score) {
  double best = std::numeric_limits<double>::infinity();
  T lambda = T{0};
  for (const T t : ladder) {
    const double d = VOSTREL_TRY(score(t));
    if (d < best) {
      best = d;
      lambda = t;
    }
  }
  return lambda;
}

// Scales every value of the bank by lambda, or drops it when lambda <= 0.
void shrink_correction(std::optional<CorrectionBank>& bank, double lambda);

// The single-output stage: corrections from the bags' out-of-bag scores,
// attached to the soup, shrunk by the guard rows, then the model check.
Result<void> oob_cell_refit(Model& soup, std::span<const BagOob> oob, const BinnedMatrix& design,
                            std::span<const float> y, const FitInputs& inputs, const CellRefit& setting);

}  // namespace vostrel
