#pragma once
// Writers of the records a tree model and a tables model share: grids,
// provenance, the axis kind, the link, the exactness mode and the model schema
// with its encoders and objective. Fields in record order in both encodings;
// the field order is the contract with the readers. Writers trust validated
// input and check nothing.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "data/grid/border_grid.hpp"
#include "engine/mod/model.hpp"
#include "serialize/bin_writer.hpp"
#include "serialize/json_writer.hpp"

namespace vostrel {

void serialize_border_grids_binary(BinWriter& w, std::span<const BorderGrid> grids);
void serialize_axis_provenance_binary(BinWriter& w, std::span<const AxisProvenance> provenance);
void serialize_axis_kind_binary(BinWriter& w, const AxisKind& kind);
void serialize_model_schema_binary(BinWriter& w, const ModelSchema& schema);
void serialize_objective_tag_binary(BinWriter& w, const ObjectiveTag& tag);
void serialize_link_binary(BinWriter& w, Link link);
void serialize_exactness_mode_binary(BinWriter& w, const ExactnessMode& mode);
void serialize_strings_binary(BinWriter& w, std::span<const std::string> strings);
void serialize_class_labels_binary(BinWriter& w, const std::optional<std::vector<std::string>>& labels);

// What a tree model and a tables model both carry after their own fields, in
// this order: grids, provenance, link, mode, schema, schema_version.
struct ServingRecords {
  std::span<const BorderGrid> grids;
  std::span<const AxisProvenance> provenance;
  Link link;
  const ExactnessMode& mode;
  const ModelSchema& schema;
  std::uint32_t schema_version;
};
void serialize_serving_records_binary(BinWriter& w, const ServingRecords& r);
// As members of the open object.
void serialize_serving_records_json(JsonWriter& w, const ServingRecords& r);

// Member writers (key and value) into an open object.
void serialize_border_grids_json(JsonWriter& w, std::string_view key, std::span<const BorderGrid> grids);
void serialize_borders_field_json(JsonWriter& w, std::span<const float> borders);
void serialize_raw_field_json(JsonWriter& w, std::uint32_t raw);
void serialize_axis_provenance_json(JsonWriter& w, std::span<const AxisProvenance> provenance);
void serialize_model_schema_json(JsonWriter& w, const ModelSchema& schema);
void serialize_link_json(JsonWriter& w, Link link);
void serialize_exactness_mode_json(JsonWriter& w, const ExactnessMode& mode);
// One value.
void serialize_axis_kind_json(JsonWriter& w, const AxisKind& kind);

}  // namespace vostrel
