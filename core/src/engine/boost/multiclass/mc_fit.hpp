#pragma once
// The entries of a softmax (K-class) fit: one booster or outer bags, then the
// model check and the fit categorical bins on every class model.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cell_refit/cell_refit.hpp"
#include "config/pipeline_config.hpp"
#include "engine/boost/multiclass/mc_bags.hpp"
#include "engine/boost/multiclass/mc_round.hpp"
#include "engine/boost/ensemble/oob_refit.hpp"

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

// The out-of-bag scores of every bag, in bag order.
using OobColumns = std::vector<std::vector<float>>;
Result<std::vector<const OobColumns*>> collect_oob_columns(std::span<const MultiClassBagOutput> bags);

// What the multiclass out-of-bag refit reads beside the class models.
struct MultiClassRefitInputs {
  const BinnedMatrix* design = nullptr;
  std::span<const std::uint32_t> class_index;
  std::optional<std::span<const float>> weight;
  std::optional<std::span<const std::uint32_t>> bag_groups;
  std::uint32_t n_classes = 0;
  std::span<const std::vector<std::uint8_t>> memberships;  // per bag, 1 = in the bag
  std::span<const OobColumns* const> oob_columns;          // per bag, K columns
  CellRefit setting;
};

// Corrections for every class model from out-of-bag evidence, one shrink
// for all classes chosen on the guard rows. On failure the class models are
// to be dropped.
Result<CellRefitReport> multiclass_oob_cell_refit(std::vector<Model>& classes, const MultiClassRefitInputs& in);

// What every class solve reads: the out-of-bag class probabilities (row-major,
// n_rows x K), the row roles and the refit settings.
struct MultiClassRefitState {
  const BinnedMatrix* design = nullptr;
  std::span<const float> probs;
  std::span<const std::uint32_t> class_index;
  std::span<const float> weight;
  std::span<const OobRole> role;
  std::uint32_t n_classes = 0;
  CellRefitSpec spec;
};

struct ClassRefit {
  std::uint32_t class_index = 0;
  std::uint64_t n_supports = 0;
  std::uint64_t n_blocked = 0;
  std::optional<std::vector<CorrectionTable>> tables;
};

// The listed classes' solves in parallel on the current pool, results in list
// order; the first error recorded wins.
Result<std::vector<ClassRefit>> multiclass_cell_refit_soup(std::span<const std::uint32_t> wave,
                                                           std::span<const Model> classes,
                                                           const MultiClassRefitState& state);

}  // namespace vostrel
