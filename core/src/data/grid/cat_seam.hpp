#pragma once
// The categorical branch of the serve binding: one categorical axis's codes
// from its serve column (labels or label codes) through the axis's encoder,
// by a cached label map when the model holds one.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cat/records.hpp"
#include "data/grid/serve_design.hpp"
#include "error/error.hpp"

namespace vostrel {

// Codes of one CategoricalTS serve axis.
Result<std::vector<std::uint8_t>> bind_categorical_serve_axis(const ServeBindContext& ctx, std::size_t axis,
                                                              const AxisProvenance& prov, const BorderGrid& grid);

}  // namespace vostrel
