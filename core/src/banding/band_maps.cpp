/*
 * Turns prioritised cuts into band numbers and rows into block numbers. axis_band_map labels the
 * merged cells of one axis; such maps, gathered per axis in a BandLayout, drive band_labels over
 * whole columns and row_band_cells for a single row, and those two must keep the same arithmetic
 * for their labels to agree. band_ranges_and_cells goes the other way, from a table's maps back to
 * the positions and merged cells each band covers. The functions share no state, and an index out
 * of range comes back as an error result.
 */
#include "banding/band_maps.hpp"

#include <algorithm>

#include "util/alloc.hpp"

namespace vostrel::banding {

Result<AxisBandMap> axis_band_map(std::span<const std::uint32_t> cuts, std::uint64_t ladder_count,
                                  std::span<const std::uint32_t> axis_order) {
  // The cuts arrive in priority order, so the prefix has to be taken before the sort below;
  // sorting first would keep the lowest positions instead of the most important cuts.
  const std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(cuts.size(), ladder_count));
  std::vector<std::uint32_t> sorted;
  VOSTREL_CHECK(try_reserve(sorted, used, "band cuts"));
  sorted.assign(cuts.begin(), cuts.begin() + static_cast<std::ptrdiff_t>(used));
  std::sort(sorted.begin(), sorted.end());

  const std::size_t n_pos = axis_order.size();
  std::vector<std::uint32_t> by_position;
  VOSTREL_CHECK(try_resize(by_position, n_pos, "band map", std::uint32_t{0}));
  // Position 0 keeps the 0 written by the resize, so labels start at 1 from position 1. With six
  // positions and kept cuts 4 and 2, the positions get 0, 1, 2, 2, 3, 3 and the count becomes 4.
  std::uint32_t label = 1;
  std::size_t cursor = 0;
  for (std::size_t p = 1; p < n_pos; ++p) {
    while (cursor < sorted.size() && sorted[cursor] <= p) {
      // A cut starts a band at its own position; cuts at 0 or 1 start nothing.
      if (p >= 2 && sorted[cursor] == p) ++label;
      ++cursor;
    }
    by_position[p] = label;
  }

  AxisBandMap out;
  // The size test also guards back(), which is undefined on an empty vector; an axis without
  // positions still counts as one band.
  out.count = n_pos < 2 ? 1 : std::uint64_t{by_position.back()} + 1;
  VOSTREL_CHECK(try_resize(out.map, n_pos, "band map", std::uint32_t{0}));
  for (std::size_t j = 0; j < n_pos; ++j) {
    if (axis_order[j] >= n_pos) return fail(banding_index_error("label position"));
    // axis_order[j] is the position of merged cell j, so this step turns labels by position into
    // labels by cell.
    out.map[j] = by_position[axis_order[j]];
  }
  return out;
}

namespace {

std::size_t layout_axes(const BandLayout& layout) {
  return std::min({layout.raw_ids.size(), layout.band_maps.size(), layout.band_counts.size()});
}

}  // namespace

Result<std::vector<std::uint64_t>> band_labels(const BandLayout& layout,
                                               std::span<const std::vector<std::uint32_t>> row_cells,
                                               std::uint64_t n_rows) {
  const std::size_t k_axes = layout_axes(layout);
  VOSTREL_CHECK(checked_block_count(layout.band_counts.first(k_axes)));
  std::vector<std::uint64_t> labels;
  VOSTREL_CHECK(try_resize(labels, static_cast<std::size_t>(n_rows), "band labels", std::uint64_t{0}));
  for (std::size_t k = 0; k < k_axes; ++k) {
    const std::uint64_t raw = layout.raw_ids[k];
    // Checking the column length once here lets the row loop read column[j] without a test of its
    // own.
    if (raw >= row_cells.size() || row_cells[raw].size() < n_rows) return fail(banding_index_error("row cell"));
    const std::vector<std::uint32_t>& column = row_cells[raw];
    const std::vector<std::uint32_t>& map = layout.band_maps[k];
    const std::uint64_t n_k = layout.band_counts[k];
    for (std::size_t j = 0; j < labels.size(); ++j) {
      const std::uint32_t cell = column[j];
      if (cell >= map.size()) return fail(banding_index_error("band label"));
      // Mixed-radix step: the label so far moves up by this axis's band count. With counts 3 and 4
      // and bands 2 and 1, the label goes 0, then 2, then 2 * 4 + 1 = 9.
      labels[j] = labels[j] * n_k + map[cell];
    }
  }
  return labels;
}

Result<std::uint64_t> row_band_cells(const BandLayout& layout,
                                     std::span<const std::vector<std::uint32_t>> row_cells, std::uint64_t row) {
  const std::size_t k_axes = layout_axes(layout);
  VOSTREL_CHECK(checked_block_count(layout.band_counts.first(k_axes)));
  std::uint64_t label = 0;
  for (std::size_t k = 0; k < k_axes; ++k) {
    const std::uint64_t raw = layout.raw_ids[k];
    if (raw >= row_cells.size() || row >= row_cells[raw].size()) return fail(banding_index_error("row cell"));
    const std::uint32_t cell = row_cells[raw][row];
    const std::vector<std::uint32_t>& map = layout.band_maps[k];
    if (cell >= map.size()) return fail(banding_index_error("band map"));
    label = label * layout.band_counts[k] + map[cell];
  }
  return label;
}

Result<BandRangesAndCells> band_ranges_and_cells(const BandingContext& ctx, std::uint64_t table,
                                                 std::span<const std::vector<std::uint32_t>> band_maps) {
  const BandSource& source = VOSTREL_TRY(banding_index(ctx.sources, table, "table")).get();
  const std::size_t k_axes = std::min({band_maps.size(), source.raw_ids.size(), source.cells.size()});
  BandRangesAndCells out;
  VOSTREL_CHECK(try_resize(out.ranges, k_axes, "band ranges"));
  VOSTREL_CHECK(try_resize(out.cells, k_axes, "band cells"));
  for (std::size_t k = 0; k < k_axes; ++k) {
    const std::vector<std::uint32_t>& order =
        VOSTREL_TRY(banding_index(ctx.axis_orders, source.raw_ids[k], "axis order")).get();
    const std::vector<std::uint32_t>& map = band_maps[k];
    // No band count is passed in, so it is taken as one past the largest label in the map.
    const std::uint64_t n = map.empty() ? 0 : std::uint64_t{*std::max_element(map.begin(), map.end())} + 1;
    auto& ranges = out.ranges[k];
    auto& cells = out.cells[k];
    VOSTREL_CHECK(try_resize(ranges, static_cast<std::size_t>(n), "band ranges", kEmptyBandRange));
    VOSTREL_CHECK(try_resize(cells, static_cast<std::size_t>(n), "band cells"));
    const std::size_t n_ranged = std::min(order.size(), map.size());
    for (std::size_t j = 0; j < n_ranged; ++j) {
      const std::uint64_t q = order[j];
      const std::uint32_t b = map[j];
      if (b >= n) return fail(banding_index_error("band range"));
      // kEmptyBandRange starts at the largest low and the smallest high, so the first position
      // replaces both ends. With order 0, 3, 1, 2 and map 0, 2, 1, 1, band 1 holds positions 1 and
      // 2 and ends as [1, 3).
      ranges[b].first = std::min(ranges[b].first, q);
      ranges[b].second = std::max(ranges[b].second, q + 1);
    }
    const std::uint64_t n_listed = std::min<std::uint64_t>(source.cells[k], map.size());
    // Bands are counted first so that each cell list is reserved once at its final size; the
    // second pass then appends in ascending cell order.
    std::vector<std::size_t> sizes;
    VOSTREL_CHECK(try_resize(sizes, static_cast<std::size_t>(n), "band cells", std::size_t{0}));
    for (std::uint64_t i = 0; i < n_listed; ++i) {
      if (map[i] >= n) return fail(banding_index_error("band cells"));
      ++sizes[map[i]];
    }
    for (std::size_t b = 0; b < sizes.size(); ++b) VOSTREL_CHECK(try_reserve(cells[b], sizes[b], "band cells"));
    for (std::uint64_t i = 0; i < n_listed; ++i) cells[map[i]].push_back(i);
  }
  return out;
}

}  // namespace vostrel::banding
