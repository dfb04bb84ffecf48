#pragma once
// Merged grids: per raw feature, the model borders at which some split cuts (or,
// for a feature of several channels, one joint categorical axis). Every table,
// support tensor and weight vector of a bank is laid out on their merged cells,
// cell 0 being the missing cell. Also the translations between model bins and
// merged cells.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cat/joint_axis.hpp"
#include "data/grid/binned_matrix.hpp"
#include "data/grid/border_grid.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"

namespace vostrel {

struct MergedGrid {
  std::vector<float> borders;               // kept model borders, ascending; empty for a joint axis
  std::vector<std::size_t> border_indices;  // position of each kept border in the model grid
  std::optional<JointCategoricalAxis> joint;  // present exactly for a raw feature of several axes
  std::size_t model_axis = 0;               // the single model axis (0 for a joint axis)
  std::uint16_t model_n_bins = 0;           // that axis's n_bins (0 for a joint axis)

  friend bool operator==(const MergedGrid&, const MergedGrid&) = default;
};

struct MergedGrids {
  std::vector<MergedGrid> by_raw;  // index = raw feature id
  std::size_t n_model_axes = 0;    // the length of a row of model bins

  friend bool operator==(const MergedGrids&, const MergedGrids&) = default;
};

// Kept borders + 2 for a single-channel grid; the joint cell count for a joint axis.
std::uint64_t merged_cell_count(const MergedGrid& grid);

Result<MergedGrids> merge_model_grids(const Model& model);
// Merged grids of a bank alone, from its stored grids: every stored border stays,
// and a stored joint axis (no borders, n_bins >= 3) gets ordinal borders so that
// model bin c is merged cell c.
Result<MergedGrids> merged_grids_from_bank(std::span<const BorderGrid> stored);
// The bank form: one grid per raw feature whose bins are the merged cells.
Result<std::vector<BorderGrid>> merged_grid_border_grids(const MergedGrids& grids);
Result<AxisId> merged_axis_id(const MergedGrids& grids, std::uint32_t raw);

// Single-channel grids only.
Result<std::uint32_t> model_bin_to_cell(const MergedGrid& grid, std::uint8_t bin);
// The lowest model bin of a merged cell; single-channel grids only.
Result<std::uint8_t> rep_model_bin(const MergedGrid& grid, std::uint32_t cell);
Result<std::uint8_t> rep_model_bin_for_axis(const MergedGrid& grid, std::uint32_t cell, std::size_t model_axis);
// Writes the representative bins of `cell` on this raw feature's model axes and
// leaves the other entries; entries written before a failure stay written.
Result<void> write_rep_bins(const MergedGrid& grid, std::uint32_t cell, std::span<std::uint8_t> row_bins);
// The merged cell of every row of a serve matrix, in row order.
Result<std::vector<std::uint32_t>> cell_for_every_row(const MergedGrid& grid, const BinnedMatrix& matrix);

}  // namespace vostrel
