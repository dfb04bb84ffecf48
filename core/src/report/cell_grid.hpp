#pragma once
// What the two cell reports share: the size of the row-major cell array and
// the error of a cell outside its feature's grid.
#include <cstdint>
#include <optional>

#include "error/error.hpp"

namespace vostrel::report {

// n_rows * n_raw, or nothing when the product overflows 64 bits.
inline std::optional<std::uint64_t> cell_entry_count(std::uint64_t n_rows, std::uint64_t n_raw) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(n_rows, n_raw, &out)) return std::nullopt;
  return out;
}

inline CoreError cell_out_of_range(std::uint32_t cell, std::size_t feature, std::uint32_t n_cells) {
  return CoreError::invalid_input(
      str_cat("cell ", cell, " of feature ", feature, " is outside its ", n_cells, "-cell grid"));
}

}  // namespace vostrel::report
