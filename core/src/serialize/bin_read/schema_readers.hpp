#pragma once
// Readers of the records a tree model and a tables model share: grids,
// provenance, the axis kind, the link, the exactness mode and the model schema
// with its encoders and objective. Each reads the bytes its writer in
// serialize/schema_writers.hpp produces, from the one budgeted reader of the
// document, and refuses only what the encoding forbids; value rules are the
// load checks' business. Internal to the serialize module.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "data/grid/border_grid.hpp"
#include "engine/mod/model.hpp"
#include "serialize/bin_reader.hpp"

namespace vostrel {

// First reservations of the lists these readers read (elements).
inline constexpr std::size_t kGridsCap = 32768;
inline constexpr std::size_t kBordersCap = 262144;
inline constexpr std::size_t kProvenanceCap = 131072;
inline constexpr std::size_t kStringsCap = 43690;
inline constexpr std::size_t kFeatureKindsCap = 524288;
inline constexpr std::size_t kEncodersCap = 14563;
inline constexpr std::size_t kLevelsCap = 16384;

BinResult<std::vector<BorderGrid>> deserialize_border_grids_binary(BinReader& r);
BinResult<std::vector<AxisProvenance>> deserialize_axis_provenance_binary(BinReader& r);
BinResult<AxisKind> deserialize_axis_kind_binary(BinReader& r);
BinResult<Link> deserialize_link_binary(BinReader& r);
BinResult<ExactnessMode> deserialize_exactness_mode_binary(BinReader& r);
BinResult<std::vector<std::string>> deserialize_strings_binary(BinReader& r);
BinResult<ObjectiveTag> deserialize_objective_tag_binary(BinReader& r);
BinResult<ModelSchema> deserialize_model_schema_binary(BinReader& r);

}  // namespace vostrel
