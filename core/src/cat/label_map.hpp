#pragma once
// Label maps of fitted encoders for serving and for the full-data codes of a
// fit, and the lookups of a model's categorical axes.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "cat/records.hpp"
#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"

namespace vostrel {

// Every level label, then its members, in level order; a repeated text takes
// the later level's value.
LabelMap build_label_map(const CatEncoder& encoder);

// A cached map is used alone when given; otherwise the map built for the call.
// Absent labels take the encoder's base.
float lookup_label_encoding(std::string_view label, const LabelMap* cached, const LabelMap* built,
                            const CatEncoder& encoder);

// The first encoder of the store for (raw, id), or null.
const CatEncoder* find_cat_encoder(const CatEncoderStore& store, FeatureId raw, TsEncodingId id);

// One entry per axis: absent for non-categorical axes, else its encoder's map.
Result<std::vector<std::optional<LabelMap>>> categorical_label_maps(std::span<const AxisProvenance> provenance,
                                                                    const CatEncoderStore& store);

// (axis index, channel) of the target-statistic axes of one raw feature, by channel.
std::vector<std::pair<std::size_t, TsEncodingId>> ts_axes_of_raw(std::span<const AxisProvenance> provenance,
                                                                 std::uint32_t raw);

}  // namespace vostrel
