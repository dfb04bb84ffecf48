// The spine of the multiclass deploy pipeline and its held-out split walk.
#include "lib/deploy/deploy_pipeline.hpp"

#include <limits>
#include <map>
#include <utility>

#include "engine/boost/fit_inputs.hpp"
#include "error/format.hpp"
#include "lib/booster/fit_multiclass.hpp"
#include "lib/common/keywords.hpp"
#include "lib/multiclass/multiclass_band.hpp"
#include "lib/common/serve_design.hpp"
#include "lib/common/stage_timer.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "prune/deploy_supports.hpp"
#include "prune/multiclass_keepset.hpp"
#include "prune/multiclass_prune.hpp"
#include "prune/ranked_path.hpp"
#include "util/alloc.hpp"

namespace vostrel::py {

// The pointer refers into the job, so it must not outlive the job or a change of its cat_x.
const std::vector<std::vector<std::string>>* labels_of(const DeployJob& job) {
  return job.cat_x ? &*job.cat_x : nullptr;
}

Result<std::vector<std::vector<float>>> gather_parallel_f32_columns(std::span<const std::vector<float>> columns,
                                                                    std::span<const std::uint32_t> rows) {
  return parallel::collect(columns.size(), [&](std::size_t j) { return gather_rows_f32(columns[j], rows); });
}

Result<std::vector<std::vector<std::string>>> gather_parallel_label_columns(
    std::span<const std::vector<std::string>> columns, std::span<const std::uint32_t> rows) {
  return parallel::collect(columns.size(), [&](std::size_t j) { return gather_rows_str(columns[j], rows); });
}

// Keeps the order of the input, so position i of the result still stands for rows[i]. Each row is
// tested before the cast, which therefore loses nothing.
Result<std::vector<std::uint32_t>> narrow_rows(std::span<const std::uint64_t> rows) {
  std::vector<std::uint32_t> out;
  VOSTREL_CHECK(try_reserve(out, rows.size(), "gather rows"));
  for (const std::uint64_t r : rows) {
    // The models refuse more rows than u32 indexes.
    if (r > std::numeric_limits<std::uint32_t>::max())
      return fail(CoreError::invalid_input("more than u32::MAX rows is out of scope for v1"));
    out.push_back(static_cast<std::uint32_t>(r));
  }
  return out;
}

// A fit job over the rows as gathered: the options every fit shares.
MultiClassJob fit_job_base(const PyBooster& config, const DeployJob& job) {
  // Leaves x, y, weight, cat_x, es_holdout and bag_groups unset. fit_deploy_model fills them with
  // full copies, deploy_split_selection with gathered rows.
  MultiClassJob m;
  m.booster = config;
  m.n_classes = job.n_classes;
  m.class_labels = job.class_labels;
  m.feature_names = job.feature_names;
  m.monotone = job.monotone;
  return m;
}

// x, y, weight and cat_x at the training rows, in that order.
Result<void> gather_design(const DeployJob& job, std::span<const std::uint32_t> rows, MultiClassJob& m) {
  // Each gather returns on its first error, so m may be partly filled after a failure and should
  // then be discarded.
  m.x = VOSTREL_TRY(gather_parallel_f32_columns(job.x, rows));
  m.y = VOSTREL_TRY(gather_rows_f32(job.y, rows));
  if (job.weight) m.weight = VOSTREL_TRY(gather_rows_f32(*job.weight, rows));
  if (job.cat_x) m.cat_x = VOSTREL_TRY(gather_parallel_label_columns(*job.cat_x, rows));
  return {};
}

Result<MultiClassFit> fit_deploy_model(const PyBooster& config, const DeployJob& job) {
  MultiClassJob m = fit_job_base(config, job);
  m.x = job.x;
  m.y = job.y;
  m.weight = job.weight;
  m.cat_x = job.cat_x;
  // This mask covers all rows, as this fit does; job.es_holdout is indexed by complement row and
  // belongs to the split fit alone.
  m.es_holdout = job.deploy_es_holdout;
  m.bag_groups = job.bag_groups;
  return fit_multiclass_design(m);
}

// Fits on the rows outside sel_rows, then walks the fitted model on a design of all rows. Relies
// on complete_deploy_job having filled selection_mask, class_codes and n_rows.
Result<PruneReport> deploy_split_selection(const DeployJob& job, std::span<const float> row_weights) {
  std::vector<std::uint64_t> complement;
  VOSTREL_CHECK(try_reserve(complement, job.n_rows - job.sel_rows.size(), "training rows"));
  // The ascending scan fixes the order of the training rows, which es_holdout must follow. With 6
  // rows and sel_rows {1, 4} the complement is 0, 2, 3, 5, so es_holdout[2] speaks for row 3.
  for (std::size_t i = 0; i < job.selection_mask.size(); ++i)
    if (job.selection_mask[i] == 0) complement.push_back(i);
  const std::vector<std::uint32_t> rows = VOSTREL_TRY(narrow_rows(complement));
  MultiClassJob m = fit_job_base(selection_fit_config(job.config, job.sel_bags), job);
  VOSTREL_CHECK(gather_design(job, rows, m));
  if (job.es_holdout && job.es_holdout->size() != rows.size())
    return fail(CoreError::shape_mismatch(
        str_cat("es_holdout len ", job.es_holdout->size(), " != complement rows ", rows.size(),
                " (mask is over the complement of sel_rows, in ascending original-row order)")));
  m.es_holdout = job.es_holdout;
  // bag_groups arrives per original row, unlike es_holdout, so it is gathered into the same order
  // as the design.
  if (job.bag_groups) m.bag_groups = VOSTREL_TRY(gather_bag_groups(*job.bag_groups, rows));
  const MultiClassFit fit = VOSTREL_TRY(fit_multiclass_design(m));
  // classes[0] is indexed just below.
  if (fit.model.classes.empty()) return fail(internal_error("multiclass fit-and-prune produced no classes"));
  VOSTREL_CHECK(parallel::check_interrupt());
  // Binned over every row, not just the complement, because sel_rows, class_codes and row_weights
  // all use original row numbers. Class 0 supplies the binning for the whole model.
  const BinnedMatrix design = VOSTREL_TRY(build_binned_design(fit.model.classes[0], job.x, labels_of(job)));
  auto walked = VOSTREL_TRY(prune_multiclass_to_tables(fit.model, design, job.class_codes, row_weights,
                                                        job.reference, job.sel_rows, job.n_folds, job.prune_options));
  return std::move(walked.report);
}

namespace {

// The deploy fit with its runtime bag records, one per class of an outer-bag
// fit (none for a single fit), in the form the ranked path and banding take.
struct DeployModel {
  MultiClassFit fit;
  std::vector<OuterBagState> states;
  // Each entry is null or points into states. Moving the struct keeps those addresses valid, but a
  // copy would still point into the source's states.
  std::vector<const OuterBagState*> class_bags;
};

Result<DeployModel> deploy_model(MultiClassFit fit) {
  DeployModel out;
  // The states are read from fit before the next line moves it away.
  out.states = VOSTREL_TRY(multiclass_bag_states(fit));
  out.fit = std::move(fit);
  // One slot per class, null until a state is found, so a single fit leaves them all null.
  out.class_bags.assign(out.fit.model.classes.size(), nullptr);
  for (std::size_t k = 0; k < out.states.size() && k < out.class_bags.size(); ++k)
    out.class_bags[k] = &out.states[k];
  return out;
}

// The selection on the deploy fit's out-of-bag rows; none when it declines.
Result<std::optional<SelectionOutcome>> ranked_path_selection(const DeployJob& job, std::span<const float> row_weights,
                                                              const DeployModel& deployed, const BinnedMatrix& design,
                                                              std::span<const SupportVariance> census) {
  const MultiClassFit& fit = deployed.fit;
  const std::vector<const OuterBagState*>& class_bags = deployed.class_bags;
  // Filled by position, so the order must match the fields of RankedPathOptions.
  const RankedPathOptions options{job.path_steps, job.path_fraction, job.path_tolerance, job.prune_guard_min_rows,
                                  job.prune_options.prune_main_effects};
  std::optional<RankedPath> path = VOSTREL_TRY(time_stage("ranked_path", [&] {
    return multiclass_ranked_path(fit.model, class_bags, design, job.class_codes, row_weights, job.reference, census,
                                  options, fit.class_fit_categorical_bins);
  }));
  // An empty result is not an error: deploy_fit goes on to the fold vote or the split walk.
  if (!path) return std::optional<SelectionOutcome>{};
  const bool main_prunable = job.prune_options.prune_main_effects;
  // The share filter runs on the set the path has already chosen. Only its survivors enter the
  // record as kept, and the supports it removes are listed in the selection report.
  const VarianceShareSplit split = filter_min_variance_share(path->keep, census, job.path_min_share, main_prunable);
  SelectionOutcome out;
  out.record = ranked_path_record(split.kept, census, main_prunable);
  out.report = VOSTREL_TRY(ranked_path_selection_value(path->report, job.path_min_share, split.dropped));
  out.selector = Selector::RankedPath;
  return std::optional<SelectionOutcome>(std::move(out));
}

// Indexes classes[0], so a caller must have refused a fit without classes.
Result<BinnedMatrix> deploy_design(const DeployJob& job, const DeployModel& deployed) {
  return build_binned_design(deployed.fit.model.classes[0], job.x, labels_of(job));
}

}  // namespace

// Gets a selection outcome and a deploy fit, in an order that depends on the mode, then applies
// the keep-set to the fit, bands it when asked and writes the report. The job must have passed
// complete_deploy_job.
Result<DeployResult> deploy_fit(DeployJob job) {
  // parallel::check_interrupt() between the stages, besides every round of
  // the fits and every step of the edits inside them.
  std::vector<float> row_weights;
  // Later stages take one weight per row, so an unweighted job gets ones.
  if (job.weight) {
    row_weights = *job.weight;
  } else {
    VOSTREL_CHECK(try_resize(row_weights, job.n_rows, "row weights", 1.0f));
  }
  std::optional<SelectionOutcome> outcome;
  std::optional<DeployModel> fit;
  if (!job.ranked_path && !job.cv_mode) {
    // Split first: a failing walk means the deploy fit never runs.
    PruneReport walked = VOSTREL_TRY(deploy_split_selection(job, row_weights));
    fit = VOSTREL_TRY(deploy_model(VOSTREL_TRY(fit_deploy_model(job.config, job))));
    outcome = SelectionOutcome{std::move(walked), std::nullopt, Selector::SingleSplitWalk};
  } else {
    // Here the deploy fit must come first, because the ranked path and the fold vote both read its
    // model and the census taken from it.
    fit = VOSTREL_TRY(deploy_model(
        VOSTREL_TRY(time_stage("deploy_fit", [&] { return fit_deploy_model(job.config, job); }))));
    // Needed before deploy_design indexes classes[0]. The split-first branch skips this test and
    // meets the same one after the selection.
    if (fit->fit.model.classes.empty()) return fail(internal_error("multiclass deploy fit produced no classes"));
    VOSTREL_CHECK(parallel::check_interrupt());
    std::optional<BinnedMatrix> design = VOSTREL_TRY(deploy_design(job, *fit));
    std::vector<SupportVariance> census = VOSTREL_TRY(time_stage("deploy_supports", [&] {
      return mc_supports(fit->fit.model, *design, job.reference, std::span<const float>(row_weights));
    }));
    VOSTREL_CHECK(parallel::check_interrupt());
    // With both ranked_path and folds set, the path is tried first and the fold vote runs only if
    // it declines.
    if (job.ranked_path) outcome = VOSTREL_TRY(ranked_path_selection(job, row_weights, *fit, *design, census));
    // Releases the binned matrix so it is not held through the fold or split fits below. It is
    // built again for the keep-set step.
    design.reset();
    VOSTREL_CHECK(parallel::check_interrupt());
    if (!outcome && job.cv_mode) {
      auto [record, report] = VOSTREL_TRY(deploy_fold_selection(job, row_weights, fit->fit.model, census));
      outcome = SelectionOutcome{std::move(record), std::move(report), Selector::CvFoldVote};
    } else if (!outcome) {
      outcome = SelectionOutcome{VOSTREL_TRY(deploy_split_selection(job, row_weights)), std::nullopt,
                                 Selector::SingleSplitWalk};
    }
  }
  if (fit->fit.model.classes.empty()) return fail(internal_error("multiclass deploy fit produced no classes"));
  VOSTREL_CHECK(parallel::check_interrupt());
  const BinnedMatrix design = VOSTREL_TRY(deploy_design(job, *fit));
  // The gains come from whichever selector ran. After a ranked path, mean_gain holds the support's
  // variance, as ranked_path_record fills it, not a held-out gain.
  BoxRanking support_gains;
  for (const TableScore& s : outcome->record.table_scores) support_gains.emplace(s.u, s.mean_gain);
  // A view into the deploy fit's class 0 bins, left unset when the fit recorded none; fit must
  // stay in place while it is used.
  FitBins fit_bins;
  if (!fit->fit.class_fit_categorical_bins.empty())
    fit_bins = std::span<const FitCategoricalBins>(fit->fit.class_fit_categorical_bins[0]);
  const std::vector<FeatureSet> kept = outcome->record.kept;
  MultiClassKeepsetResult applied = VOSTREL_TRY(time_stage("keepset_apply", [&] {
    return apply_multiclass_keepset(fit->fit.model, design, job.class_codes, row_weights, job.reference, kept,
                                    job.rebalance, job.box_budget, job.table_budget,
                                    job.prune_options.table_min_arity, support_gains, fit_bins);
  }));
  std::optional<std::vector<BandingReport>> banding;
  VOSTREL_CHECK(parallel::check_interrupt());
  if (job.band_tolerance) {
    auto banded = VOSTREL_TRY(time_stage("banding", [&] {
      // Takes the pruned model to band, together with the unpruned class models and their bag
      // records from the deploy fit.
      return band_multiclass_table_model(applied.model, fit->fit.model.classes, fit->class_bags, design, job.x,
                                         labels_of(job), row_weights, job.reference,
                                         std::span<const FeatureSet>(kept), *job.band_tolerance, job.class_codes,
                                         job.band_deviance_cap);
    }));
    // Only the model is replaced. The rebalance, box and table reports in applied still describe
    // the keep-set step and are reported below.
    applied.model = std::move(banded.model);
    banding = std::move(banded.reports);
  }
  // Holds pointers and spans into outcome, applied, banding and fit, so the text must be built
  // while these are alive and unmoved.
  DeployReportParts parts;
  parts.selection = &*outcome;
  // Follows the request, not the selector: a ranked path that succeeds on a job with folds still
  // reports k_folds here.
  parts.cv_folds = job.cv_mode ? job.k_folds : 0;
  parts.prune_main_effects = job.prune_options.prune_main_effects;
  if (applied.rebalance) parts.rebalance = &*applied.rebalance;
  if (banding) parts.banding = std::span<const BandingReport>(*banding);
  // Only class 0's stop records are reported, and the key is left out when there are none.
  if (!fit->fit.class_fit_reports.empty() && !fit->fit.class_fit_reports[0].empty())
    parts.fit_report = std::span<const StopRecord>(fit->fit.class_fit_reports[0]);
  parts.cell_refit = fit->fit.cell_refit_report;
  // A budget of 0 leaves the pointer unset, which omits the key from the report.
  if (job.box_budget != 0) parts.box_budget = &applied.boxes;
  if (job.table_budget != 0) parts.table_budget = &applied.tables;
  std::string report = VOSTREL_TRY(deploy_report_text(parts));
  // The model is moved out only now that the report no longer needs applied.
  return DeployResult{std::move(applied.model), std::move(report)};
}

}  // namespace vostrel::py
