#include "lib/booster/prune_folds.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "engine/boost/fit_checks.hpp"
#include "engine/boost/fit_inputs.hpp"
#include "error/format.hpp"
#include "lib/booster/fit_single_output.hpp"
#include "lib/common/keywords.hpp"
#include "lib/common/serve_design.hpp"
#include "loss/loss.hpp"
#include "loss/recorded.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "parallel/serve.hpp"
#include "prune/prune_model.hpp"
#include "util/alloc.hpp"

namespace vostrel::py {
namespace {

std::optional<std::size_t> width(std::optional<std::uint64_t> w) {
  if (!w) return std::nullopt;
  return static_cast<std::size_t>(*w);
}

// The distinct fold ids the rows carry (all checked), ascending: every other
// fold has no held-out row, so it is absent without a scan.
Result<std::vector<std::uint64_t>> present_folds(std::span<const std::int64_t> fold_of) {
  std::vector<std::uint64_t> ids;
  VOSTREL_CHECK(try_reserve(ids, fold_of.size(), "fold id"));
  for (const std::int64_t id : fold_of) ids.push_back(static_cast<std::uint64_t>(id));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Before any fold fits: a fold's own fit sees only its training rows, while
// its pruning reads the targets and weights of the held-out ones too; and the
// folds would each refuse exposure under the identity link, one fit later.
Result<void> check_fold_rows(const PruneFoldJob& job, const FoldScoring& s) {
  const Loss loss = job.booster.objective.loss;
  const std::optional<SingleOutputLoss> single = single_output_loss(loss);
  if (!single) return {};  // the folds refuse the objective itself
  // The link does not depend on the Tweedie power.
  const ObjectiveTable table(1.5f);
  if (s.offset_full) VOSTREL_CHECK(check_exposure_link(table.select(*single).link()));
  std::optional<std::span<const float>> offset;
  if (s.offset_full) offset = std::span<const float>(*s.offset_full);
  return check_row_values(loss, RowValues{job.y, s.w_full, std::nullopt, offset});
}

Result<FoldScoring> scoring_inputs(const PruneFoldJob& job) {
  const std::size_t n = job.y.size();
  FoldScoring s;
  if (job.weight) {
    VOSTREL_CHECK(try_reserve(s.w_full, n, "fold weight"));
    s.w_full.assign(job.weight->begin(), job.weight->end());
  } else {
    VOSTREL_CHECK(try_resize(s.w_full, n, "fold weight", 1.0f));
  }
  // Every exposure, held-out rows included, is checked before its logarithm:
  // a 0 or NaN would otherwise reach the held-out deviances as -inf or NaN.
  if (job.exposure) s.offset_full = VOSTREL_TRY(log_exposure_offsets(*job.exposure, n));
  return s;
}

// The training copy of one fold, gathered in the order numeric columns, y,
// weight, exposure, categorical columns, early-stopping flags.
Result<FitJob> gather_training_rows(const PruneFoldJob& job, std::span<const std::uint32_t> train) {
  FitJob fit;
  fit.booster = job.booster;
  VOSTREL_CHECK(try_reserve(fit.x, job.x.size(), "fold columns"));
  for (const std::vector<float>& column : job.x) fit.x.push_back(VOSTREL_TRY(gather_rows_f32(column, train)));
  fit.y = VOSTREL_TRY(gather_rows_f32(job.y, train));
  if (job.weight) fit.weight = VOSTREL_TRY(gather_rows_f32(*job.weight, train));
  if (job.exposure) fit.exposure = VOSTREL_TRY(gather_rows_f32(*job.exposure, train));
  if (job.cat_x) {
    fit.cat_x.emplace();
    VOSTREL_CHECK(try_reserve(*fit.cat_x, job.cat_x->size(), "fold categorical columns"));
    for (const std::vector<std::string>& column : *job.cat_x)
      fit.cat_x->push_back(VOSTREL_TRY(gather_rows_str(column, train)));
  }
  if (job.es_holdout) fit.es_holdout = VOSTREL_TRY(gather_rows_u8(*job.es_holdout, train));
  fit.feature_names = job.feature_names;
  fit.class_labels = job.class_labels;
  return fit;
}

Result<std::optional<PruneReport>> fold_task(const PruneFoldJob& job, const FoldScoring& scoring,
                                             std::uint64_t fold) {
  // Gathers, fits and banks grow with the caller's rows; running out of memory
  // fails this fold (and so the call) instead of ending the process.
  try {
    return prune_fold_loop(job, scoring, fold);
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("prune fold"));
  }
}

}  // namespace

Result<void> check_fold_of(std::span<const std::int64_t> fold_of, std::size_t n_rows, std::uint64_t k_folds) {
  if (fold_of.size() != n_rows)
    return fail(CoreError::shape_mismatch(str_cat("fold_of len ", fold_of.size(), " != n_rows ", n_rows)));
  VOSTREL_CHECK(check_fold_count(k_folds));
  for (const std::int64_t id : fold_of)
    if (id < 0 || static_cast<std::uint64_t>(id) >= k_folds)
      return fail(CoreError::invalid_input(str_cat(
          "fold_of values must be in 0..k_folds (", k_folds,
          "); an out-of-range value matches no fold id and would silently train on every fold, held out by none")));
  return {};
}

Result<void> check_fold_row_counts(std::span<const std::vector<float>> x, std::size_t x_rows,
                                   const std::optional<std::vector<std::vector<std::string>>>& cat_x,
                                   const std::optional<std::vector<float>>& weight,
                                   const std::optional<std::vector<float>>& exposure, std::size_t n_rows) {
  // Without rows no fold fits or scores anything, so no array is read.
  if (n_rows == 0) return {};
  if (!x.empty() && x_rows != n_rows)
    return fail(CoreError::shape_mismatch(str_cat("x rows ", x_rows, " != n_rows ", n_rows)));
  if (cat_x) {
    for (std::size_t k = 0; k < cat_x->size(); ++k)
      if ((*cat_x)[k].size() != n_rows)
        return fail(CoreError::shape_mismatch(
            str_cat("cat_x column ", k, " len ", (*cat_x)[k].size(), " != n_rows ", n_rows)));
  }
  if (weight && weight->size() != n_rows)
    return fail(CoreError::shape_mismatch(str_cat("weight len ", weight->size(), " != n_rows ", n_rows)));
  if (exposure && exposure->size() != n_rows)
    return fail(CoreError::shape_mismatch(str_cat("exposure len ", exposure->size(), " != n_rows ", n_rows)));
  return {};
}

std::vector<std::uint8_t> heldout_mask(std::size_t n, std::span<const std::uint64_t> rows) {
  std::vector<std::uint8_t> mask(n, 1);
  for (const std::uint64_t r : rows)
    if (r < n) mask[r] = 0;
  return mask;
}

FoldFidelity fold_fidelity_record(std::vector<std::vector<std::uint32_t>> supports, std::size_t n_rows,
                                  std::span<const std::uint64_t> heldout) {
  FoldFidelity f;
  f.candidates = std::move(supports);
  f.fit_rows = heldout_mask(n_rows, heldout);
  f.refit_base_scale = 20.0;
  f.refit_power = 2.0;
  f.max_cells = 200000;
  f.refit_setting = 8;
  return f;
}

Result<std::optional<PruneReport>> prune_fold_loop(const PruneFoldJob& job, const FoldScoring& scoring,
                                                   std::uint64_t fold) {
  const std::size_t n = job.y.size();
  std::size_t n_held = 0;
  for (const std::int64_t id : job.fold_of) n_held += static_cast<std::uint64_t>(id) == fold;
  if (n_held == 0 || n_held == n) return std::optional<PruneReport>{};
  // Held-out rows go to pruning as machine words; the gathers take u32 rows,
  // which run_prune_folds has checked n_rows against.
  std::vector<std::uint64_t> held;
  std::vector<std::uint32_t> train;
  VOSTREL_CHECK(try_reserve(held, n_held, "fold held-out rows"));
  VOSTREL_CHECK(try_reserve(train, n - n_held, "fold training rows"));
  for (std::size_t r = 0; r < n; ++r) {
    if (static_cast<std::uint64_t>(job.fold_of[r]) == fold) {
      held.push_back(r);
    } else {
      train.push_back(static_cast<std::uint32_t>(r));
    }
  }

  FittedModel fitted;
  {
    FitJob fit = VOSTREL_TRY(gather_training_rows(job, train));
    fitted = VOSTREL_TRY(fit_single_output(fit, job.monotone));
  }
  train = {};
  // The walk below is long too; an interrupted call skips it.
  VOSTREL_CHECK(parallel::check_interrupt());
  const Model& model = fitted.model;
  // The serve design covers every row; the held-out ones reach pruning by index.
  const BinnedMatrix design = VOSTREL_TRY(build_binned_design(model, job.x, job.cat_x ? &*job.cat_x : nullptr));
  const RecordedObjective objective = VOSTREL_TRY(recorded_objective(model.schema.objective));
  const ObjectiveTable table(objective.tweedie_rho);

  PruneInputs in;
  in.y = job.y;
  in.w = scoring.w_full;
  if (scoring.offset_full) in.offset = std::span<const float>(*scoring.offset_full);
  in.measure = job.measure;
  in.reanchor = job.reanchor;
  in.sel_rows = held;
  in.n_folds = job.n_folds;
  in.params = job.params;
  std::optional<FoldFidelity> fidelity;
  if (job.fidelity_supports) {
    fidelity = fold_fidelity_record(*job.fidelity_supports, n, held);
    in.fold_fidelity = &*fidelity;
  }
  PrunedModel pruned = VOSTREL_TRY(prune_model_to_tables(model, design, table.select(objective.loss), in));
  return std::optional<PruneReport>(std::move(pruned.report));
}

Result<std::vector<FoldReport>> run_prune_folds(const PruneFoldJob& job) {
  const std::size_t n = job.y.size();
  VOSTREL_CHECK(check_fold_of(job.fold_of, n, job.k_folds));
  VOSTREL_CHECK(check_fold_row_counts(job.x, job.x.empty() ? n : job.x.front().size(), job.cat_x, job.weight,
                                      job.exposure, n));
  if (n > std::numeric_limits<std::uint32_t>::max())
    return fail(CoreError::invalid_input("more than u32::MAX rows is out of scope for v1"));
  const std::vector<std::uint64_t> folds = VOSTREL_TRY(present_folds(job.fold_of));
  const FoldScoring scoring = VOSTREL_TRY(scoring_inputs(job));
  const std::optional<std::uint64_t> n_jobs = job.booster.n_jobs, pool_width = job.booster.fit_pool_width;
  if ((n_jobs && *n_jobs == 0) || (pool_width && *pool_width == 0)) return fail(parallel::n_jobs_zero_error());
  VOSTREL_CHECK(check_fold_rows(job, scoring));

  // One loop over the folds; each fold's own loops nest on the same pool.
  auto loop = [&]() -> Result<std::vector<FoldReport>> {
    std::vector<std::optional<PruneReport>> reports =
        VOSTREL_TRY(parallel::collect(folds.size(), [&](std::size_t i) { return fold_task(job, scoring, folds[i]); }));
    std::vector<FoldReport> out;
    for (std::size_t i = 0; i < folds.size(); ++i)
      if (reports[i]) out.push_back(FoldReport{folds[i], std::move(*reports[i])});
    return out;
  };
  return parallel::run_in_fit_pool(width(pool_width), width(n_jobs), loop);
}

}  // namespace vostrel::py
