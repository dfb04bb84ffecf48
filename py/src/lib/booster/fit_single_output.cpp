// The single-output fit on a marshalled design, without Python: shared by
// `_Booster.fit` and the fold fits of the prune-fold methods.
#include "lib/booster/fit_single_output.hpp"

#include <limits>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <span>
#include <string_view>

#include "data/grid/fit_design.hpp"
#include "engine/boost/round/holdout.hpp"
#include "error/format.hpp"
#include "lib/common/feature_schema.hpp"
#include "loss/loss.hpp"

namespace vostrel::py {
namespace {

// Step (2) of the fit on a design: the early-stopping mask.
Result<std::optional<std::vector<std::uint8_t>>> holdout_mask(const FitJob& job, const Objective& objective) {
  // A caller's mask is taken as given once its length matches y; the configured validation
  // fraction is then not consulted.
  if (job.es_holdout) {
    if (job.es_holdout->size() != job.y.size())
      return fail(CoreError::shape_mismatch(
          str_cat("es_holdout len ", job.es_holdout->size(), " != y len ", job.y.size())));
    return job.es_holdout;
  }
  const BoostConfig& c = job.booster.config;
  // A mask is drawn here only when categorical columns, ordered leakage and a validation fraction
  // come together. The caller hands the one mask both to the design's encoders and to the rounds,
  // so the two agree on which rows are held out. In the other cases the mask is absent and
  // fixed_holdout stays unset.
  if (!job.cat_x || job.booster.ts.leakage.tag != LeakageScheme::Tag::Ordered || !c.validation_fraction)
    return std::optional<std::vector<std::uint8_t>>{};
  const std::size_t n = job.y.size();
  // Must come before the cast to u32 in the call below, which would otherwise wrap the row count.
  if (n > std::numeric_limits<std::uint32_t>::max())
    return fail(CoreError::invalid_input("more than u32::MAX rows is out of scope for v1"));
  std::optional<std::vector<std::uint32_t>> strata;
  const Loss loss = objective.loss_kind().loss;
  if (loss == Loss::Poisson || loss == Loss::Tweedie || loss == Loss::Logistic) {
    // Two strata: logistic targets split at 0.5 (0.5 itself goes to 1), Poisson and Tweedie
    // targets split zero from positive. Under Poisson, y = 0, 0, 3 gives 0, 0, 1. A NaN target
    // compares false and lands in stratum 0.
    strata.emplace(n);
    for (std::size_t i = 0; i < n; ++i)
      (*strata)[i] = loss == Loss::Logistic ? (job.y[i] >= 0.5f ? 1u : 0u) : (job.y[i] > 0.0f ? 1u : 0u);
  }
  std::optional<std::span<const std::uint32_t>> sv;
  // The span borrows from strata, which lives until the return; for the other losses it stays
  // absent.
  if (strata) sv = std::span<const std::uint32_t>(*strata);
  return holdout_partition(static_cast<std::uint32_t>(n), true, *c.validation_fraction, job.booster.seed, sv);
}

}  // namespace

void release_fit_columns(std::vector<std::vector<float>>& x) {
  // The swapped-out temporary dies at the end of this statement, so the columns and the outer
  // buffer are already freed when malloc_trim runs. A clear() would keep the outer buffer.
  std::vector<std::vector<float>>().swap(x);
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  // The columns were allocated on the calling thread, usually below the top of
  // its heap, so the allocator keeps their pages until asked to return them.
  // (Under AddressSanitizer glibc's heap holds none of them, and trimming it
  // from several threads at once can meet it not yet set up.)
  malloc_trim(0);
#endif
}

std::size_t numeric_count(const std::vector<std::vector<float>>& x, const std::optional<XBlock>& x_in_place) {
  return x_in_place ? x_in_place->n_cols : x.size();
}

Result<BinnedMatrix> bin_numeric_design(const std::vector<std::vector<float>>& x,
                                        const std::optional<XBlock>& x_in_place,
                                        std::optional<std::span<const float>> weight, const BinningConfig& binning,
                                        std::uint64_t seed) {
  if (!x_in_place) {
    // The spans borrow from x, so the columns must stay alive until binning returns.
    const std::vector<std::span<const float>> views(x.begin(), x.end());
    return build_fit_columns(views, weight, binning, seed);
  }
  const XBlock& m = *x_in_place;
  std::vector<StridedColumn> columns(m.n_cols);
  // An empty block has no data to point into, so its columns keep their default value and only the
  // row count is passed on. For 3 rows by 2 columns, column 1 starts at offset 1 with stride 2
  // when row-major, and at offset 3 with stride 1 when column-major.
  if (!m.values.empty()) {
    for (std::size_t j = 0; j < m.n_cols; ++j)
      columns[j] = m.row_major ? StridedColumn{m.values.data() + j, m.n_cols}
                               : StridedColumn{m.values.data() + j * m.n_rows, 1};
  }
  return build_fit_columns_in_place(columns, m.n_rows, weight, binning, seed);
}

// The fit on a marshalled design; runs inside the fit's pool.
Result<FittedModel> fit_single_output(FitJob& job, const MonotoneMap& monotone) {
  const PyBooster& b = job.booster;
  // (1)
  float rho = 1.5f;
  if (b.objective.loss == Loss::Tweedie) {
    // A missing rho becomes 0 and fails the range check, so Tweedie has no silent default; the
    // negated comparison refuses NaN as well. The 1.5 above only fills the table for the other
    // losses.
    rho = b.objective.tweedie_rho.value_or(0.0f);
    if (!(rho > 1.0f && rho < 2.0f))
      return fail(CoreError::invalid_config(str_cat("Tweedie rho must be in (1, 2) exclusive, got ", rho)));
  }
  // (3)
  const ObjectiveTable table(rho);
  // Step (3) runs ahead of step (2) because the mask's strata depend on the objective's loss.
  const auto single = single_output_loss(b.objective.loss);
  if (!single) return fail(CoreError::internal("the booster's objective is not a single-output loss"));
  const Objective& objective = table.select(*single);
  // (2)
  const std::optional<std::vector<std::uint8_t>> mask = VOSTREL_TRY(holdout_mask(job, objective));
  // (4)
  FitInputs inputs;
  // The inputs mostly hold pointers and spans into job, mask and objective, so those must stay in
  // place until the fit returns.
  inputs.interaction = b.interaction;
  inputs.objective = &objective;
  inputs.weight = view(job.weight);
  inputs.exposure = view(job.exposure);
  inputs.monotone = monotone;
  inputs.credibility = b.credibility;
  if (mask) inputs.fixed_holdout = std::span<const std::uint8_t>(*mask);
  if (job.bag_groups) inputs.bag_groups = std::span<const std::uint32_t>(*job.bag_groups);
  inputs.seed = b.seed;

  FittedModel fitted;
  std::vector<std::vector<std::uint8_t>> plans;
  // Taken before the columns are released; afterwards numeric_count would give 0.
  const std::size_t n_x = numeric_count(job.x, job.x_in_place);
  // The display names, one per axis of the model to come; their length is
  // checked here, before the design is built, so that a wrong list costs no fit.
  std::optional<std::vector<std::string>> names;
  if (!job.cat_x) {
    // (5) numeric only: one axis per column
    if (job.feature_names) {
      if (job.feature_names->size() != n_x)
        return fail(CoreError::shape_mismatch(
            str_cat("feature_names len ", job.feature_names->size(), " != n_features ", n_x)));
      names = *job.feature_names;
    }
    BinnedMatrix design = VOSTREL_TRY(bin_numeric_design(job.x, job.x_in_place, inputs.weight, b.binning, b.seed));
    // From here on the numeric data is read only through the binned design.
    job.x_in_place.reset();
    release_fit_columns(job.x);
    BoostConfig config = b.config;
    fitted = VOSTREL_TRY(fit_ensemble(config, design, job.y, inputs, {}));
    fitted.fit_categorical_bins.clear();
  } else {
    // (6) with categorical columns
    if (n_x + job.cat_x->size() > std::numeric_limits<std::uint32_t>::max())
      return fail(CoreError::invalid_input("more than u32::MAX features is out of scope for v1"));
    std::vector<NumericColumn> numeric;
    // Reads job.x directly, so a job with categorical columns must carry copied columns, not an
    // in-place matrix.
    for (std::size_t j = 0; j < n_x; ++j) numeric.push_back(NumericColumn{job.x[j], FeatureId{static_cast<std::uint32_t>(j)}});
    std::vector<std::vector<std::string_view>> labels(job.cat_x->size());
    // The labels are views of the strings in job.cat_x, which must not be changed or freed while
    // they are used.
    for (std::size_t k = 0; k < labels.size(); ++k) labels[k].assign((*job.cat_x)[k].begin(), (*job.cat_x)[k].end());
    // Names, monotone directions and categorical columns below are all derived from these same
    // plans, which keeps their axis numbering in step.
    plans = VOSTREL_TRY(collect_channel_plans(b, labels, inputs.weight, inputs.exposure));
    if (job.feature_names) names = VOSTREL_TRY(walk_feature_names(*job.feature_names, n_x, plans));
    // Replaces the map keyed by raw feature, which fits only the numeric branch, where each column
    // is one axis.
    inputs.monotone = VOSTREL_TRY(monotone_by_axis(monotone, n_x, plans));
    const std::vector<CatColumn> cats = VOSTREL_TRY(flatten_channel_plans(b, labels, plans, n_x, {}));
    std::optional<std::span<const std::uint8_t>> mv;
    if (mask) mv = std::span<const std::uint8_t>(*mask);
    FitDesign design = VOSTREL_TRY(build_fit_columns_with_holdout(numeric, cats, job.y, inputs.weight, inputs.exposure,
                                                                  b.binning, b.seed, mv));
    release_fit_columns(job.x);
    BoostConfig config = b.config;
    fitted = VOSTREL_TRY(fit_model(config, design.fit, job.y, inputs, std::move(design.encoders)));
  }
  // (7) display names
  Model& model = fitted.model;
  if (names) {
    // With categorical columns, this is where the walked names are first compared with the axes
    // the model really has.
    if (names->size() != model.provenance.size())
      return fail(CoreError::shape_mismatch(
          str_cat("feature_names len ", names->size(), " != n_features ", model.provenance.size())));
    model.schema.feature_names = std::move(*names);
  }
  // (8)
  model.schema.class_labels = job.class_labels;
  // (9)
  VOSTREL_CHECK(validate(model));
  return fitted;
}


}  // namespace vostrel::py
