// Projection on one axis: every line of a family table along the constrained
// axis refitted onto minimum steps by shifted_pava.
#include "monotone/monotone.hpp"
#include "monotone/monotone_internal.hpp"
#include "util/alloc.hpp"

namespace vostrel {

using monotone_detail::mul_u64;
using monotone_detail::place_of;
using monotone_detail::repair_error;

// Refits each line of the table along the constrained axis and returns a full copy of the values.
// The merged cells are first reduced to the bands they fall in, with one floor between
// neighbouring bands, and this list serves all lines. Each line is then gathered from values and
// measure, passed to shifted_pava and written back through the indices remembered in at. Reads
// come from the input and writes go to the copy, and lines do not overlap, so their order has no
// effect on the result.
Result<std::vector<double>> project_on_axis(const EffectTable& table, std::span<const double> values,
                                            std::span<const double> measure, std::uint32_t raw, bool increasing,
                                            std::span<const std::optional<double>> floors,
                                            std::span<const BorderGrid> merged_grids) {
  const auto place = place_of(table.u, raw);
  if (!place) return fail(repair_error("projected table without its feature"));
  const std::size_t m = *place;
  const std::vector<std::uint64_t> extents = widen_u32_to_u64(table.values.shape);
  if (m >= extents.size()) return fail(repair_error("projection axis"));
  if (m >= table.axes.size()) return fail(repair_error("projection axis id"));
  if (raw >= merged_grids.size()) return fail(repair_error("raw feature outside the merged grids"));
  std::uint64_t stride = 1;
  for (std::size_t k = m + 1; k < extents.size(); ++k) {
    const auto next = mul_u64(stride, extents[k]);
    if (!next) return fail(repair_error("line value"));
    stride = *next;
  }
  const std::vector<std::uint64_t> map = VOSTREL_TRY(axis_cell_map(table.axes[m], merged_grids[raw].n_bins));

  // Bands in merged order, runs listed once; the floor in front of a band is
  // the floor of the step that enters it.
  std::vector<std::uint64_t> bands;
  std::vector<std::optional<double>> band_floors;
  // Starts at cell 1 because the missing cell takes part in no step.
  for (std::size_t c = 1; c < map.size(); ++c) {
    if (bands.empty()) {
      bands.push_back(map[c]);
      continue;
    }
    // A step inside a band cannot change the stored value, so its floor is dropped.
    if (map[c] == bands.back()) continue;
    bands.push_back(map[c]);
    // Going from cell c - 1 to c is step c - 2. Under map {0, 1, 1, 2}, entering band 2 at c = 3
    // uses floors[1]. The subtraction cannot wrap, since c = 1 only fills the empty list above.
    band_floors.push_back(c - 2 < floors.size() ? floors[c - 2] : std::nullopt);
  }

  std::vector<double> out;
  VOSTREL_CHECK(try_reserve(out, values.size(), "projected values"));
  // Cells outside the listed bands, such as a missing cell with a band of its own, keep their
  // input value.
  out.assign(values.begin(), values.end());
  const std::vector<std::uint64_t> starts = VOSTREL_TRY(line_starts(extents, m));
  std::vector<std::uint64_t> at;
  std::vector<double> line;
  std::vector<double> weight;
  for (const std::uint64_t s : starts) {
    at.clear();
    line.clear();
    weight.clear();
    VOSTREL_CHECK(try_reserve(at, bands.size(), "line"));
    VOSTREL_CHECK(try_reserve(line, bands.size(), "line"));
    VOSTREL_CHECK(try_reserve(weight, bands.size(), "line"));
    for (const std::uint64_t band : bands) {
      const auto offset = mul_u64(band, stride);
      std::uint64_t index = 0;
      if (!offset || __builtin_add_overflow(s, *offset, &index) || index >= values.size()) {
        return fail(repair_error("line value"));
      }
      if (index >= measure.size()) return fail(repair_error("line weight"));
      at.push_back(index);
      line.push_back(values[index]);
      weight.push_back(measure[index]);
    }
    // Bands and floors were appended together after the first band, so there is one floor fewer
    // than values, as shifted_pava requires.
    const std::vector<double> fit = VOSTREL_TRY(shifted_pava(line, weight, band_floors, increasing));
    for (std::size_t i = 0; i < at.size(); ++i) {
      if (at[i] >= out.size()) return fail(repair_error("line write"));
      // fit[i] belongs to the band gathered at position i, so the same index order puts it back in
      // its cell.
      out[at[i]] = fit[i];
    }
  }
  return out;
}

}  // namespace vostrel
