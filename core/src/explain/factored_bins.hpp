#pragma once
// A compiled factored effect read straight from a matrix's bin codes: per
// axis, the merged cell of every model bin and, per cell, the byte lanes of
// every group of eight boxes already spread and shifted to the axis's bit, so
// a row's corner indices of eight boxes are one OR per axis. Rows are summed
// box by box in box order, as compiled_value_at_cells sums them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "explain/bank_scoring.hpp"
#include "explain/compiled_factored.hpp"

namespace vostrel {

struct FactoredBins {
  struct Axis {
    std::size_t column = 0;                  // matrix axis of the raw feature's direct map
    std::vector<std::uint32_t> first_lane;   // per model bin: cell * groups
    std::vector<std::uint64_t> lanes;        // per cell, per group of eight boxes
  };
  std::vector<Axis> axes;
  std::uint64_t groups = 0;  // ceil(boxes / 8)
  const CompiledFactored* compiled = nullptr;
};

// None when some axis's raw feature is read on a joint axis, lies beyond the
// maps or the matrix, a bin of its map lands beyond the masks, the effect has
// no boxes or an order above 8, or memory runs out (a cache only).
std::optional<FactoredBins> factored_bins(const CompiledFactored& compiled, std::span<const CellMap> maps,
                                          std::size_t n_columns);

// acc[i] += the effect's value at row lo + i of `columns`, for n rows whose
// bins lie inside their maps: equal, row by row, to compiled_value_at_cells.
void add_factored_bins(const FactoredBins& f, std::span<const std::vector<std::uint8_t>> columns, std::size_t lo,
                       std::size_t n, double* acc);

// For fewer rows than the eight that add_factored_bins reads side by side (a
// quote): add_factored_bins of each of up to four effects of one order in
// turn, their sums run side by side instead, so that a row's additions
// overlap. Every effect's sum, and the order the sums reach acc, are
// add_factored_bins's.
inline constexpr std::size_t kSideBySideEffects = 4;
void add_factored_bins_side_by_side(std::span<const FactoredBins* const> effects,
                                    std::span<const std::vector<std::uint8_t>> columns, std::size_t lo, std::size_t n,
                                    double* acc);

}  // namespace vostrel
