#pragma once
// The readable description of one axis of an exported table: its name, the
// borders of its exported cells and, for a categorical axis, which training
// labels lie in each cell and where an unseen label goes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cat/joint_axis.hpp"
#include "cat/records.hpp"
#include "data/grid/binned_matrix.hpp"
#include "data/grid/border_grid.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"

namespace vostrel {

struct RatingLevel {
  std::string label;                 // display label
  std::uint32_t cell = 0;            // exported cell, after the band map
  std::vector<std::string> members;  // the training labels pooled into the level
  bool synthetic = false;            // the pooled rare level

  friend bool operator==(const RatingLevel&, const RatingLevel&) = default;
};

struct RatingAxis {
  std::uint32_t raw = 0;
  std::string name;
  std::vector<float> borders;  // cut points of the exported cells
  std::uint32_t cells = 0;     // band count when banded
  std::optional<std::vector<RatingLevel>> levels;  // categorical axes only
  std::optional<std::uint32_t> default_cell;       // categorical axes only: the cell of an unseen label

  friend bool operator==(const RatingAxis&, const RatingAxis&) = default;
};

// The index of the raw feature's first model axis.
Result<std::size_t> axis_of_raw_feature(std::span<const AxisProvenance> provenance, std::uint32_t raw);
// The schema's name of the raw feature's first model axis.
Result<std::string> feature_name_of_raw(std::span<const std::string> feature_names,
                                        std::span<const AxisProvenance> provenance, std::uint32_t raw);
// The cell's band, or the cell itself on an axis without a band map.
Result<std::uint32_t> merged_cell_band(const AxisId& axis, std::uint64_t cell);
// The borders at which a monotone band map of a banded numeric axis changes band;
// none for any other axis.
std::optional<std::vector<float>> merged_axis_cut_borders(const AxisId& axis);
// "<rare>" for the rare-level label, every other label as stored.
std::string_view level_display_label(std::string_view label);
// NaN to bin 0, else 1 + the borders strictly below the value.
Result<std::uint8_t> bin_encoding_value(float value, std::span<const float> borders);

Result<RatingAxis> export_levels(const AxisId& axis, std::span<const std::string> feature_names,
                                 std::span<const AxisProvenance> provenance, const CatEncoderStore& encoders);
Result<std::vector<RatingAxis>> export_levels_of_axes(std::span<const AxisId> axes,
                                                      std::span<const std::string> feature_names,
                                                      std::span<const AxisProvenance> provenance,
                                                      const CatEncoderStore& encoders);
// One axis per merged grid, in raw order.
Result<std::vector<RatingAxis>> export_merged_axis_levels(std::span<const BorderGrid> merged_grids,
                                                          std::span<const std::string> feature_names,
                                                          std::span<const AxisProvenance> provenance,
                                                          const CatEncoderStore& encoders);
// One level per (training label, joint cell) pair of a rebuilt joint axis.
Result<std::vector<RatingLevel>> export_categorical_levels(const AxisId& axis, const JointCategoricalAxis& joint,
                                                           std::span<const AxisProvenance> provenance,
                                                           const CatEncoderStore& encoders);

}  // namespace vostrel
