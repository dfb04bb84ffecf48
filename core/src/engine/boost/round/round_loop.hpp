#pragma once
// One single-output booster: entry checks, set-up, the rounds and the fit
// tail, on the calling thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cat/records.hpp"
#include "config/boost_config.hpp"
#include "data/grid/binned_matrix.hpp"
#include "engine/boost/fit_inputs.hpp"
#include "engine/mod/gate_report.hpp"
#include "engine/split/grow.hpp"
#include "error/error.hpp"
#include "scoring/tree_layout.hpp"

namespace vostrel {

// The booster's final state after its tail, before it becomes a model: the
// intercept, the ensemble, its report and every row's final raw score.
struct BoosterResult {
  float f0 = 0.0f;
  std::vector<WeightedTree> trees;
  StopRecord stop;
  std::optional<DeltaStepGateReport> gate;
  std::vector<float> raw;  // one per design row, offsets included
};

// Rounds and tail of one booster (the model assembly excepted).
Result<BoosterResult> run_booster(const BoostConfig& config, const BinnedMatrix& design, std::span<const float> y,
                                  const FitInputs& inputs);

// lambda times the mean hessian of the rows when scale-invariant and rows exist.
Result<double> round_lambda(double lambda, bool scale_invariant, std::span<const float> h,
                            std::span<const std::uint32_t> rows);

// Strata labels of the random holdout by loss; none for losses drawn plainly.
std::optional<std::vector<std::uint32_t>> holdout_strata(Loss loss, std::span<const float> y);

// "f0", "f1", ..., one per axis.
std::vector<std::string> default_feature_names(std::size_t n);

// The growth settings that every round of a fit shares, from the options and
// the fit inputs; the caller adds the step cap, lambda, realized cuts and
// per-loss smoothing.
GrowParams fit_grow_params(const BoostConfig& config, const FitInputs& inputs, std::span<const MonotoneSign> signs);

// One empty cut set per design axis, indexed by raw feature id.
RealizedCuts init_realized_cuts(std::size_t n_axes);
Result<void> record_realized_cuts(RealizedCuts& cuts, std::span<const AxisProvenance> provenance,
                                  const ObliviousTree& tree);

}  // namespace vostrel
