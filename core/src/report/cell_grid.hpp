#pragma once
// What the two cell reports share: the size of the row-major cell array, the
// ceilings on the result sizes the caller asks for, and the error of a cell
// outside its feature's grid.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "error/error.hpp"

namespace vostrel::report {

// n_rows * n_raw, or nothing when the product overflows 64 bits.
inline std::optional<std::uint64_t> cell_entry_count(std::uint64_t n_rows, std::uint64_t n_raw) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(n_rows, n_raw, &out)) return std::nullopt;
  return out;
}

// The largest cell report a caller may ask for: n_cells summed over the
// features, and for the quantile report that sum times the number of levels.
// A model's merged grids stay far below them; a larger request is refused
// before anything is allocated.
inline constexpr std::uint64_t kMaxReportCells = std::uint64_t{1} << 22;      // 4,194,304
inline constexpr std::uint64_t kMaxReportQuantiles = std::uint64_t{1} << 24;  // 16,777,216

// The cells of all features, or invalid input naming n_cells above the ceiling.
inline Result<std::uint64_t> checked_report_cells(std::span<const std::uint32_t> n_cells) {
  std::uint64_t total = 0;
  // Saturates instead of wrapping: a saturated total is refused below.
  for (const std::uint32_t n : n_cells)
    if (__builtin_add_overflow(total, n, &total)) total = std::numeric_limits<std::uint64_t>::max();
  if (total > kMaxReportCells)
    return fail(CoreError::invalid_input(
        str_cat("n_cells total ", total, " exceeds the largest cell count ", kMaxReportCells)));
  return total;
}

// Invalid input naming n_cells and qs when `cells` cells of `levels`
// quantiles each exceed the quantile ceiling.
inline Result<void> check_report_quantiles(std::uint64_t cells, std::uint64_t levels) {
  std::uint64_t quantiles = 0;
  if (__builtin_mul_overflow(cells, levels, &quantiles) || quantiles > kMaxReportQuantiles)
    return fail(CoreError::invalid_input(str_cat("n_cells total ", cells, " times ", levels,
                                                 " levels in qs exceeds the largest quantile count ",
                                                 kMaxReportQuantiles)));
  return {};
}

inline CoreError cell_out_of_range(std::uint32_t cell, std::size_t feature, std::uint32_t n_cells) {
  return CoreError::invalid_input(
      str_cat("cell ", cell, " of feature ", feature, " is outside its ", n_cells, "-cell grid"));
}

}  // namespace vostrel::report
