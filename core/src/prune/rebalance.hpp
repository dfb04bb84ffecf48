#pragma once
// The rebalance of a retained keep-set: one Newton step of the loss refit as
// cell corrections of the kept main effects and pairs on the fit slice of the
// rows, adopted only when the held-out slice's deviance does not rise. Also
// the fit-row design, the refittable supports and the held-out deviance that
// other post-fit edits share.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "engine/boost/fit.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "error/ids.hpp"
#include "explain/bank.hpp"
#include "explain/measure.hpp"
#include "loss/objective.hpp"

namespace vostrel {

// The fit-row categorical bins of a model: absent for a loaded model (none
// recorded), empty for a fit without pooled categorical axes.
using FitBins = std::optional<std::span<const FitCategoricalBins>>;

struct RebalanceReport {
  bool adopted = false;
  double step = 0.0;  // 1.0 when adopted
  std::uint64_t supports = 0;
  std::vector<FeatureSet> excluded;
  std::uint64_t holdout_rows = 0;
  std::optional<double> holdout_deviance_before;
  std::optional<double> holdout_deviance_after;
  friend bool operator==(const RebalanceReport&, const RebalanceReport&) = default;
};

// Row i is held out when (i * 0x9E3779B97F4A7C15 mod 2^64) >> 57 < 19: 19 of
// 128 hash buckets, row 0 always, row 1 never.
constexpr bool is_heldout_row(std::uint64_t i) { return ((i * 0x9E3779B97F4A7C15ULL) >> 57) < 19; }

// The design the fit rows are scored on: absent = the design as given, else a
// copy whose pooled categorical columns carry the training-time bins.
Result<std::optional<BinnedMatrix>> score_fit_rows(const Model& model, const BinnedMatrix& design, FitBins fit_bins);

struct RefitSupports {
  std::vector<std::vector<std::uint32_t>> refit;  // ascending axis indices per kept main effect or pair
  std::vector<FeatureSet> excluded;               // kept main effects and pairs without one axis per feature
};

// Arity 3 and above are skipped; the empty support gives an empty refit support.
RefitSupports refit_supports(std::span<const AxisProvenance> provenance, std::span<const FeatureSet> kept);

// The cell refit's inputs for one Newton step from the first n gradients and
// hessians: on every row not held out, target -g/h and weight h, the hessian
// floored at 1e-12 (NaN too); held-out rows and rows past gh keep 0.
// `targets_label` and `weights_label` name the two allocations.
struct NewtonTargets {
  std::vector<double> target;
  std::vector<double> weight;
};
Result<NewtonTargets> newton_targets(const GradHess& gh, std::size_t n, std::string_view targets_label,
                                     std::string_view weights_label);

// The objective's deviance total (not a mean) of the listed rows at
// f32(raw) + offset, widened to float64.
Result<double> heldout_deviance(std::span<const double> raw, std::span<const std::uint64_t> rows,
                                std::span<const float> y, std::span<const float> w,
                                std::optional<std::span<const float>> offset, const Objective& objective);

struct Rebalanced {
  TableBank bank;
  RebalanceReport report;
};

struct RebalanceInputs {
  std::span<const float> y;
  std::span<const float> w;
  std::optional<std::span<const float>> offset;
  RefMeasure measure;
  FitBins fit_bins;
  bool reanchored = false;  // the caller re-anchored R, so the combined scores are too
  bool profile = false;     // the keep-set application's profile switch
};

// `retained` is the retained, re-anchored bank R and `scores` its raw scores
// over the design, shift included.
Result<Rebalanced> rebalance_bank(const Model& model, const BinnedMatrix& design, const Objective& objective,
                                  std::span<const FeatureSet> kept, const TableBank& retained,
                                  std::span<const double> scores, const RebalanceInputs& in);

}  // namespace vostrel
