#pragma once
// The prune-fold phase of cross-validated table selection, without Python:
// for every fold id, a fit with the booster's configuration on the other
// folds' rows, decomposed and pruned on the fold's own held-out rows. Shared
// by `_Booster.fit_prune_folds` (reports as JSON) and
// `_Booster.fit_prune_selection` (reports aggregated natively).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/boost/fit_inputs.hpp"
#include "error/error.hpp"
#include "explain/measure.hpp"
#include "lib/common/fold_count.hpp"
#include "lib/booster/py_booster.hpp"
#include "prune/prune_records.hpp"

namespace vostrel::py {

// The marshalled arguments of one call, owned and read-only during the folds.
struct PruneFoldJob {
  PyBooster booster;  // the configuration copy, with its pool widths
  std::vector<std::vector<float>> x;  // numeric columns
  std::vector<float> y;               // n_rows = its length
  std::vector<std::int64_t> fold_of;  // one id per row, each in 0..k_folds
  std::uint64_t k_folds = 0;
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<float>> exposure;
  std::optional<std::vector<std::string>> feature_names;
  std::optional<std::vector<std::string>> class_labels;
  MonotoneMap monotone;  // keyed by raw feature
  std::optional<std::vector<std::vector<std::string>>> cat_x;
  std::optional<std::vector<std::uint8_t>> es_holdout;
  RefMeasure measure;
  PruneParams params;  // se_rule, lambda_boxes, lambda_tables, table_min_arity, prune_main_effects
  std::uint64_t n_folds = 1;
  bool reanchor = true;
  // The full-data fit's supports, handed to every fold's prune as its
  // fold-fidelity candidates; absent for fit_prune_folds.
  std::optional<std::vector<std::vector<std::uint32_t>>> fidelity_supports;
};

// One id per row (shape mismatch), k_folds within kMaxFolds, every id in
// 0..k_folds (invalid input naming k_folds; the first offender in row order
// decides).
Result<void> check_fold_of(std::span<const std::int64_t> fold_of, std::size_t n_rows, std::uint64_t k_folds);

// The row counts of x (when it has numeric columns), every cat_x column,
// weight and exposure against n_rows, in that order (shape mismatch); nothing
// to compare when there are no rows.
Result<void> check_fold_row_counts(std::span<const std::vector<float>> x, std::size_t x_rows,
                                   const std::optional<std::vector<std::vector<std::string>>>& cat_x,
                                   const std::optional<std::vector<float>>& weight,
                                   const std::optional<std::vector<float>>& exposure, std::size_t n_rows);

// The prune report of one fold that had held-out and training rows.
struct FoldReport {
  std::uint64_t fold = 0;
  PruneReport report;
};

// The fold phase: the exposure check and the scoring inputs, the pool of
// fit_pool_width (else n_jobs; neither: the calling thread and the current
// pool), then one parallel loop over the fold ids. Reports come back in fold
// order; a fold without held-out or training rows has none. The first error
// recorded ends the loop (with a pool of width 1, the lowest failing fold's).
Result<std::vector<FoldReport>> run_prune_folds(const PruneFoldJob& job);

// The rows of `w_full` and `offset_full` the folds score with.
struct FoldScoring {
  std::vector<float> w_full;                      // weight, or n_rows ones
  std::optional<std::vector<float>> offset_full;  // ln(exposure), float32
};

// One fold: absent when it has no held-out or no training row.
Result<std::optional<PruneReport>> prune_fold_loop(const PruneFoldJob& job, const FoldScoring& scoring,
                                                   std::uint64_t fold);

// n bytes of 1, then 0 at every listed index below n.
std::vector<std::uint8_t> heldout_mask(std::size_t n, std::span<const std::uint64_t> rows);

// The fold-fidelity record of one fold: the supports, its in-fold row mask and
// the fixed refit settings.
FoldFidelity fold_fidelity_record(std::vector<std::vector<std::uint32_t>> supports, std::size_t n_rows,
                                  std::span<const std::uint64_t> heldout);

}  // namespace vostrel::py
