#pragma once
// The cell refit: a ridge-penalised weighted least-squares fit of a per-row
// residual on one-hot coarse cell groups of given supports, solved by
// backfitting in a uniform-penalty pilot stage and an adaptive stage. It
// returns the correction bank that correction_for_row adds to a raw score.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/mod/correction.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"

namespace vostrel {

struct CellRefitSpec {
  double base = 0.0;               // pilot penalty; adaptive penalty base / scale^2
  double gamma = 0.0;              // support-scale exponent; 0 skips the adaptive stage
  std::uint64_t pilot_sweeps = 0;
  std::uint64_t final_sweeps = 0;
  double tol = 0.0;                // relative convergence tolerance of both stages
  std::uint64_t max_fit_rows = 0;  // at least 1
  std::uint32_t coarse_width = 0;  // most groups per axis of a support of two or more axes
};

// One table of the refit design: its coarse groups and one code per fit row.
struct CellRefitTerm {
  std::vector<std::uint32_t> groups;                 // g_k per axis
  std::vector<std::vector<std::uint32_t>> group_of;  // per axis, merged cell -> group
  std::uint32_t n_columns = 0;                       // product of the g_k, at most 65535
  std::uint32_t offset = 0;                          // columns of the earlier tables
  std::vector<std::uint16_t> codes;                  // per fit row, first axis most significant
};

struct CellRefitDesign {
  std::vector<CellRefitTerm> terms;
  std::vector<std::uint32_t> column_term;  // per column, its table
  std::uint64_t n_columns = 0;
};

// g coarse groups over n merged cells: runs of consecutive cells of nearly
// equal length, cell c in group floor(c * g / n).
std::vector<std::uint32_t> coarse_group_map(std::uint32_t n_cells, std::uint32_t n_groups);

// The rows of positive weight (NaN is not positive), capped at max_rows by
// the smallest SplitMix64 hashes of their indices, in ascending order.
Result<std::vector<std::uint32_t>> cell_refit_fit_rows(std::span<const double> weight, std::uint64_t max_rows);

// The coarse groups and column layout of every table of a scaffold bank, and
// the codes of the given fit rows read from `columns`.
Result<CellRefitDesign> cell_refit_design(const CorrectionBank& scaffold,
                                          std::span<const std::vector<std::uint8_t>> columns,
                                          std::span<const std::uint32_t> rows, std::uint32_t coarse_width);

// Backfitting over the tables in order; each table's block is solved exactly.
// Only allocation can fail.
Result<std::vector<double>> solve_cell_refit(const CellRefitDesign& design, std::span<const double> w,
                                             std::span<const double> y, std::span<const double> column_weight,
                                             std::span<const double> penalty, std::optional<std::span<const double>> start,
                                             std::uint64_t max_sweeps, double tol);

// The bank of one table per support (in the order given), every merged cell
// carrying its coarse group's coefficient. `columns` holds one column of model
// bins per model axis.
Result<CorrectionBank> cell_refit(const Model& model, std::span<const std::vector<std::uint8_t>> columns,
                                  std::span<const double> residual, std::span<const double> weight,
                                  std::span<const std::vector<std::uint32_t>> supports, const CellRefitSpec& spec);

}  // namespace vostrel
