#pragma once
// Band maps and block labels: prioritised cuts along an axis order become one
// band label per merged cell, and rows get the row-major label of their block
// (first axis most significant).
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "banding/records.hpp"
#include "error/error.hpp"

namespace vostrel::banding {

struct AxisBandMap {
  std::vector<std::uint32_t> map;  // band label per merged cell
  std::uint64_t count = 1;         // band count
};

// The first min(cuts, ladder_count) cuts (UINT64_MAX: all) cut the positions of
// the axis order into runs; position 0 is always band 0 on its own.
Result<AxisBandMap> axis_band_map(std::span<const std::uint32_t> cuts, std::uint64_t ladder_count,
                                  std::span<const std::uint32_t> axis_order);

// A table's band layout, borrowed.
struct BandLayout {
  std::span<const std::uint64_t> raw_ids;
  std::span<const std::vector<std::uint32_t>> band_maps;
  std::span<const std::uint64_t> band_counts;
};

// One block label per row, worked axis by axis over whole columns.
Result<std::vector<std::uint64_t>> band_labels(const BandLayout& layout,
                                               std::span<const std::vector<std::uint32_t>> row_cells,
                                               std::uint64_t n_rows);

// The block label of one row; the same value band_labels gives it.
Result<std::uint64_t> row_band_cells(const BandLayout& layout,
                                     std::span<const std::vector<std::uint32_t>> row_cells, std::uint64_t row);

inline constexpr std::pair<std::uint64_t, std::uint64_t> kEmptyBandRange = {UINT64_MAX, 0};

// Per axis: the half-open position range [lo, hi) of every band (an empty band
// keeps kEmptyBandRange) and the merged cells of every band in cell order.
struct BandRangesAndCells {
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> ranges;
  std::vector<std::vector<std::vector<std::uint64_t>>> cells;
};

Result<BandRangesAndCells> band_ranges_and_cells(const BandingContext& ctx, std::uint64_t table,
                                                 std::span<const std::vector<std::uint32_t>> band_maps);

}  // namespace vostrel::banding
