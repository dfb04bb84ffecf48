#include "engine/boost/multiclass/mc_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include "engine/boost/bag_draws.hpp"
#include "engine/boost/fit_checks.hpp"
#include "engine/boost/multiclass/mc_bags.hpp"
#include "engine/boost/multiclass/softmax_loss.hpp"
#include "engine/boost/soup.hpp"
#include "scoring/multiclass.hpp"

namespace vostrel {
Result<MultiClassFit> fit_multiclass_bags(const BoostConfig& config, const BinnedMatrix& design,
                                          std::span<const float> y, std::uint64_t n_classes_in,
                                          std::span<const std::string> class_labels, const FitInputs& inputs,
                                          std::span<const CatEncoder> cat_encoders) {
  VOSTREL_CHECK(validate_fit_inputs(config, design, y.size(), inputs));
  VOSTREL_CHECK(check_unique_class_labels(class_labels));
  if (n_classes_in > std::numeric_limits<std::uint32_t>::max()) {
    if (class_labels.size() != n_classes_in) {
      return fail(CoreError::shape_mismatch(
          str_cat("class_labels len ", class_labels.size(), " != n_classes ", n_classes_in)));
    }
    return fail(CoreError::invalid_input("more than u32::MAX classes is out of scope for v1"));
  }
  const auto n_classes = static_cast<std::uint32_t>(n_classes_in);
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

  const std::uint64_t n_rows = y.size();
  const std::vector<std::uint32_t> class_index = VOSTREL_TRY(multiclass_class_indices(y, n_classes));
  MultiClassBagInputs in;
  in.bag.config = &config;
  in.bag.base = &per_bag;
  in.bag.design = &design;
  in.bag.y = y;
  in.bag.inputs = &inputs;
  in.bag.cat_encoders = cat_encoders;
  in.bag.n_rows = n_rows;
  in.bag.bag_rows = bag_row_target(ob.bag_subsample, n_rows);
  in.bag.strata = std::span<const std::uint32_t>(class_index);
  in.bag.subagging = ob.bag_subsample < 1.0f;
  in.bag.cell_refit = false;
  in.bag.member_weight = 1.0 / static_cast<double>(ob.n_bags);
  in.bag.n_bags = ob.n_bags;
  in.n_classes = n_classes;
  in.class_labels = class_labels;
  std::vector<MultiClassBagOutput> bags = VOSTREL_TRY(multiclass_bag_loop(in, ob.n_bags));

  MultiClassFit out;
  try {
    out.model.classes.reserve(n_classes);
    out.class_fit_reports.reserve(n_classes);
    out.class_bag_spans.reserve(n_classes);
    out.class_bag_intercepts.reserve(n_classes);
    for (std::uint32_t c = 0; c < n_classes; ++c) {
      const std::vector<std::pair<FittedModel, double>> members =
          VOSTREL_TRY(class_soup_members(bags, c, in.bag.member_weight));
      std::vector<SoupMember> view;
      view.reserve(members.size());
      for (const auto& [fitted, weight] : members) view.push_back(SoupMember{weight, &fitted});
      FittedModel soup = VOSTREL_TRY(model_soup(view));
      out.model.classes.push_back(std::move(soup.model));
      out.class_fit_reports.push_back(std::move(soup.fit_reports));
      out.class_bag_spans.push_back(std::move(soup.bag_partition));
      out.class_bag_intercepts.push_back(std::move(soup.bag_intercepts));
    }
    out.bag_membership.reserve(bags.size());
    for (MultiClassBagOutput& b : bags) out.bag_membership.push_back(std::move(b.membership));
    out.model.class_labels.assign(class_labels.begin(), class_labels.end());
  } catch (const std::bad_alloc&) {
    return fail(internal_error("multiclass soup allocation failed"));
  }
  out.model.schema_version = required_schema_version(out.model);
  VOSTREL_CHECK(validate(out.model));
  return out;
}

Result<MultiClassFit> fit_multiclass_model(const BoostConfig& config, const BinnedMatrix& design,
                                           std::span<const float> y, std::uint64_t n_classes,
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
