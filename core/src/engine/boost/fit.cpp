/*
 * Fits a model by the configured ensemble mode and packs the outcome into a FittedModel. fit_model
 * is the outer entry: it dispatches through fit_ensemble, validates the model and then attaches
 * training bins for some categorical axes. A single booster goes through boost_rounds, which runs
 * the rounds and hands the result to assemble_model; the bagged driver comes back to boost_rounds
 * when it has one bag or none.
 */
#include "engine/boost/fit.hpp"

#include <set>
#include <utility>

#include "engine/boost/fit_checks.hpp"
#include "util/alloc.hpp"

namespace vostrel {

// Consumes the booster result, moving its trees and stop record out, while design data and
// encoders are copied. Allocation failures surface as exceptions here, so the caller has to catch
// them.
FittedModel assemble_model(BoosterResult&& result, const BinnedMatrix& design, const Objective& objective,
                           std::span<const CatEncoder> cat_encoders) {
  FittedModel out;
  Model& m = out.model;
  m.f0 = result.f0;
  m.trees = std::move(result.trees);
  m.grids = design.grids;
  m.provenance = design.provenance;
  m.link = objective.link();
  m.mode = ExactnessMode{};
  m.schema.feature_names = default_feature_names(design.columns.size());
  m.schema.feature_kinds.reserve(design.provenance.size());
  for (const AxisProvenance& p : design.provenance) m.schema.feature_kinds.push_back(p.kind);
  m.schema.cat_encoders.encoders.assign(cat_encoders.begin(), cat_encoders.end());
  m.schema.class_labels = std::nullopt;
  m.schema.objective = objective.objective_tag();
  m.correction = std::nullopt;
  m.gate_report = result.gate;
  // Reads the model as filled in so far, so fields set after this line would not count towards the
  // version.
  m.schema_version = required_schema_version(m);
  out.fit_reports.push_back(std::move(result.stop));
  return out;
}

Result<FittedModel> boost_rounds(const BoostConfig& config, const BinnedMatrix& design, std::span<const float> y,
                                 const FitInputs& inputs, std::span<const CatEncoder> cat_encoders) {
  BoosterResult result = VOSTREL_TRY(run_booster(config, design, y, inputs));
  try {
    // The objective is dereferenced without a test, so inputs must carry one by the time the
    // booster has succeeded.
    return assemble_model(std::move(result), design, *inputs.objective, cat_encoders);
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("model assembly"));
  }
}

Result<FittedModel> fit_ensemble(const BoostConfig& config, const BinnedMatrix& design, std::span<const float> y,
                                 const FitInputs& inputs, std::span<const CatEncoder> cat_encoders) {
  const EnsembleMode& e = config.pipeline.ensemble;
  // There is no default case; a tag outside the three falls out of the switch to the error below.
  switch (e.tag) {
    case EnsembleMode::Tag::Off:
      // The booster's own entry checks cover only y and weight lengths; the
      // fit-start checks make a single booster refuse what a bagged fit refuses.
      VOSTREL_CHECK(validate_fit_inputs(config, design, y.size(), inputs));
      return boost_rounds(config, design, y, inputs, cat_encoders);
    case EnsembleMode::Tag::OuterBag:
      return fit_bags(config, design, y, inputs, cat_encoders, e.outer_bag.n_bags, e.outer_bag.bag_subsample,
                      e.outer_bag.cell_refit);
    case EnsembleMode::Tag::GreedySelect:
      return fit_greedy_select(config, design, y, inputs, cat_encoders, e.greedy_select);
  }
  return fail(internal_error("unknown ensemble mode"));
}

Result<std::vector<FitCategoricalBins>> attach_fit_categorical_bins(const BinnedMatrix& design,
                                                                    std::span<const CatEncoder> cat_encoders) {
  std::vector<FitCategoricalBins> out;
  for (std::size_t j = 0; j < design.provenance.size(); ++j) {
    const AxisProvenance& p = design.provenance[j];
    if (p.kind.tag != AxisKind::Tag::CategoricalTS) continue;
    // An axis that shares its raw feature with another axis gets no bins.
    if (axes_of_raw(design.provenance, p.raw).size() != 1) continue;
    const CatEncoder* enc = nullptr;
    for (const CatEncoder& e : cat_encoders) {
      // Both the raw feature and the encoding id must match; the first such encoder is taken.
      if (e.raw.value == p.raw && e.id == p.kind.encoding) {
        enc = &e;
        break;
      }
    }
    if (enc == nullptr) {
      return fail(internal_error(
          str_cat("categorical encoder ", p.kind.encoding, " for raw feature ", p.raw, " not found")));
    }
    std::set<std::uint8_t> seen;
    for (const CatLevel& level : enc->levels) {
      // insert reports false on the first repeated bin, meaning two levels share it. Level bins 0,
      // 1, 1 copy the column at the third level, while 0, 1, 2 copy nothing; the break below
      // limits this to one copy per axis.
      if (seen.insert(level.bin).second) continue;
      if (j >= design.columns.size()) {
        return fail(internal_error(str_cat("categorical axis ", j, " is missing from the fit design")));
      }
      if (j > 0xFFFFFFFFull) return fail(internal_error("axis index exceeded u32"));
      FitCategoricalBins bins;
      bins.axis = static_cast<std::uint32_t>(j);
      VOSTREL_CHECK(try_reserve(bins.bins, design.columns[j].size(), "fit categorical bins"));
      // The training column is copied, so the fitted model does not depend on the design staying
      // alive for these bins.
      bins.bins.assign(design.columns[j].begin(), design.columns[j].end());
      out.push_back(std::move(bins));
      break;
    }
  }
  return out;
}

Result<FittedModel> fit_model(const BoostConfig& config, const BinnedMatrix& design, std::span<const float> y,
                              const FitInputs& inputs, std::vector<CatEncoder> cat_encoders) {
  // The encoders are used twice, here for the schema and below to find axes whose levels share a
  // bin, so they must not be moved into this call.
  FittedModel fitted = VOSTREL_TRY(fit_ensemble(config, design, y, inputs, cat_encoders));
  VOSTREL_CHECK(validate(fitted.model));
  fitted.fit_categorical_bins = VOSTREL_TRY(attach_fit_categorical_bins(design, cat_encoders));
  return fitted;
}

}  // namespace vostrel
