#pragma once
// Pruning a fitted single-output model into a tables-only model on held-out
// rows: the bank over all rows, the optional fold-fidelity augment, the folds
// of the selection rows, the held-out walk, the re-anchor and the table model.
#include <cstdint>
#include <optional>
#include <span>

#include "data/grid/binned_matrix.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"
#include "explain/measure.hpp"
#include "loss/objective.hpp"
#include "prune/prune_records.hpp"
#include "table_model/table_model.hpp"

namespace vostrel {

// The listed rows' codes in list order (repeats kept), with the grids and
// provenance copied; a row beyond a column fails with invalid input
// "prune selection row {} out of column range".
Result<BinnedMatrix> gather_binned_rows(const BinnedMatrix& matrix, std::span<const std::uint64_t> rows);

// The row inputs and settings of one pruning; y, w and the offset are indexed
// by design row.
struct PruneInputs {
  std::span<const float> y;
  std::span<const float> w;
  std::optional<std::span<const float>> offset;  // ln(exposure) per row
  RefMeasure measure;
  bool reanchor = true;
  std::span<const std::uint64_t> sel_rows;  // held-out rows, order and repeats as given
  std::uint64_t n_folds = 5;                // 0 = one fold
  PruneParams params;
  const FoldFidelity* fold_fidelity = nullptr;  // only the prune-fold loop sets it
};

struct PrunedModel {
  TableModel model;
  PruneReport report;
};

// Fails at once on an empty selection, then (shape mismatch) unless y, w and
// the offset each have one entry per design row: "prune y len {} != n_rows {}",
// then weight, then exposure.
Result<PrunedModel> prune_model_to_tables(const Model& model, const BinnedMatrix& design, const Objective& objective,
                                          const PruneInputs& in);

// Adds, as purified refitted tables, the fold-fidelity candidates the bank
// lacks; returns how many supports were added (0 when declined, which is no
// error).
Result<std::size_t> fold_fidelity_augment(TableBank& bank, const Model& model, const BinnedMatrix& design,
                                          const Objective& objective, const PruneInputs& in,
                                          const FoldFidelity& settings);

// Under VOSTREL_PROFILE: "[fold-fidelity] declined: no positive-weight fit rows".
void note_fold_fidelity_no_weight();

}  // namespace vostrel
