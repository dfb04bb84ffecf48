#pragma once
// The binned designs a fit trains on.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cat/records.hpp"
#include "config/binning_config.hpp"
#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"

namespace vostrel {

// Numeric features only; a feature's index is its position.
Result<BinnedMatrix> build_fit_columns(std::span<const std::span<const float>> columns,
                                       std::optional<std::span<const float>> weights, const BinningConfig& config,
                                       std::uint64_t seed);

// One numeric column read where it lies: row i's value at data[i * stride]
// (a column of a row-major matrix has the row length as stride).
struct StridedColumn {
  const float* data = nullptr;
  std::size_t stride = 1;
};

// build_fit_columns over n_rows rows of columns read in place, each value
// exactly once, so the codes agree with the grids even if the memory changes
// meanwhile; besides the design, the sort buffers (and copies, with weights)
// of at most 4 columns are in flight, whatever the pool's width.
Result<BinnedMatrix> build_fit_columns_in_place(std::span<const StridedColumn> columns, std::size_t n_rows,
                                                std::optional<std::span<const float>> weights,
                                                const BinningConfig& config, std::uint64_t seed);

// Numeric and categorical features with the optional early-stopping mask (one
// byte per row, non-zero = held out).
Result<FitDesign> build_fit_columns_with_holdout(std::span<const NumericColumn> numeric,
                                                 std::span<const CatColumn> categorical, std::span<const float> y,
                                                 std::optional<std::span<const float>> weights,
                                                 std::optional<std::span<const float>> exposure,
                                                 const BinningConfig& config, std::uint64_t seed,
                                                 std::optional<std::span<const std::uint8_t>> holdout);

// One grid and one code column per input column.
struct QuantizedColumn {
  BorderGrid grid;
  std::vector<std::uint8_t> codes;
};

// The per-column binning of the two builders: 4 columns at a time, one per
// task, each column's sort on the pool too; results in column order, first
// error kept.
Result<std::vector<QuantizedColumn>> quantize_columns(std::span<const std::span<const float>> columns,
                                                      std::optional<std::span<const float>> weights,
                                                      const BinningConfig& config, std::uint64_t seed);
Result<std::vector<QuantizedColumn>> quantize_numeric_raw_columns(std::span<const NumericColumn> columns,
                                                                  std::size_t n_rows,
                                                                  std::optional<std::span<const float>> weights,
                                                                  const BinningConfig& config, std::uint64_t seed);

}  // namespace vostrel
