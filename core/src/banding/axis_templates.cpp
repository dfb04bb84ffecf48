/*
 * Relabels a band table's axes from templates and computes the variance of its values over the
 * band grid. Axes, band masses and values line up by axis position k, while per-feature inputs are
 * looked up through raw_ids[k]. The variance loop has to come before the tensor step, because that
 * step moves the values out of the table.
 */
#include "banding/axis_templates.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "banding/odometer.hpp"
#include "banding/records.hpp"
#include "util/alloc.hpp"

namespace vostrel::banding {

namespace {

// An empty map passes as the identity, so the caller also compares the band count with the cell
// count.
bool is_identity(std::span<const std::uint32_t> map) {
  for (std::size_t i = 0; i < map.size(); ++i)
    if (map[i] != i) return false;
  return true;
}

}  // namespace

Result<EffectTable> axis_templates(BandTable table, std::span<const AxisId> templates,
                                   std::span<const std::uint64_t> cell_counts,
                                   std::span<const std::vector<double>> measures, std::vector<double> support) {
  const std::size_t n_axes = std::min({table.raw_ids.size(), table.band_maps.size(), table.band_counts.size()});
  std::vector<AxisId> axes;
  VOSTREL_CHECK(try_reserve(axes, n_axes, "axis templates"));
  for (std::size_t k = 0; k < n_axes; ++k) {
    const std::uint64_t r = table.raw_ids[k];
    if (k >= templates.size()) return fail(internal_error(str_cat("banding: no axis template for raw ", r)));
    const std::uint64_t n_cells = VOSTREL_TRY(banding_index(cell_counts, r, kCellCountName)).get();
    const std::uint64_t n = table.band_counts[k];
    // Guards the narrowing cast to the u32 cells field below, which would otherwise drop the high
    // bits.
    if (n > std::numeric_limits<std::uint32_t>::max()) return fail(internal_error("banding: band count exceeds u32"));
    AxisId axis = templates[k];
    axis.cells = static_cast<std::uint32_t>(n);
    const std::vector<std::uint32_t>& map = table.band_maps[k];
    // Equal counts do not prove an identity: the map {1, 0} over two cells has two bands but swaps
    // them, so it must stay.
    if (n == n_cells && is_identity(map)) {
      axis.band_of.reset();
    } else {
      axis.band_of = map;
    }
    axes.push_back(std::move(axis));
  }

  std::vector<std::vector<double>> masses;
  VOSTREL_CHECK(try_reserve(masses, n_axes, "band mass"));
  for (std::size_t k = 0; k < n_axes; ++k) {
    const std::vector<double>& measure = VOSTREL_TRY(banding_index(measures, table.raw_ids[k], "measure")).get();
    masses.push_back(VOSTREL_TRY(band_mass(measure, table.band_maps[k], table.band_counts[k])));
  }

  // Row-major from 0.0, before the tensors: a values list of the wrong length
  // fails at the tensor step.
  const std::span<const std::uint64_t> counts(table.band_counts.data(), n_axes);
  double variance = 0.0;
  // A zero count means a grid without cells, so the variance stays 0.0 and the odometer never
  // starts.
  if (std::find(counts.begin(), counts.end(), std::uint64_t{0}) == counts.end()) {
    std::vector<std::uint64_t> band(n_axes, 0);
    std::size_t flat = 0;
    // Stops at the shorter of the value list and the grid. A cell with masses 0.2 and 0.5 and
    // value 3 adds 0.1 * 9 = 0.9.
    while (flat < table.values.size()) {
      double product = 1.0;
      for (std::size_t k = 0; k < n_axes; ++k) {
        if (band[k] >= masses[k].size()) return fail(banding_index_error("band mass"));
        product *= masses[k][static_cast<std::size_t>(band[k])];
      }
      const double v = table.values[flat];
      variance += product * (v * v);
      ++flat;
      if (!next_combination(band, counts)) break;
    }
  }

  const std::vector<std::uint64_t>& extents = table.band_counts;
  EffectTable out;
  out.values = VOSTREL_TRY(Tensor::from_values(extents, std::move(table.values)));
  out.support = VOSTREL_TRY(Tensor::from_values(extents, std::move(support)));
  out.u = std::move(table.u);
  out.axes = std::move(axes);
  out.variance = variance;
  return out;
}

}  // namespace vostrel::banding
