#pragma once
// The block mass pass: once the calibration has fixed every table's ladder
// states, each table becomes its banded values. Band maps come from the master
// cuts of all selection rows; every block takes the weighted mean of the
// table's value over the training rows in it, pulled toward the block's prior
// mean with a fixed prior strength. Also the table's value at every row of a
// row set, which the setup phase of a run uses too.
#include <cstdint>
#include <span>
#include <vector>

#include "banding/band_tables.hpp"
#include "banding/records.hpp"
#include "error/error.hpp"

namespace vostrel::banding {

// Read by every worker; per-table lists in table order, per-raw lists by raw id.
struct BlockMeanInputs {
  std::span<const BandSource> sources;
  std::span<const std::vector<std::uint8_t>> states;       // one ladder state per axis
  std::span<const std::vector<std::uint32_t>> master_cuts;  // of all selection rows, priority order
  std::span<const std::vector<std::uint32_t>> axis_orders;
  std::span<const std::vector<double>> measures;
  // All training rows: one merged-cell column per raw feature and one weight (h) per row.
  std::span<const std::vector<std::uint32_t>> row_cells;
  std::span<const double> row_weights;
  double prior_strength = 0.0;  // kappa
};

// One BandTable per table, in table order, the tables in parallel on the
// current pool; the first error met is returned.
Result<std::vector<BandTable>> block_mass_pass(const BlockMeanInputs& in, std::uint64_t n_tables);

// The table's value at every one of the first n_rows rows of the columns,
// narrowed to float32.
Result<std::vector<float>> table_row_values(const BandSource& source,
                                            std::span<const std::vector<std::uint32_t>> row_cells,
                                            std::uint64_t n_rows);
inline Result<std::vector<float>> table_row_values(const BandSource& source, const BandRows& rows) {
  return table_row_values(source, rows.cells, rows.n_rows());
}

}  // namespace vostrel::banding
