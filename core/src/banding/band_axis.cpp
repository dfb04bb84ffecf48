/*
 * Merges cells along one raw feature's axis throughout a bank, and separately reads per-cell
 * masses back from a bank's supports. band_axis validates the map, copies the bank and replaces
 * each table that has the feature by the result of band_table_axis, which rebuilds both tensors in
 * one walk over the old grid. Totals and error data that the merge does not recompute are cleared.
 * support_marginals changes nothing and goes through the raw features in index order, so entry r
 * of its result belongs to feature r.
 */
#include "banding/band_axis.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "banding/odometer.hpp"
#include "explain/merged_grid.hpp"
#include "explain/reweight.hpp"
#include "util/alloc.hpp"

namespace vostrel::banding {

namespace {

// Needs every entry of band_of to be below n_bands, as the entries index `first` unchecked;
// band_axis ensures this by passing the largest entry plus one.
Result<EffectTable> band_table_axis(const EffectTable& t, std::size_t k, std::span<const std::uint32_t> band_of,
                                    std::uint32_t n_bands) {
  const AxisId& axis = t.axes[k];
  if (axis.band_of) return fail(CoreError::invalid_input(str_cat("raw feature ", axis.raw, " is already banded")));
  if (band_of.size() != axis.cells)
    return fail(CoreError::shape_mismatch(
        str_cat("band map has ", band_of.size(), " cells, raw feature ", axis.raw, " has ", axis.cells)));
  const std::vector<std::uint64_t> old_shape = widen_u32_to_u64(t.values.shape);
  if (k >= old_shape.size() || t.support.shape != t.values.shape)
    return fail(CoreError::shape_mismatch("table tensors do not match its axes"));
  const DenseValues values = VOSTREL_TRY(t.values.try_dense_values());
  const DenseValues support = VOSTREL_TRY(t.support.try_dense_values());

  // The walk below reads both lists by flat index, so their lengths must match the grid before it
  // starts.
  if (values.size() != t.values.n_cells() || support.size() != values.size())
    return fail(CoreError::shape_mismatch("table tensors do not match its axes"));

  // First cell of every band (UINT32_MAX: an empty band).
  std::vector<std::uint32_t> first;
  VOSTREL_CHECK(try_resize(first, n_bands, "band map", std::numeric_limits<std::uint32_t>::max()));
  // Counting down lets the lowest cell write last and win: {0, 1, 0, 1} leaves first = {0, 1}.
  for (std::uint32_t c = static_cast<std::uint32_t>(band_of.size()); c-- > 0;) first[band_of[c]] = c;

  std::vector<std::uint64_t> shape = old_shape;
  shape[k] = n_bands;
  const std::uint64_t n_cells = VOSTREL_TRY(tensor_shape(shape)).cells;
  std::vector<double> new_values, new_support;
  VOSTREL_CHECK(try_resize(new_values, static_cast<std::size_t>(n_cells), "banded values", 0.0));
  VOSTREL_CHECK(try_resize(new_support, static_cast<std::size_t>(n_cells), "banded support", 0.0));
  // Uses the old extents, while the target index in the loop uses the new ones; mixing them would
  // address the wrong cells.
  const auto flat_of = [&](std::span<const std::uint64_t> coord) {
    std::uint64_t flat = 0;
    for (std::size_t a = 0; a < coord.size(); ++a) flat = flat * old_shape[a] + coord[a];
    return static_cast<std::size_t>(flat);
  };
  // Walk the old cells once: each adds its support to its band and, when it
  // is its band's first cell, gives the band its value.
  std::vector<std::uint64_t> coord(old_shape.size(), 0);
  std::vector<std::uint64_t> banded(old_shape.size(), 0);
  do {
    banded = coord;
    const std::uint32_t c = static_cast<std::uint32_t>(coord[k]);
    // Only coordinate k changes. With old shape {2, 4}, k = 1 and map {0, 0, 1, 1}, cell (1, 3) is
    // read at 1 * 4 + 3 = 7 and lands in (1, 1) of shape {2, 2}, at 1 * 2 + 1 = 3.
    banded[k] = band_of[c];
    std::uint64_t flat = 0;
    for (std::size_t a = 0; a < banded.size(); ++a) flat = flat * shape[a] + banded[a];
    const std::size_t from = flat_of(coord);
    new_support[static_cast<std::size_t>(flat)] += support[from];
    if (first[band_of[c]] == c) new_values[static_cast<std::size_t>(flat)] = values[from];
  } while (next_combination(coord, old_shape));

  EffectTable out = t;
  out.axes[k].cells = n_bands;
  out.axes[k].band_of = std::vector<std::uint32_t>(band_of.begin(), band_of.end());
  out.values = VOSTREL_TRY(Tensor::from_values(shape, std::move(new_values)));
  out.support = VOSTREL_TRY(Tensor::from_values(shape, std::move(new_support)));
  // The output began as a copy of t, so this would still be the unbanded table's data.
  out.se_band.reset();
  return out;
}

}  // namespace

Result<TableBank> band_axis(const TableBank& bank, std::uint32_t raw, std::span<const std::uint32_t> band_of) {
  if (band_of.empty()) return fail(CoreError::invalid_input("band map is empty"));
  const std::uint32_t top = *std::max_element(band_of.begin(), band_of.end());
  // With this entry, top + 1 would wrap to 0, and the value also marks an empty band in `first`.
  if (top == std::numeric_limits<std::uint32_t>::max())
    return fail(CoreError::invalid_input("band map entry exceeds the u32 band count"));
  TableBank out = bank;
  for (EffectTable& t : out.tables) {
    const auto it = std::find_if(t.axes.begin(), t.axes.end(), [&](const AxisId& a) { return a.raw == raw; });
    if (it == t.axes.end()) continue;
    t = VOSTREL_TRY(band_table_axis(t, static_cast<std::size_t>(it - t.axes.begin()), band_of, top + 1));
  }
  // Cleared even when no table has the feature, so callers cannot count on it surviving.
  out.joint_total_variance.reset();
  return out;
}

Result<std::optional<std::vector<std::vector<double>>>> support_marginals(const TableBank& bank) {
  const MergedGrids grids = VOSTREL_TRY(merged_grids_from_bank(bank.merged_grids));
  std::vector<std::vector<double>> out;
  for (std::uint32_t r = 0; r < bank.merged_grids.size(); ++r) {
    std::vector<double> mass(bank.merged_grids[r].n_bins, 0.0);
    const AxisId axis = VOSTREL_TRY(merged_axis_id(grids, r));
    const Result<std::optional<Tensor>> projected = project_support(bank.tables, std::span<const AxisId>(&axis, 1));
    if (!projected) return fail(projected.error());
    // Three outcomes are kept apart: an error is passed on, a projection fills the masses, and no
    // projection leaves zeros only if the feature is unused.
    if (projected->has_value()) {
      for (std::size_t c = 0; c < mass.size(); ++c) mass[c] = (*projected)->get_flat(c).value_or(0.0);
    } else {
      // Generic because dense tables and factored effects are different types that both list their
      // features in u. The projection is given only the dense tables, so factored effects have to
      // be asked separately.
      const auto uses = [&](const auto& effects) {
        return std::any_of(effects.begin(), effects.end(), [&](const auto& e) {
          return std::any_of(e.u.begin(), e.u.end(), [&](FeatureId id) { return id.value == r; });
        });
      };
      // One unreadable feature makes the whole result absent, since zeros in its place would pass
      // for a real mass.
      if (uses(bank.tables) || uses(bank.factored)) return std::optional<std::vector<std::vector<double>>>{};
    }
    out.push_back(std::move(mass));
  }
  return std::optional<std::vector<std::vector<double>>>(std::move(out));
}

}  // namespace vostrel::banding
