// Measure aggregation: the cell weights of the projection's least-squares fits.
#include <cmath>
#include <limits>

#include "monotone/monotone.hpp"
#include "monotone/monotone_internal.hpp"
#include "util/alloc.hpp"

namespace vostrel {

using monotone_detail::mul_u64;
using monotone_detail::repair_error;

namespace {

// Computes strictly positive weights for table cells, as shifted_pava demands of its input.
// aggregate_measure_rows folds the marginals onto the table's axes, spreads a small prior by their
// product, adds the row weights and finally fills the cells still empty. The order matters: the
// fill is scaled by the lightest cell, which is known only after all rows are in. The two collect
// functions walk the families in the same order, so their results can be paired by index.
constexpr double kPriorShare = 0.01;
constexpr double kEmptyCellShare = 0.000001;

}  // namespace

Result<std::vector<double>> aggregate_measure_rows(const EffectTable& table, const TableBank& bank,
                                                   std::span<const std::vector<double>> marginals,
                                                   const MeasureRows& rows, double total_weight) {
  const std::vector<std::uint64_t> extents = widen_u32_to_u64(table.values.shape);
  std::vector<std::uint64_t> strides(extents.size(), 1);
  std::uint64_t n_cells = 1;
  // Builds row-major strides from the last axis back, ending with the cell count: extents {3, 4}
  // give strides {4, 1} and 12 cells. A shape without axes counts as one cell.
  for (std::size_t k = extents.size(); k-- > 0;) {
    strides[k] = n_cells;
    const auto next = mul_u64(n_cells, extents[k]);
    if (!next) return fail(allocation_failed("measure"));
    n_cells = *next;
  }
  const std::size_t n_axes = table.axes.size();
  std::vector<std::vector<std::uint64_t>> maps;
  VOSTREL_CHECK(try_reserve(maps, n_axes, "measure cell maps"));
  // The maps take merged cells to table cells; both the marginals and the rows below are given in
  // merged cells.
  for (const AxisId& axis : table.axes) {
    if (axis.raw >= bank.merged_grids.size()) return fail(repair_error("raw feature outside the merged grids"));
    maps.push_back(VOSTREL_TRY(axis_cell_map(axis, bank.merged_grids[axis.raw].n_bins)));
  }
  std::vector<std::span<const std::uint32_t>> columns;
  VOSTREL_CHECK(try_reserve(columns, n_axes, "measure row columns"));
  for (const AxisId& axis : table.axes) {
    if (axis.raw >= rows.cells.size()) return fail(repair_error("row cells"));
    columns.push_back(rows.cells[axis.raw]);
  }
  const std::size_t n_used = std::min(extents.size(), n_axes);
  std::vector<std::vector<double>> q(n_used);
  for (std::size_t k = 0; k < n_used; ++k) {
    const std::uint32_t raw = table.axes[k].raw;
    if (raw >= marginals.size()) return fail(repair_error("measure axis"));
    if (raw >= bank.merged_grids.size()) return fail(repair_error("raw feature outside the merged grids"));
    VOSTREL_CHECK(try_resize(q[k], extents[k], "measure marginal", 0.0));
    const std::vector<double>& marginal = marginals[raw];
    for (std::size_t c = 0; c < maps[k].size(); ++c) {
      const std::uint64_t cell = maps[k][c];
      if (cell >= extents[k]) return fail(repair_error("band outside the table"));
      // Merged cells in one band pool their shares: marginal {0.1, 0.2, 0.3, 0.4} under map {0, 1,
      // 1, 2} becomes {0.1, 0.5, 0.4}. Entries past the end of a short marginal count as 0.
      q[k][cell] += c < marginal.size() ? marginal[c] : 0.0;
    }
  }
  std::vector<double> measure;
  VOSTREL_CHECK(try_reserve(measure, n_cells, "measure"));
  for (std::uint64_t flat = 0; flat < n_cells; ++flat) {
    double prior = 1.0;
    for (std::size_t k = 0; k < n_used; ++k) {
      const std::uint64_t extent = extents[k] == 0 ? 1 : extents[k];
      // Recovers the coordinate on axis k from the flat index; with extents {3, 4}, flat 7 is at
      // (1, 3).
      const std::uint64_t coord = (flat / strides[k]) % extent;
      prior *= coord < q[k].size() ? q[k][coord] : 0.0;
    }
    measure.push_back(prior);
  }
  // With marginals that each sum to 1, the prior adds up to this amount: a total weight of 1000
  // spreads 10, and a cell with product 0.2 receives 2.
  const double scale = total_weight * kPriorShare;
  for (double& m : measure) m *= scale;
  for (std::size_t i = 0; i < rows.weights.size(); ++i) {
    std::uint64_t flat = 0;
    for (std::size_t k = 0; k < n_used; ++k) {
      if (i >= columns[k].size()) return fail(repair_error("row cell"));
      const std::uint32_t merged = columns[k][i];
      if (merged >= maps[k].size()) return fail(repair_error("row coord"));
      // Rebuilds the flat index with the strides used for the prior, so a row's weight lands in
      // the cell its bands select: strides {4, 1} and cells (1, 3) give 7.
      const auto part = mul_u64(strides[k], maps[k][merged]);
      if (!part || __builtin_add_overflow(flat, *part, &flat)) return fail(repair_error("row weight"));
    }
    if (flat >= measure.size()) return fail(repair_error("row weight"));
    measure[flat] += rows.weights[i];
  }
  // Looks for the lightest positive cell before any fill, so filled cells cannot lower the
  // reference.
  double lightest = std::numeric_limits<double>::infinity();
  for (const double m : measure) {
    if (m > 0.0 && m < lightest) lightest = m;
  }
  // If the lightest cell weighs 0.5, empty cells get 0.0000005, too little to pull a fit
  // noticeably. When no cell has weight, all get 1 and count equally.
  const double floor = std::isfinite(lightest) ? lightest * kEmptyCellShare : 1.0;
  for (double& m : measure) {
    // Written as a negated comparison so that NaN is replaced as well as zero and negative
    // weights.
    if (!(m > 0.0)) m = floor;
  }
  return measure;
}

Result<std::vector<DenseValues>> collect_main_values(std::span<const FeatureFamily> families,
                                                     const TableBank& bank) {
  std::vector<DenseValues> out;
  VOSTREL_CHECK(try_reserve(out, families.size(), "main values"));
  for (const FeatureFamily& family : families) {
    if (family.main >= bank.tables.size()) return fail(repair_error("main"));
    out.push_back(VOSTREL_TRY(bank.tables[family.main].values.try_dense_values()));
  }
  return out;
}

// Each main table is measured from the same marginals and rows; the first failure discards the
// whole list.
Result<std::vector<std::vector<double>>> collect_main_measures(std::span<const FeatureFamily> families,
                                                               const TableBank& bank,
                                                               std::span<const std::vector<double>> marginals,
                                                               const MeasureRows& rows, double total_weight) {
  std::vector<std::vector<double>> out;
  VOSTREL_CHECK(try_reserve(out, families.size(), "main measures"));
  for (const FeatureFamily& family : families) {
    if (family.main >= bank.tables.size()) return fail(repair_error("main"));
    out.push_back(
        VOSTREL_TRY(aggregate_measure_rows(bank.tables[family.main], bank, marginals, rows, total_weight)));
  }
  return out;
}

}  // namespace vostrel
