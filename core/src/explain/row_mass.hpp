#pragma once
// The one check of an optional per-row mass: one float32 per row, each +0,
// -0 or positive finite. Every operation names itself first in the message
// ("weight mass len 3 != n_rows 4").
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "error/error.hpp"

namespace vostrel {

Result<void> validate_row_mass(std::optional<std::span<const float>> mass, std::uint32_t n_rows,
                               std::string_view operation);

}  // namespace vostrel
