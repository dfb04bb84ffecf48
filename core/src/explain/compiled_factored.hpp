#pragma once
// The compiled form of a factored effect: one bit per (axis, cell, box) so
// that a row's corner index of a box is a few bit extractions instead of a
// walk through the boxes' masks. Built once per object for serving (inside its
// compiled bank), else once per scoring call that reads the bank without one.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "explain/bank.hpp"

namespace vostrel {

// spread[x] holds bit j of x in the lowest bit of byte j.
const std::array<std::uint64_t, 256>& byte_lanes();

struct CompiledFactored {
  std::vector<std::uint32_t> raw;    // raw feature per axis
  std::vector<std::uint64_t> cells;  // merged cells per axis (the first box's mask length)
  std::uint64_t words = 1;           // mask words per cell: ceil(boxes / 64), at least 1
  // Per axis, cells x words words; box b's low side at cell c is bit b % 64 of
  // word c * words + b / 64.
  std::vector<std::vector<std::uint64_t>> masks;
  std::vector<double> coefficients;  // box b's corner k at b * 2^order + k
  std::uint64_t n_boxes = 0;
};

// None for an effect of order > 63, boxes that disagree on their shapes, or
// sizes whose product overflows; fails only when memory runs out.
Result<std::optional<CompiledFactored>> compile_factored_effect(const FactoredEffect& effect);

// Per bank in order, per factored effect in order; run in parallel over banks.
Result<std::vector<std::vector<std::optional<CompiledFactored>>>> compile_factored_effects(
    std::span<const TableBank* const> banks);

// The value FactoredEffect::value_at_cells gives at the row, from the compiled
// form of that effect; rows it cannot read from the masks (a missing raw
// feature, a cell beyond the masks, no boxes) go to value_at_cells itself so
// the result and error are that function's.
Result<double> compiled_value_at_cells(const CompiledFactored& compiled, const FactoredEffect& effect,
                                       std::span<const std::uint32_t> x_cells);

// acc[i] += the effect's value at row i, for n rows whose merged cells sit at
// x_cells[i * stride ...]; equal, row by row, to compiled_value_at_cells.
// Several rows run side by side so that their sums overlap.
Result<void> add_compiled_values(const CompiledFactored& compiled, const FactoredEffect& effect,
                                 std::span<const std::uint32_t> x_cells, std::size_t stride, std::size_t n_rows,
                                 std::span<double> acc);

}  // namespace vostrel
