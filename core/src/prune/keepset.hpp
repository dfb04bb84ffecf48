#pragma once
// Keep-set application: a fitted single-output model and an already-chosen
// keep-set become a tables-only model. The model is decomposed over the
// caller's rows, the keep-set thinned to the box and table budgets, the kept
// tables retained, the intercept re-anchored and, on request, the kept main
// effects and pairs rebalanced.
#include <cstdint>
#include <optional>
#include <span>

#include "data/grid/binned_matrix.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "explain/measure.hpp"
#include "loss/objective.hpp"
#include "prune/keep_budget.hpp"
#include "prune/rebalance.hpp"
#include "table_model/table_model.hpp"

namespace vostrel {

// The row inputs and switches of one application.
struct KeepsetInputs {
  std::span<const float> y;
  std::span<const float> w;
  std::optional<std::span<const float>> offset;  // ln(exposure) per row
  RefMeasure measure;
  bool reanchor = true;
  bool rebalance = false;
  FitBins fit_bins;  // runtime only: absent for a loaded model
};

struct KeepsetBudgets {
  std::uint64_t max_boxes = 0;   // 0 = off
  std::uint64_t max_tables = 0;  // 0 = off
  std::uint8_t min_arity = 3;
  BoxRanking box_rank;
};

struct KeepsetResult {
  TableModel model;
  BoxBudgetReport boxes;  // recounted over the list that survived both budgets
  TableBudgetReport tables;
  std::optional<RebalanceReport> rebalance;  // present when a rebalance was asked
};

// Whether an application reads the rows' exposure: re-anchoring and the
// rebalance refit score y with the offsets, and the exposure measure weighs
// the rows by it; without any of them only x is read.
inline bool keepset_reads_exposure(bool reanchor, bool rebalance, const RefMeasure& measure) {
  return reanchor || rebalance || weighs_rows_by_exposure(measure);
}

// y, w and the offset must each have one entry per design row (shape mismatch
// "keep-set y len {} != n_rows {}", then weight, then exposure), checked before
// the decomposition.
Result<KeepsetResult> apply_keepset_budgeted(const Model& model, const BinnedMatrix& design,
                                             const Objective& objective, std::span<const FeatureSet> keep,
                                             const KeepsetInputs& in, const KeepsetBudgets& budgets);

// Both budgets off; only the table model is returned.
Result<TableModel> apply_keepset(const Model& model, const BinnedMatrix& design, const Objective& objective,
                                 std::span<const FeatureSet> keep, const KeepsetInputs& in);

}  // namespace vostrel
