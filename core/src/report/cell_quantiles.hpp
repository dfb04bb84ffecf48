#pragma once
// Per-cell total weight, weighted mean and lower weighted quantiles of a
// per-row, per-feature value, for every raw feature.
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace vostrel::report {

// One raw feature's statistics, indexed by cell number.
struct CellQuantiles {
  std::vector<double> weight;     // 0.0 for a cell without accepted rows
  std::vector<double> mean;       // NaN for a cell without accepted rows
  std::vector<double> quantiles;  // cell c, level k at c * qs.size() + k
};

// `cells` and `values` are row-major n_rows x n_raw (n_raw = n_cells.size(),
// n_rows = weight.size()); every level of `qs` lies in [0, 1]. A row counts
// when its weight is finite and > 0 and its value finite.
Result<std::vector<CellQuantiles>> cell_quantiles(std::span<const std::uint32_t> cells,
                                                  std::span<const std::uint32_t> n_cells,
                                                  std::span<const double> values, std::span<const double> weight,
                                                  std::span<const double> qs);

}  // namespace vostrel::report
