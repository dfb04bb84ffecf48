/*
 * Compares axis identities and reads single effect values: merged cells, looked up by raw feature,
 * become a tensor coordinate and then one flat index.
 */
#include "explain/bank.hpp"

#include <algorithm>
#include <limits>

#include "util/small_vector.hpp"

namespace vostrel {

bool same_axis(const AxisId& a, const AxisId& b) {
  if (a.raw != b.raw || a.cells != b.cells || a.borders.size() != b.borders.size()) return false;
  for (std::size_t i = 0; i < a.borders.size(); ++i) {
    if (!(a.borders[i] == b.borders[i])) return false;
  }
  return a.joint_channels == b.joint_channels && a.band_of == b.band_of;
}

Result<double> EffectTable::value_at_cells(std::span<const std::uint32_t> x_cells) const {
  SmallVector<std::uint32_t, 8> coord;
  for (const AxisId& axis : axes) {
    if (axis.raw >= x_cells.size()) {
      return fail(CoreError::shape_mismatch(str_cat("x_cells missing raw feature ", axis.raw, " for table eval")));
    }
    std::uint32_t c = x_cells[axis.raw];
    // A banded axis is stored per band, so the cell is translated first: with bands {0, 0, 1},
    // cell 2 reads band 1.
    if (axis.band_of) {
      if (c >= axis.band_of->size()) return fail(internal_error("effect-table merged cell outside its band map"));
      c = (*axis.band_of)[c];
    }
    coord.push_back(c);
  }
  const auto out_of_range = [] { return fail(internal_error("effect-table coordinate out of range")); };
  if (coord.size() != values.shape.size()) return out_of_range();
  std::uint64_t flat = 0;
  for (std::size_t i = 0; i < coord.size(); ++i) {
    const std::uint64_t extent = values.shape[i];
    if (coord[i] >= extent) return out_of_range();
    // Tests the row-major step below without wrapping; the extent is non-zero here because the
    // coordinate is below it. Shape {3, 4} at {2, 1} gives 2 * 4 + 1 = 9.
    if (flat > (std::numeric_limits<std::uint64_t>::max() - coord[i]) / extent) return out_of_range();
    flat = flat * extent + coord[i];
  }
  const auto value = values.get_flat(flat);
  if (!value) return out_of_range();
  return *value;
}

}  // namespace vostrel
