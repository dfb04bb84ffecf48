#include "engine/boost/multiclass/mc_fit.hpp"

#include <set>
#include <string_view>
#include <utility>

#include "engine/boost/fit_checks.hpp"

namespace vostrel {

Result<MultiClassFit> fit_multiclass_bags(const BoostConfig& config, const BinnedMatrix& design,
                                          std::span<const float> y, std::uint32_t n_classes,
                                          std::span<const std::string> class_labels, const FitInputs& inputs,
                                          std::span<const CatEncoder> cat_encoders) {
  VOSTREL_CHECK(validate_fit_inputs(config, design, y.size(), inputs));
  // A repeated label would lose a class wherever classes are keyed by label.
  {
    std::set<std::string_view> seen;
    for (const std::string& label : class_labels) {
      if (!seen.insert(label).second) {
        return fail(CoreError::invalid_input(str_cat("duplicate class label `", label, "`")));
      }
    }
  }
  const EnsembleMode& e = config.pipeline.ensemble;
  switch (e.tag) {
    case EnsembleMode::Tag::Off:
      return boost_rounds_multiclass(config, design, y, n_classes, class_labels, inputs, cat_encoders);
    case EnsembleMode::Tag::GreedySelect:
      return fail(CoreError::invalid_config(
          "greedy-select ensembles are single-output-only; multiclass (K>=3) supports Off or OuterBag"));
    case EnsembleMode::Tag::OuterBag:
      break;
  }
  BoostConfig per_bag = config;
  per_bag.pipeline.ensemble = EnsembleMode::off();
  const OuterBag& ob = e.outer_bag;
  if (ob.n_bags < 2 && ob.cell_refit.has_value()) {
    return fail(CoreError::invalid_config("OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"));
  }
  if (ob.n_bags == 0) return fail(CoreError::invalid_config("multiclass outer bag requires n_bags >= 1"));
  if (ob.n_bags == 1) return boost_rounds_multiclass(per_bag, design, y, n_classes, class_labels, inputs, cat_encoders);
  // Checks every bag would fail the same way, before any bag copies data.
  if (n_classes < 2) return fail(CoreError::invalid_input(str_cat("multiclass requires >= 2 classes, got ", n_classes)));
  if (class_labels.size() != n_classes) {
    return fail(CoreError::shape_mismatch(
        str_cat("class_labels len ", class_labels.size(), " != n_classes ", n_classes)));
  }
  if (ob.cell_refit.has_value()) return fail(CoreError::invalid_config("cell_refit_base is not implemented yet"));
  return fail(CoreError::invalid_config("OuterBag is not implemented yet"));
}

Result<MultiClassFit> fit_multiclass_model(const BoostConfig& config, const BinnedMatrix& design,
                                           std::span<const float> y, std::uint32_t n_classes,
                                           std::span<const std::string> class_labels, const FitInputs& inputs,
                                           std::vector<CatEncoder> cat_encoders) {
  MultiClassFit fit = VOSTREL_TRY(fit_multiclass_bags(config, design, y, n_classes, class_labels, inputs, cat_encoders));
  VOSTREL_CHECK(validate(fit.model));
  const std::vector<FitCategoricalBins> bins = VOSTREL_TRY(attach_fit_categorical_bins(design, cat_encoders));
  try {
    fit.class_fit_categorical_bins.assign(fit.model.classes.size(), bins);
  } catch (const std::bad_alloc&) {
    return fail(internal_error("fit categorical bins allocation failed"));
  }
  return fit;
}

}  // namespace vostrel
