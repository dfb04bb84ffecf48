#pragma once
// The categorical branch of the serve binding. The categorical module provides
// the body; until then it reports that the encoding is not available in this build.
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
