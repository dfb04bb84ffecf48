/*
 * Translates between the bins of the model's axes and a coarser set of cells per raw feature, in
 * which just the borders used by some split survive. Grids are built either from a model or from
 * the border grids stored with a bank, and the remaining functions convert bins to cells, cells to
 * representative bins, or whole matrix columns to cells. A raw feature with one axis gets a plain
 * grid, whose borders and border indices run in parallel and ascend by index; one with several
 * axes gets a joint grid, whose cells stand for tuples of channel bins. Cell 0 corresponds to bin
 * 0 in both forms.
 */
#include "explain/merged_grid.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "cat/label_map.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

constexpr std::uint64_t kU16Max = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The border indices kept for one raw feature. A split's border index is
// bin_le - 1 <= 254, so one bit per index keeps them ordered without a sort.
struct BorderIndexSet {
  // Four 64-bit words cover indices 0 to 255; index 70 is bit 6 of word 1. Inserting does not
  // check the range, so callers must stay below 256. Repeated indices collapse into one bit.
  std::array<std::uint64_t, 4> bits{};
  void insert(std::size_t k) { bits[k / 64] |= std::uint64_t{1} << (k % 64); }
  template <class F>
  void for_each(F&& f) const {
    // Visits in ascending order, which is what leaves the merged borders in grid order.
    for (std::size_t k = 0; k < 256; ++k) {
      if ((bits[k / 64] >> (k % 64)) & 1u) f(k);
    }
  }
};

// The first raw id below the largest one that no axis comes from, if any;
// found without a list per raw id, which a stray large id would make huge.
std::optional<std::uint32_t> first_raw_gap(std::span<const AxisProvenance> provenance) {
  std::vector<std::uint32_t> raws;
  raws.reserve(provenance.size());
  for (const AxisProvenance& p : provenance) raws.push_back(p.raw);
  std::sort(raws.begin(), raws.end());
  raws.erase(std::unique(raws.begin(), raws.end()), raws.end());
  for (std::size_t i = 0; i < raws.size(); ++i) {
    if (raws[i] != i) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

Result<void> check_row_position(std::size_t axis, std::span<std::uint8_t> row, const char* message) {
  if (axis >= row.size()) return fail(internal_error(message));
  return {};
}

}  // namespace

std::uint64_t merged_cell_count(const MergedGrid& grid) {
  if (grid.joint) return grid.joint->n_cells;
  // One cell for bin 0, plus one more interval than there are borders: three borders give five
  // cells.
  return static_cast<std::uint64_t>(grid.borders.size()) + 2;
}

// Collects the border indices the splits use, then builds one grid per raw feature, so that by_raw
// can be indexed by raw id. Checks on the provenance come first because the later tables are sized
// and indexed from it.
Result<MergedGrids> merge_model_grids(const Model& model) {
  const std::span<const AxisProvenance> provenance = model.provenance;
  for (const AxisProvenance& p : provenance) {
    if (p.kind.tag == AxisKind::Tag::Missing) {
      return fail(CoreError::invalid_config("explain does not support a standalone Missing axis kind"));
    }
  }
  // Has to run before the tables below are sized by the largest raw id, or one stray id could
  // demand a huge allocation.
  if (const auto gap = first_raw_gap(provenance)) {
    return fail(CoreError::invalid_config(str_cat("raw feature ", *gap, " has no axis")));
  }
  // Without gaps the raw ids are 0 .. R-1 with R at most the axis count.
  std::size_t n_raw = 0;
  for (const AxisProvenance& p : provenance) n_raw = std::max<std::size_t>(n_raw, std::size_t{p.raw} + 1);
  std::vector<std::vector<std::size_t>> axes_by_raw(n_raw);
  for (std::size_t a = 0; a < provenance.size(); ++a) axes_by_raw[provenance[a].raw].push_back(a);

  std::vector<BorderIndexSet> kept(n_raw);
  for (const WeightedTree& wt : model.trees) {
    for (const Split& s : wt.tree.splits) {
      if (s.axis >= provenance.size()) {
        return fail(internal_error(str_cat("split axis ", s.axis, " absent from provenance")));
      }
      // Such a split has no border, and bin 0 has a cell of its own anyway. Going on would also
      // make the subtraction below wrap around.
      if (s.bin_le == 0) continue;
      if (s.axis >= model.grids.size()) {
        return fail(internal_error(str_cat("split axis ", s.axis, " absent from grids")));
      }
      const std::size_t k = std::size_t{s.bin_le} - 1;
      if (k >= model.grids[s.axis].borders.size()) {
        return fail(internal_error(str_cat("split bin_le ", s.bin_le, " escapes grid borders")));
      }
      const std::uint32_t raw = provenance[s.axis].raw;
      if (raw >= kept.size()) return fail(internal_error("raw feature escaped border-index table"));
      // Filed by raw feature, not by axis. For a feature with several axes this mixes indices of
      // different grids, which does no harm because the joint branch below does not read them.
      kept[raw].insert(k);
    }
  }

  MergedGrids out;
  out.n_model_axes = provenance.size();
  out.by_raw.reserve(n_raw);
  for (std::size_t r = 0; r < n_raw; ++r) {
    MergedGrid g;
    const std::vector<std::size_t>& axes = axes_by_raw[r];
    if (axes.size() == 1) {
      const std::size_t a = axes[0];
      if (a >= model.grids.size()) return fail(internal_error("merged-grid axis absent from model grids"));
      const BorderGrid& grid = model.grids[a];
      if (grid.n_bins == 0) return fail(CoreError::invalid_input(str_cat("model grid ", a, " has n_bins=0")));
      // The callback cannot stop the iteration or return an error itself, so it raises this flag
      // for the check after the loop.
      bool escaped = false;
      kept[r].for_each([&](std::size_t k) {
        if (k >= grid.borders.size()) {
          escaped = true;
          return;
        }
        g.borders.push_back(grid.borders[k]);
        g.border_indices.push_back(k);
      });
      if (escaped) return fail(internal_error("merged border index escaped grid borders"));
      g.model_axis = a;
      g.model_n_bins = grid.n_bins;
    } else {
      if (r > kU32Max) return fail(internal_error("raw feature index exceeded u32"));
      const std::uint32_t raw = static_cast<std::uint32_t>(r);
      std::vector<JointChannel> channels;
      for (const auto& [axis, encoding] : ts_axes_of_raw(provenance, raw)) channels.push_back({axis, encoding});
      g.joint = VOSTREL_TRY(build_joint_categorical_axis(FeatureId{raw}, std::move(channels), model.grids,
                                                         model.schema.cat_encoders.encoders));
    }
    out.by_raw.push_back(std::move(g));
  }
  return out;
}

// Rebuilds grids whose bins are already merged cells. Border indices run 0, 1, 2 and so on, so
// converting a bin to a cell gives the same number back: bin 4 counts indices 0 to 2 and lands in
// cell 4. The model axis is simply the position in the list, and a former joint axis returns as a
// plain one.
Result<MergedGrids> merged_grids_from_bank(std::span<const BorderGrid> stored) {
  MergedGrids out;
  out.n_model_axes = stored.size();
  VOSTREL_CHECK(try_reserve(out.by_raw, stored.size(), "merged grid"));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const BorderGrid& s = stored[i];
    MergedGrid g;
    g.model_axis = i;
    g.model_n_bins = s.n_bins;
    std::size_t n = s.borders.size();
    if (n >= 1) {
      g.borders = s.borders;
    } else if (s.n_bins >= 3) {
      n = std::size_t{s.n_bins} - 2;
      VOSTREL_CHECK(try_reserve(g.borders, n, "merged grid"));
      for (std::size_t k = 0; k < n; ++k) g.borders.push_back(static_cast<float>(k));
    }
    VOSTREL_CHECK(try_reserve(g.border_indices, n, "merged grid"));
    for (std::size_t k = 0; k < n; ++k) g.border_indices.push_back(k);
    out.by_raw.push_back(std::move(g));
  }
  return out;
}

// Produces the form that merged_grids_from_bank reads. A joint grid has no borders to store, so
// its cell count travels in n_bins alone, which is 16 bits wide; a larger count is an error rather
// than a truncation.
Result<std::vector<BorderGrid>> merged_grid_border_grids(const MergedGrids& grids) {
  std::vector<BorderGrid> out;
  VOSTREL_CHECK(try_reserve(out, grids.by_raw.size(), "merged grid"));
  for (const MergedGrid& g : grids.by_raw) {
    const std::uint64_t n_bins = merged_cell_count(g);
    if (n_bins > kU16Max) return fail(internal_error("merged grid n_bins exceeded u16"));
    out.push_back(BorderGrid{g.borders, static_cast<std::uint16_t>(n_bins), 0});
  }
  return out;
}

Result<AxisId> merged_axis_id(const MergedGrids& grids, std::uint32_t raw) {
  if (raw >= grids.by_raw.size()) return fail(internal_error(str_cat("merged grid missing raw feature ", raw)));
  const MergedGrid& g = grids.by_raw[raw];
  const std::uint64_t cells = merged_cell_count(g);
  if (cells > kU32Max) return fail(internal_error("merged cell count exceeded u32"));
  AxisId axis;
  axis.raw = raw;
  axis.borders = g.borders;
  axis.cells = static_cast<std::uint32_t>(cells);
  // A joint axis has empty borders, so its channel encodings are added to the identity beside the
  // cell count.
  if (g.joint) {
    std::vector<std::uint8_t> channels;
    channels.reserve(g.joint->channels.size());
    for (const JointChannel& c : g.joint->channels) channels.push_back(c.encoding.value);
    axis.joint_channels = std::move(channels);
  }
  return axis;
}

// The cell is one plus the number of kept borders below the bin. With kept indices 1 and 4, bins 1
// and 2 fall in cell 1, bins 3 to 5 in cell 2, and bin 6 and above in cell 3. Joint grids are
// refused because one bin does not determine their cell.
Result<std::uint32_t> model_bin_to_cell(const MergedGrid& grid, std::uint8_t bin) {
  if (grid.joint) {
    return fail(internal_error(
        "model_bin_to_cell called on a P1 multi-channel joint axis; use cell_for_row_bins or cell_for_every_row "
        "instead"));
  }
  if (bin >= grid.model_n_bins) {
    return fail(CoreError::invalid_input(
        str_cat("model bin ", bin, " outside grid n_bins ", grid.model_n_bins, " for axis ", grid.model_axis)));
  }
  if (bin == 0) return 0u;
  // Kept indices k <= bin - 2, compared as signed numbers so that bin 1 counts none.
  const long long limit = static_cast<long long>(bin) - 2;
  std::uint64_t below = 0;
  for (const std::size_t k : grid.border_indices) {
    if (static_cast<long long>(k) <= limit) ++below;
  }
  const std::uint64_t cell = 1 + below;
  if (cell > kU32Max) return fail(internal_error("merged cell id exceeded u32"));
  return static_cast<std::uint32_t>(cell);
}

// Inverse of model_bin_to_cell up to the choice of bin: it returns the lowest bin of the cell.
// With kept indices 1 and 4, cell 2 gives 1 + 2 = 3 and cell 3 gives 4 + 2 = 6.
Result<std::uint8_t> rep_model_bin(const MergedGrid& grid, std::uint32_t cell) {
  if (grid.joint) {
    return fail(internal_error(
        "rep_model_bin called on a P1 multi-channel joint axis; use rep_model_bin_for_axis or write_rep_bins "
        "instead"));
  }
  // Cells 0 and 1 start at bins 0 and 1 whichever borders were kept, so they need no lookup.
  if (cell <= 1) return static_cast<std::uint8_t>(cell);
  const std::size_t pos = std::size_t{cell} - 2;
  if (pos >= grid.border_indices.size()) return fail(internal_error("merged cell escaped border index"));
  const std::size_t bin = grid.border_indices[pos] + 2;
  // Index 253 gives bin 255, the last that fits; index 254 would give 256 and wrap to 0 in the
  // cast.
  if (bin > 255) return fail(internal_error("representative model bin exceeded u8"));
  return static_cast<std::uint8_t>(bin);
}

// Works for both grid forms, so callers that hold a split's axis need not tell them apart. On a
// plain grid the axis must be the grid's own; on a joint one it selects the channel whose bin is
// read from the cell's tuple.
Result<std::uint8_t> rep_model_bin_for_axis(const MergedGrid& grid, std::uint32_t cell, std::size_t model_axis) {
  if (!grid.joint) {
    if (model_axis != grid.model_axis) {
      return fail(internal_error(
          str_cat("rep_model_bin_for_axis: model axis ", model_axis, " != this axis's ", grid.model_axis)));
    }
    return rep_model_bin(grid, cell);
  }
  // Cell 0 means bin 0 in each channel, so it is answered before the channel and tuple lookups.
  if (cell == 0) return std::uint8_t{0};
  const JointCategoricalAxis& joint = *grid.joint;
  const auto channel = std::find_if(joint.channels.begin(), joint.channels.end(),
                                    [&](const JointChannel& c) { return c.axis == model_axis; });
  if (channel == joint.channels.end()) {
    return fail(internal_error(str_cat("joint categorical axis: model axis ", model_axis, " is not a channel")));
  }
  if (cell >= joint.cell_to_tuple.size()) {
    return fail(internal_error("joint categorical axis: cell escaped cell_to_tuple"));
  }
  const std::vector<std::uint8_t>& tuple = joint.cell_to_tuple[cell];
  // Tuples are stored in channel order, so the channel's position is also its position in the
  // tuple.
  const std::size_t i = static_cast<std::size_t>(channel - joint.channels.begin());
  if (i >= tuple.size()) return fail(internal_error("joint categorical axis: channel position escaped tuple"));
  return tuple[i];
}

// row_bins is indexed by model axis, and just the columns of this raw feature are written, so
// calls for different features can fill one row together. If a later channel fails, the earlier
// ones have already been written.
Result<void> write_rep_bins(const MergedGrid& grid, std::uint32_t cell, std::span<std::uint8_t> row_bins) {
  if (!grid.joint) {
    const std::uint8_t bin = VOSTREL_TRY(rep_model_bin(grid, cell));
    VOSTREL_CHECK(check_row_position(grid.model_axis, row_bins, "write_rep_bins: axis escaped rep_bins"));
    row_bins[grid.model_axis] = bin;
    return {};
  }
  const JointCategoricalAxis& joint = *grid.joint;
  constexpr const char* kEscaped = "joint categorical axis: channel model axis escaped rep_bins";
  if (cell == 0) {
    for (const JointChannel& c : joint.channels) {
      if (c.axis >= row_bins.size()) return fail(internal_error(kEscaped));
      row_bins[c.axis] = 0;
    }
    return {};
  }
  if (cell >= joint.cell_to_tuple.size()) {
    return fail(internal_error("joint categorical axis: cell escaped cell_to_tuple"));
  }
  const std::vector<std::uint8_t>& tuple = joint.cell_to_tuple[cell];
  const std::size_t n = std::min(tuple.size(), joint.channels.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t axis = joint.channels[i].axis;
    if (axis >= row_bins.size()) return fail(internal_error(kEscaped));
    row_bins[axis] = tuple[i];
  }
  return {};
}

// Returns one cell per row, in row order. A plain grid reads one column, while a joint grid
// combines the columns of all its channels.
Result<std::vector<std::uint32_t>> cell_for_every_row(const MergedGrid& grid, const BinnedMatrix& matrix) {
  std::vector<std::uint32_t> cells;
  if (!grid.joint) {
    // The border scan is done once per bin here, leaving a single table lookup per row below.
    std::vector<std::uint32_t> bin_to_cell;
    for (std::size_t b = 0; b < grid.model_n_bins; ++b) {
      if (b > 255) return fail(internal_error("model_n_bins exceeded u8 building bin-to-cell map"));
      bin_to_cell.push_back(VOSTREL_TRY(model_bin_to_cell(grid, static_cast<std::uint8_t>(b))));
    }
    if (grid.model_axis >= matrix.columns.size()) {
      return fail(CoreError::shape_mismatch(
          str_cat("serve matrix missing column ", grid.model_axis, " for merged axis")));
    }
    const std::vector<std::uint8_t>& column = matrix.columns[grid.model_axis];
    VOSTREL_CHECK(try_reserve(cells, column.size(), "merged cell"));
    for (const std::uint8_t bin : column) {
      // The table has one entry per model bin, so this rejects a row whose bin lies outside the
      // grid.
      if (bin >= bin_to_cell.size()) return fail(internal_error("row escaped bin-to-cell map"));
      cells.push_back(bin_to_cell[bin]);
    }
    return cells;
  }
  const JointCategoricalAxis& joint = *grid.joint;
  // Borrowed pointers into the matrix, kept in channel order because the tuple built from them
  // must follow that order.
  std::vector<const std::vector<std::uint8_t>*> columns;
  for (const JointChannel& c : joint.channels) {
    if (c.axis >= matrix.columns.size()) {
      return fail(CoreError::shape_mismatch(str_cat("serve matrix missing column ", c.axis, " for joint axis")));
    }
    columns.push_back(&matrix.columns[c.axis]);
  }
  VOSTREL_CHECK(try_reserve(cells, matrix.n_rows, "merged cell"));
  // One buffer serves all rows; each pass overwrites every position before the lookup.
  std::vector<std::uint8_t> tuple(columns.size(), 0);
  for (std::size_t r = 0; r < matrix.n_rows; ++r) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (r >= columns[i]->size()) return fail(internal_error("joint axis row escaped column"));
      tuple[i] = (*columns[i])[r];
    }
    cells.push_back(VOSTREL_TRY(joint_cell_of(joint, tuple)));
  }
  return cells;
}

}  // namespace vostrel
