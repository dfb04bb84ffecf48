#pragma once
// The records of a held-out pruning: the selection settings, the folds of
// held-out rows, the optional fold-fidelity settings of the prune-fold loop,
// and the report of the walk (its path, the per-table evidence and the
// choice), plus the report of the out-of-bag ranked path.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "error/ids.hpp"

namespace vostrel {

// The selection settings of one walk; the callers fill every field.
struct PruneParams {
  double se_rule = 1.0;          // width of the pick's band, in standard errors of the best step
  double lambda_boxes = 0.0;     // cost per alive box; ignored unless finite and > 0
  double lambda_tables = 0.0;    // cost per alive table of arity >= table_min_arity; same rule
  std::uint8_t table_min_arity = 3;  // 0 and 1 both charge every arity
  bool prune_main_effects = false;   // false: order-1 tables are never dropped (sticky)
};

// One state of the bank along the walk; step 0 is the full bank.
struct PrunePathStep {
  std::uint32_t n_tables = 0;
  std::uint32_t n_boxes = 0;                          // saturating at u32 max, stops at 0
  std::array<std::uint32_t, 8> n_tables_by_arity{};   // [a - 1]: alive tables of arity a
  std::optional<FeatureSet> dropped;                  // absent on step 0
  double mean_deviance = 0.0;                         // mean over the folds
  double se = 0.0;                                    // standard error of that mean
  friend bool operator==(const PrunePathStep&, const PrunePathStep&) = default;
};

// The held-out evidence of one candidate.
struct TableScore {
  FeatureSet u;
  std::uint8_t order = 0;
  double mean_gain = 0.0;  // mean fold deviance without the candidate minus the full bank's
  double se_gain = 0.0;    // 0 with fewer than two folds
  double variance = 0.0;
  bool sticky = false;     // a main effect this pruning may not drop
  bool selected = false;   // among the kept supports
  friend bool operator==(const TableScore&, const TableScore&) = default;
};

struct PruneReport {
  std::vector<FeatureSet> kept;     // candidate order: the keep-set of the pruning
  std::vector<FeatureSet> dropped;  // drop order, up to the chosen step
  std::uint8_t effective_order = 0;  // largest arity kept, 0 when nothing is
  std::vector<PrunePathStep> path;
  std::vector<TableScore> table_scores;  // candidate order
  double delta_vs_full = 0.0;            // step 0's mean minus the chosen step's
  friend bool operator==(const PruneReport&, const PruneReport&) = default;
};

// The out-of-bag deviance along the ranked path of table-set sizes.
struct RankedPathReport {
  std::vector<std::uint32_t> sizes;  // saturated at u32 max
  std::vector<double> oob_deviance;  // one per size
  std::uint32_t best = 0;            // index into sizes
  std::uint64_t oob_rows = 0;
  friend bool operator==(const RankedPathReport&, const RankedPathReport&) = default;
};

// One fold of held-out rows, borrowed for the call: the fold's own binned rows
// and, per row, y, w and the optional offset (ln exposure).
struct HeldOutFold {
  const BinnedMatrix* matrix = nullptr;
  std::span<const float> y;
  std::span<const float> w;
  std::optional<std::span<const float>> offset;
};

// Widening a fold model's bank by the full fit's supports it lacks, so that
// the walk chooses among the same candidates; filled by the prune-fold loop.
struct FoldFidelity {
  std::vector<std::vector<std::uint32_t>> candidates;  // the full fit's supports, raw ids
  std::vector<std::uint8_t> fit_rows;                  // per design row, non-zero = the fold model trained on it
  double refit_base_scale = 20.0;
  double refit_power = 2.0;
  std::uint64_t max_cells = 200000;  // largest dense size of an added table
  std::uint32_t refit_setting = 8;   // handed to the cell refit unchanged
};

}  // namespace vostrel
