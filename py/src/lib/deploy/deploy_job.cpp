/*
 * Completes a DeployJob before any fit runs and derives the configurations of the fits that choose
 * the keep-set. complete_deploy_job checks the row counts first, then the folds or the selection
 * rows, then the labels, weights and band tolerance. It builds the mask and the class codes in
 * locals and moves them into the job only after the last check. The two config functions take the
 * booster state by const reference and return an altered copy, fold_fit_config building on
 * selection_fit_config.
 */
#include "lib/deploy/deploy_job.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "banding/driver.hpp"
#include "engine/boost/fit_checks.hpp"
#include "error/format.hpp"
#include "lib/common/fold_count.hpp"
#include "util/alloc.hpp"

namespace vostrel::py {

Result<std::uint32_t> class_index_of_label(float value, std::uint64_t n_classes, std::size_t row) {
  // The finite test comes first, so NaN and the infinities never reach the cast below, which would
  // be undefined for them.
  if (std::isfinite(value) && value >= 0.0f && std::trunc(value) == value) {
    // 2^64 is exact in float32; anything at or above it saturates.
    const std::uint64_t index = value >= 18446744073709551616.0f ? std::numeric_limits<std::uint64_t>::max()
                                                                 : static_cast<std::uint64_t>(value);
    // Compared as u64 before narrowing, so a large label cannot wrap into range. With 3 classes,
    // 2.0 gives 2, while 3.0, 1.5 and -1.0 reach the refusal.
    if (index < n_classes)
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(index, std::numeric_limits<std::uint32_t>::max()));
  }
  return fail(CoreError::invalid_input(
      str_cat("multiclass label[", row, "] must be an integer in 0..", n_classes, ", got ", value)));
}

namespace {

// The length of y is the row count that every other column is measured against. No columns in x at
// all passes this check.
Result<void> check_lengths(const DeployJob& job) {
  const std::size_t n = job.y.size();
  if (n == 0) return fail(CoreError::invalid_input("multiclass fit-and-prune requires at least one row"));
  for (std::size_t j = 0; j < job.x.size(); ++j)
    if (job.x[j].size() != n)
      return fail(CoreError::shape_mismatch(str_cat("x column ", j, " len ", job.x[j].size(), " != y len ", n)));
  if (job.weight && job.weight->size() != n)
    return fail(CoreError::shape_mismatch(str_cat("weight len ", job.weight->size(), " != y len ", n)));
  if (job.cat_x)
    for (std::size_t k = 0; k < job.cat_x->size(); ++k)
      if ((*job.cat_x)[k].size() != n)
        return fail(CoreError::shape_mismatch(
            str_cat("categorical column ", k, " len ", (*job.cat_x)[k].size(), " != y len ", n)));
  return {};
}

// Reads *job.fold_of without a test, so the caller must know it is set.
Result<void> check_folds(const DeployJob& job) {
  const std::size_t n = job.y.size();
  const std::vector<std::int64_t>& fold_of = *job.fold_of;
  if (fold_of.size() != n)
    return fail(CoreError::shape_mismatch(str_cat("fold_of len ", fold_of.size(), " != n_rows ", n)));
  if (job.k_folds < 2)
    return fail(CoreError::invalid_input(str_cat("k_folds must be >= 2 for CV selection, got ", job.k_folds)));
  VOSTREL_CHECK(check_fold_count(job.k_folds));
  // The negative test runs first, so the cast to unsigned keeps the value. With k_folds 5 the ids
  // 0 to 4 pass.
  for (const std::int64_t f : fold_of)
    if (f < 0 || static_cast<std::uint64_t>(f) >= job.k_folds)
      return fail(CoreError::invalid_input(
          str_cat("fold_of values must be in 0..k_folds (", job.k_folds,
                  "); an out-of-range value matches no fold id and would silently train on every fold, held out "
                  "by none")));
  if (job.fold_es_holdout && job.fold_es_holdout->size() != n)
    return fail(CoreError::shape_mismatch(
        str_cat("fold_es_holdout len ", job.fold_es_holdout->size(), " != n_rows ", n)));
  return {};
}

}  // namespace

Result<void> complete_deploy_job(DeployJob& job) {
  VOSTREL_CHECK(check_lengths(job));
  const std::size_t n = job.y.size();
  if (job.fold_of) {
    VOSTREL_CHECK(check_folds(job));
  } else if (job.sel_rows.empty() || job.sel_rows.size() >= n) {
    // Without folds this also holds for a ranked-path job, since the split walk is its fallback
    // when the path declines.
    return fail(CoreError::invalid_input(str_cat("selection rows must be non-empty and leave training data (got ",
                                                 job.sel_rows.size(), " of ", n, ")")));
  }
  std::vector<std::uint8_t> mask;
  VOSTREL_CHECK(try_reserve(mask, n, "selection mask"));
  mask.assign(n, 0);
  for (const std::uint64_t row : job.sel_rows) {
    if (row >= n) return fail(CoreError::invalid_input(str_cat("selection row ", row, " out of range for ", n, " rows")));
    // With repeats refused, sel_rows.size() is the number of masked rows, and
    // deploy_split_selection can size its complement as n_rows minus that number.
    if (mask[row] != 0) return fail(CoreError::invalid_input(str_cat("selection row ", row, " appears more than once")));
    mask[row] = 1;
  }
  std::vector<std::uint32_t> codes;
  VOSTREL_CHECK(try_reserve(codes, n, "class codes"));
  for (std::size_t i = 0; i < n; ++i) codes.push_back(VOSTREL_TRY(class_index_of_label(job.y[i], job.n_classes, i)));
  // Every row's weight weighs a walk, a re-anchoring or the banding's mass, and
  // the fits see only their training rows: refused here, before any fit.
  if (job.weight) VOSTREL_CHECK(check_row_values(Loss::Softmax, RowValues{{}, *job.weight, std::nullopt, std::nullopt}));
  if (job.band_tolerance) VOSTREL_CHECK(banding::check_band_tolerance(*job.band_tolerance));
  // Nothing in the job is written before this point, so a failed check leaves it as the caller
  // passed it.
  job.selection_mask = std::move(mask);
  job.class_codes = std::move(codes);
  job.n_rows = n;
  job.cv_mode = job.fold_of.has_value();
  job.config.n_jobs.reset();
  job.config.fit_pool_width.reset();
  return {};
}

PyBooster selection_fit_config(const PyBooster& config, std::uint16_t sel_bags) {
  PyBooster out = config;
  EnsembleMode& ensemble = out.config.pipeline.ensemble;
  if (sel_bags < 2) {
    ensemble = EnsembleMode::off();
    return out;
  }
  // outer_bag is read only under its own tag.
  const float subsample =
      config.config.pipeline.ensemble.tag == EnsembleMode::Tag::OuterBag ? config.config.pipeline.ensemble.outer_bag.bag_subsample
                                                                          : 1.0f;
  ensemble = EnsembleMode::outer(OuterBag{sel_bags, subsample, std::nullopt});
  return out;
}

PyBooster fold_fit_config(const PyBooster& config, std::uint16_t sel_bags, std::uint64_t full_fit_trees,
                          std::optional<std::uint32_t> fold_es_patience) {
  PyBooster out = selection_fit_config(config, sel_bags);
  const EnsembleMode& ensemble = config.config.pipeline.ensemble;
  const std::uint64_t bags =
      ensemble.tag == EnsembleMode::Tag::OuterBag ? std::max<std::uint64_t>(ensemble.outer_bag.n_bags, 1) : 1;
  // Rounds up without adding bags - 1 to the tree count, a sum that could overflow.
  const std::uint64_t q = full_fit_trees / bags + (full_fit_trees % bags != 0 ? 1 : 0);
  // Up to this bound 2 * q still fits in 32 bits; beyond it the cap would exceed any 32-bit round
  // count and could lower nothing.
  if (q <= 2147483647) {
    // 1000 trees over 8 bags give q = 125 and a cap of 250; 100 trees give q = 13, where the floor
    // of 64 applies. The min below means the cap only ever lowers the booster's own round count.
    const std::uint64_t cap = std::max<std::uint64_t>(64, 2 * std::max<std::uint64_t>(q, 1));
    out.config.n_trees = static_cast<std::uint32_t>(std::min<std::uint64_t>(out.config.n_trees, cap));
  }
  if (fold_es_patience) out.config.early_stopping_rounds = *fold_es_patience;
  return out;
}

}  // namespace vostrel::py
