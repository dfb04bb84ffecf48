// The cross-validated fold vote of the multiclass deploy pipeline.
#include <algorithm>
#include <utility>

#include "engine/boost/fit_inputs.hpp"
#include "error/error.hpp"
#include "lib/deploy/deploy_pipeline.hpp"
#include "lib/booster/fit_multiclass.hpp"
#include "lib/common/keywords.hpp"
#include "lib/booster/prune_selection.hpp"
#include "lib/common/serve_design.hpp"
#include "lib/common/stage_timer.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "prune/multiclass_prune.hpp"
#include "serialize/json_value_read.hpp"
#include "util/alloc.hpp"

namespace vostrel::py {

namespace {

// Fold k: a fit on the other folds' rows, its prune path walked on fold k's.
Result<std::optional<PruneReport>> fold_task(const DeployJob& job, std::span<const float> row_weights,
                                             const PyBooster& fold_config, std::int64_t k) {
  const std::vector<std::int64_t>& fold_of = *job.fold_of;
  std::vector<std::uint64_t> held;
  std::vector<std::uint64_t> training;
  // Any row whose id differs from k trains, whatever that id is. With fold_of = {0, 1, 0, 2} and k
  // = 0, held is {0, 2} and training is {1, 3}.
  for (std::size_t i = 0; i < fold_of.size(); ++i) (fold_of[i] == k ? held : training).push_back(i);
  // A fold with nothing to hold out or nothing to fit on gives an empty report, not an error, so
  // the other folds still count.
  if (held.empty() || training.empty()) return std::optional<PruneReport>{};
  const std::vector<std::uint32_t> rows = VOSTREL_TRY(narrow_rows(training));
  MultiClassJob m = fit_job_base(fold_config, job);
  // The design, the early-stopping holdout and the bag groups are all gathered by the same row
  // list, so entry i of each belongs to the same source row.
  VOSTREL_CHECK(gather_design(job, rows, m));
  if (job.fold_es_holdout) m.es_holdout = VOSTREL_TRY(gather_rows_u8(*job.fold_es_holdout, rows));
  if (job.bag_groups) m.bag_groups = VOSTREL_TRY(gather_bag_groups(*job.bag_groups, rows));
  const MultiClassFit fit = VOSTREL_TRY(time_stage("fold_fit", [&] { return fit_multiclass_design(m); }));
  if (fit.model.classes.empty()) return fail(internal_error("multiclass fold fit produced no classes"));
  VOSTREL_CHECK(parallel::check_interrupt());
  // The design is bound from all of job.x under this fold's own model, not from the training
  // subset: held carries row numbers of the full data, and the walk uses them along with the
  // full-length class codes and weights.
  const BinnedMatrix design = VOSTREL_TRY(build_binned_design(fit.model.classes[0], job.x, labels_of(job)));
  auto walked = VOSTREL_TRY(time_stage("fold_walk", [&] {
    return prune_multiclass_to_tables(fit.model, design, job.class_codes, row_weights, job.reference, held,
                                      job.n_folds, job.prune_options);
  }));
  return std::optional<PruneReport>(std::move(walked.report));
}

}  // namespace

// Gives one slot per fold id from 0 to k_folds - 1. A slot stays empty where the fold had no rows
// to hold or to train on; the first dereference below needs the job to carry fold ids.
Result<std::vector<std::optional<PruneReport>>> deploy_cv_folds(const DeployJob& job,
                                                                std::span<const float> row_weights,
                                                                const PyBooster& fold_config) {
  // k_folds comes from the caller, checked against the fold ceiling; its
  // slots are still sized fallibly before any fold runs.
  std::vector<std::optional<PruneReport>> reports;
  VOSTREL_CHECK(try_reserve(reports, job.k_folds, "fold report"));
  // The capacity is already reserved, so this allocates nothing. The slots must all exist before
  // the parallel loop, which assigns to them by index.
  reports.resize(job.k_folds);
  // A fold id no row carries holds no rows: no need to scan for it.
  std::vector<std::int64_t> present = *job.fold_of;
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  VOSTREL_CHECK(parallel::try_for_each(job.k_folds, [&](std::size_t k) -> Result<void> {
    const auto id = static_cast<std::int64_t>(k);
    // With ids {0, 2} present and k_folds = 3, fold 1 returns here and its slot stays empty. Each
    // task writes its own slot alone, so the tasks need no lock.
    if (!std::binary_search(present.begin(), present.end(), id)) return {};
    reports[k] = VOSTREL_TRY(fold_task(job, row_weights, fold_config, id));
    return {};
  }));
  return reports;
}

Result<std::pair<PruneReport, JsonValue>> deploy_fold_selection(const DeployJob& job,
                                                                std::span<const float> row_weights,
                                                                const MultiClassModel& full_fit,
                                                                std::span<const SupportVariance> census) {
  // Must come before the fold configuration below, which reads the first class.
  if (full_fit.classes.empty()) return fail(internal_error("multiclass deploy fit produced no classes"));
  std::vector<std::vector<std::uint32_t>> full_supports;
  VOSTREL_CHECK(try_reserve(full_supports, census.size(), "full-data supports"));
  // Copies each support as plain ids, in census order; the variances are left out here and reach
  // the record through census itself.
  for (const auto& [u, variance] : census) {
    std::vector<std::uint32_t> ids;
    for (const FeatureId id : u) ids.push_back(id.value);
    full_supports.push_back(std::move(ids));
  }
  // The fold configuration depends on how many trees the full fit's first class ended with, so the
  // full fit has to be finished before any fold starts.
  const PyBooster fold_config =
      fold_fit_config(job.config, job.sel_bags, full_fit.classes[0].trees.size(), job.fold_es_patience);
  const std::vector<std::optional<PruneReport>> folds = VOSTREL_TRY(
      time_stage("folds_total", [&] { return deploy_cv_folds(job, row_weights, fold_config); }));
  const bool main_prunable = job.prune_options.prune_main_effects;
  // full_supports is moved from here and must not be read afterwards; the record below works from
  // census instead.
  PruneSelection selection =
      VOSTREL_TRY(aggregate_prune_selection(std::move(full_supports), folds, job.min_stability, job.min_mean_gain,
                                            job.drop_z, job.keep_budget, false, main_prunable));
  PruneReport record = fold_vote_record(selection.keep, census, folds, main_prunable);
  // The selection's report arrives as text and is parsed so that the caller gets a JSON value; a
  // parse failure fails the whole selection, even though the vote itself succeeded.
  Result<JsonValue> report = parse_json_value(selection.report);
  if (!report) return fail(writer_failure("could not parse selection report: ", report.error()));
  return std::pair<PruneReport, JsonValue>(std::move(record), std::move(*report));
}

}  // namespace vostrel::py
