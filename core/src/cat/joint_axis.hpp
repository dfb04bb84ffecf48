#pragma once
// The joint categorical axis: the channel bins of one raw feature combined into
// cells, one per distinct combination seen at fit time, for table scoring.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cat/records.hpp"
#include "data/grid/border_grid.hpp"
#include "error/error.hpp"

namespace vostrel {

struct JointChannel {
  std::uint64_t axis = 0;  // the channel's model axis, indexing the model's grids
  TsEncodingId encoding{};

  friend bool operator==(const JointChannel&, const JointChannel&) = default;
};

struct JointCategoricalAxis {
  std::vector<JointChannel> channels;                           // ascending encoding; tuple order
  std::vector<std::vector<std::uint8_t>> cell_to_tuple;         // cell 0: the empty tuple (missing)
  std::vector<std::pair<std::string, std::uint32_t>> label_cells;  // first channel's levels, in order
  std::map<std::vector<std::uint8_t>, std::uint32_t> tuple_to_cell;
  std::uint32_t n_cells = 0;

  friend bool operator==(const JointCategoricalAxis&, const JointCategoricalAxis&) = default;
};

Result<JointCategoricalAxis> build_joint_categorical_axis(FeatureId raw, std::vector<JointChannel> channels,
                                                          std::span<const BorderGrid> grids,
                                                          std::span<const CatEncoder> encoders);

// Every text the channels' encoders know, served as serving encodes it (the
// later level wins a repeated text), lands on a cell of the axis: channels
// that pool a label into different levels give a combination no level has.
Result<void> check_joint_label_cells(const JointCategoricalAxis& axis, FeatureId raw,
                                     std::span<const BorderGrid> grids, std::span<const CatEncoder> encoders);

Result<std::uint32_t> joint_cell_of(const JointCategoricalAxis& axis, std::span<const std::uint8_t> bins);

}  // namespace vostrel
