#pragma once
// The single-output fit entries: one booster with its model assembly, the
// ensemble dispatch and the categorical-design entry.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cat/records.hpp"
#include "config/boost_config.hpp"
#include "data/grid/binned_matrix.hpp"
#include "engine/boost/fit_inputs.hpp"
#include "engine/boost/round/round_loop.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"

namespace vostrel {

// An axis's training bin codes, kept at run time for a categorical axis whose
// encoder pooled levels into one bin; never saved.
struct FitCategoricalBins {
  std::uint32_t axis = 0;
  std::vector<std::uint8_t> bins;
  friend bool operator==(const FitCategoricalBins&, const FitCategoricalBins&) = default;
};

// Half-open range [start, end) of one soup member's trees in the model.
struct BagSpan {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const BagSpan&, const BagSpan&) = default;
};

// A fitted model with the run-time reports of its fit: one StopRecord per
// booster and the fit categorical bins. A soup also carries, per member, where
// its trees lie and its intercept; an outer-bag fit adds, per bag, the fit
// rows it used. All empty for a single booster; never saved.
struct FittedModel {
  Model model;
  std::vector<StopRecord> fit_reports;
  std::vector<FitCategoricalBins> fit_categorical_bins;
  std::vector<BagSpan> bag_partition;
  std::vector<float> bag_intercepts;
  // One byte per fit row and bag, 1 = the row belongs to the bag (drawn,
  // early-stopping or added for training mass).
  std::vector<std::vector<std::uint8_t>> bag_membership;
};

// The model of a booster's final state: default feature names, kinds from the
// provenance, the encoders copied, the objective's tag and link, and the
// schema version its trees need, computed last.
FittedModel assemble_model(BoosterResult&& result, const BinnedMatrix& design, const Objective& objective,
                           std::span<const CatEncoder> cat_encoders);

// One single-output booster: set-up, rounds, tail and model assembly.
Result<FittedModel> boost_rounds(const BoostConfig& config, const BinnedMatrix& design, std::span<const float> y,
                                 const FitInputs& inputs, std::span<const CatEncoder> cat_encoders);

// Outer bags combined by the model soup.
Result<FittedModel> fit_bags(const BoostConfig& config, const BinnedMatrix& design, std::span<const float> y,
                             const FitInputs& inputs, std::span<const CatEncoder> cat_encoders, std::uint16_t n_bags,
                             float bag_subsample, std::optional<CellRefit> cell_refit);

// A greedy selection over a hyper-parameter library, combined by the soup.
Result<FittedModel> fit_greedy_select(const BoostConfig& config, const BinnedMatrix& design, std::span<const float> y,
                                      const FitInputs& inputs, std::span<const CatEncoder> cat_encoders,
                                      const GreedySelect& select);

// One model by the configuration's ensemble choice. Every mode runs the
// fit-start checks first.
Result<FittedModel> fit_ensemble(const BoostConfig& config, const BinnedMatrix& design, std::span<const float> y,
                                 const FitInputs& inputs, std::span<const CatEncoder> cat_encoders);

// The training bin columns of the categorical axes whose encoder pools levels.
Result<std::vector<FitCategoricalBins>> attach_fit_categorical_bins(const BinnedMatrix& design,
                                                                    std::span<const CatEncoder> cat_encoders);

// The entry of a fit with categorical columns: fit_ensemble, the model check,
// then the fit categorical bins. The encoders are dropped in every case.
Result<FittedModel> fit_model(const BoostConfig& config, const BinnedMatrix& design, std::span<const float> y,
                              const FitInputs& inputs, std::vector<CatEncoder> cat_encoders);

}  // namespace vostrel
