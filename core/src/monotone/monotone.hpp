#pragma once
// The numerical kernels of the monotone projection. Everything runs on the
// calling thread in a fixed order, so results do not depend on the pool width.
//   shifted_pava             weighted isotonic regression with minimum steps
//   line_starts              the first cell of every line along one axis of a shape
//   axis_cell_map            merged cell -> table cell of one table axis (bands read)
//   project_family           the signed steps of a constrained feature's family tables
//   enumerate_configurations the lowest total family step over partner configurations
//   aggregate_measure_rows   the positive cell weights of one table from rows and marginals
//   collect_main_values      the dense main-effect values of every family
//   collect_main_measures    the measure of every family's main effect
//   project_on_axis          the line-by-line refit of a table onto minimum steps
// Step j of a constrained feature lies between merged cells j + 1 and j + 2
// (cell 0, the missing cell, takes part in no step); a signed step is
// sign * (higher - lower).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/grid/border_grid.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"
#include "explain/tensor.hpp"

namespace vostrel {

// Fits values (one positive weight each) so that s * x[j + 1] - s * x[j] >= floors[j]
// for every present floor; an absent floor cuts the sequence into independent
// segments. s is +1 when `increasing`, else -1.
Result<std::vector<double>> shifted_pava(std::span<const double> values, std::span<const double> weights,
                                         std::span<const std::optional<double>> floors, bool increasing);

// A constrained feature and the tables it interacts in; built by the projection driver.
struct FeatureFamily {
  std::vector<std::uint64_t> dense;     // bank tables of order >= 2 holding `raw`, main effect excluded
  std::vector<std::uint64_t> factored;  // bank factored effects holding `raw`
  double sign = 1.0;                    // +1 rising, -1 falling
  std::uint64_t main = 0;               // the main-effect table
  std::uint64_t n_steps = 0;            // merged cells - 2, 0 below two cells
  std::uint32_t raw = 0;
  bool increasing = true;
};

// The steps of one family table across every configuration of its other axes.
struct FamilyTableSteps {
  std::vector<std::uint32_t> partners;                  // raw ids, table axis order, constrained axis left out
  std::vector<std::vector<std::uint64_t>> partner_maps;  // per partner: merged cell -> configuration cell
  std::vector<std::uint64_t> partner_extents;           // per partner: positions a configuration takes
  std::vector<double> floor;                            // per step: the smallest signed step
  // n_steps x C entries at j * C + c, configurations row-major over `partners`
  // (last fastest); absent for a factored effect too large to enumerate.
  std::optional<std::vector<double>> steps;
  std::uint64_t cost = 1;  // 1 with steps, else the box count (at least 1)
};

// Row-major shape; flat indices, ascending, of every cell at coordinate 0 on `axis`.
Result<std::vector<std::uint64_t>> line_starts(std::span<const std::uint64_t> shape, std::uint64_t axis);

// n entries: the band of each merged cell on a banded axis, the cell itself otherwise.
Result<std::vector<std::uint64_t>> axis_cell_map(const AxisId& axis, std::uint64_t n_merged);

// One record per `dense` entry, then one per `factored` entry, in list order.
Result<std::vector<FamilyTableSteps>> project_family(const FeatureFamily& family, const TableBank& bank);

struct FamilyBound {
  std::vector<double> per_step;  // lowest total family step established at each step
  bool exact = true;             // false when some component was only bounded
};

// Records in `project_family` order. Records linked by shared partners are
// enumerated jointly within a budget; otherwise their floors are summed.
Result<FamilyBound> enumerate_configurations(std::uint64_t n_steps, std::span<const FamilyTableSteps> records);

// Training rows bound to merged cells, borrowed: `cells[r]` is the column of raw
// feature r, one entry per row; `weights` has one entry per row.
struct MeasureRows {
  std::vector<std::span<const std::uint32_t>> cells;
  std::span<const double> weights;
};

// One strictly positive weight per table cell, row-major: 1% of `total_weight`
// spread by the product of the axis marginals, plus the rows in the cell; empty
// cells get a millionth of the lightest non-empty one. `marginals[r]` is a
// distribution over raw feature r's merged cells.
Result<std::vector<double>> aggregate_measure_rows(const EffectTable& table, const TableBank& bank,
                                                   std::span<const std::vector<double>> marginals,
                                                   const MeasureRows& rows, double total_weight);

// The dense values of every family's main table, in family order (borrowed from
// the bank for a dense tensor, so they live as long as the bank).
Result<std::vector<DenseValues>> collect_main_values(std::span<const FeatureFamily> families,
                                                     const TableBank& bank);

// The measure of every family's main table, in family order.
Result<std::vector<std::vector<double>>> collect_main_measures(std::span<const FeatureFamily> families,
                                                               const TableBank& bank,
                                                               std::span<const std::vector<double>> marginals,
                                                               const MeasureRows& rows, double total_weight);

// A copy of `values` whose every line along `raw`'s axis is refitted by
// shifted_pava over the table cells its merged cells fall in, in merged order,
// weighted by `measure`; floors[j] is the minimum signed step j (absent: free).
Result<std::vector<double>> project_on_axis(const EffectTable& table, std::span<const double> values,
                                            std::span<const double> measure, std::uint32_t raw, bool increasing,
                                            std::span<const std::optional<double>> floors,
                                            std::span<const BorderGrid> merged_grids);

}  // namespace vostrel
