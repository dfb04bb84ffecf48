#pragma once
// Multiclass keep-set application: one already-chosen keep-set, one box
// budget and one table budget decide for every class of a softmax model at
// once; the K class banks are retained, their intercepts re-anchored jointly
// on the caller's rows and, on request, rebalanced on held-out evidence.
#include <cstdint>
#include <optional>
#include <span>

#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"
#include "explain/measure.hpp"
#include "prune/keep_budget.hpp"
#include "prune/rebalance.hpp"
#include "scoring/multiclass.hpp"
#include "table_model/multiclass_tables.hpp"

namespace vostrel {

struct MultiClassKeepsetResult {
  MultiClassTableModel model;
  BoxBudgetReport boxes;  // all-class box counts, recounted over the list both budgets kept
  TableBudgetReport tables;
  std::optional<RebalanceReport> rebalance;  // present when a rebalance was asked, adopted or not
};

// `labels` and `weights` must have one entry per matrix row (shape mismatch
// "keepset reanchor: labels {} / w {} != serve rows {}"), checked before any
// bank is built. `fit_bins` are class 0's training-time categorical bins
// (absent for a loaded model), read only by the rebalance.
Result<MultiClassKeepsetResult> apply_multiclass_keepset(const MultiClassModel& model, const BinnedMatrix& matrix,
                                                         std::span<const std::uint32_t> labels,
                                                         std::span<const float> weights, const RefMeasure& measure,
                                                         std::span<const FeatureSet> keep, bool rebalance,
                                                         std::uint64_t max_boxes, std::uint64_t max_tables,
                                                         std::uint8_t min_arity, const BoxRanking& box_rank,
                                                         FitBins fit_bins);

// Budgets and rebalance off (min_arity 3, no ranking); the model alone.
Result<MultiClassTableModel> mc_apply_keepset(const MultiClassModel& model, const BinnedMatrix& matrix,
                                              std::span<const std::uint32_t> labels, std::span<const float> weights,
                                              const RefMeasure& measure, std::span<const FeatureSet> keep,
                                              FitBins fit_bins);

}  // namespace vostrel
