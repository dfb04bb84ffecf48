#pragma once
// Per-cell actual-versus-expected sums for every raw feature, over the
// merged-grid cells of each row (the array a tables model's cell_indices
// returns).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace vostrel::report {

// The per-row float64 inputs, one value per row each.
struct CellSumRows {
  std::span<const double> y;
  std::span<const double> pred;
  std::span<const double> weight;
  std::span<const double> exposure;
  std::optional<std::span<const double>> variance;
};

// One raw feature's sums, indexed by cell number.
struct CellSums {
  std::vector<double> actual;         // sum of weight * y
  std::vector<double> expected;       // sum of weight * pred
  std::vector<double> mass;           // sum of weight * exposure
  std::vector<std::uint64_t> rows;    // rows in the cell
  std::vector<double> variance;       // sum of weight * variance; 0.0 without variances
};

// `cells` is row-major n_rows x n_raw (n_raw = n_cells.size(), n_rows =
// rows.y.size()). One CellSums per raw feature, in the order of n_cells.
Result<std::vector<CellSums>> cell_sums(std::span<const std::uint32_t> cells, std::span<const std::uint32_t> n_cells,
                                        const CellSumRows& rows);

}  // namespace vostrel::report
