#pragma once
// Additive cell corrections a model may carry on top of its trees.
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace vostrel {

struct CorrectionTable {
  std::vector<std::uint32_t> axes;                      // strictly ascending, 1 to 8
  std::vector<std::uint32_t> shape;                     // cells per axis
  std::vector<std::vector<std::uint32_t>> bin_to_cell;  // per axis, indexed by model bin
  std::vector<double> values;                           // row-major, first axis most significant
  friend bool operator==(const CorrectionTable&, const CorrectionTable&) = default;
};

struct CorrectionBank {
  std::vector<CorrectionTable> tables;
  friend bool operator==(const CorrectionBank&, const CorrectionBank&) = default;
};

inline constexpr std::size_t kMaxCorrectionOrder = 8;

// The row's total correction, table by table from 0.0. A flat cell index that
// overflows 64 bits throws (an unexpected failure, never a wrapped index).
Result<double> correction_for_row(const CorrectionBank& bank, std::span<const std::uint8_t> row_bins);

// The correction-table rules of the model check; grid_n_bins holds the bin
// count of every model axis.
Result<void> validate_corrections(const CorrectionBank& bank, std::span<const std::uint16_t> grid_n_bins);

}  // namespace vostrel
