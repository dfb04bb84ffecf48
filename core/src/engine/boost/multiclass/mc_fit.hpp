#pragma once
// The entries of a softmax (K-class) fit: one booster or outer bags, then the
// model check and the fit categorical bins on every class model.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/boost/multiclass/mc_round.hpp"

namespace vostrel {

// The fit-start checks, the class-label checks, then the ensemble choice.
// A class count beyond 32 bits is refused before anything is sized by it.
Result<MultiClassFit> fit_multiclass_bags(const BoostConfig& config, const BinnedMatrix& design,
                                          std::span<const float> y, std::uint64_t n_classes,
                                          std::span<const std::string> class_labels, const FitInputs& inputs,
                                          std::span<const CatEncoder> cat_encoders);

// fit_multiclass_bags, the model check, then every class model's own copy of
// the fit categorical bins. The encoders are dropped in every case.
Result<MultiClassFit> fit_multiclass_model(const BoostConfig& config, const BinnedMatrix& design,
                                           std::span<const float> y, std::uint64_t n_classes,
                                           std::span<const std::string> class_labels, const FitInputs& inputs,
                                           std::vector<CatEncoder> cat_encoders);

}  // namespace vostrel
