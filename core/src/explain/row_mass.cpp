/*
 * Vets an optional per-row mass: an absent one passes, and otherwise the length is checked before
 * the entries, and the scan stops at the first bad row, so the message names the lowest offending
 * index.
 */
#include "explain/row_mass.hpp"

#include <cmath>

namespace vostrel {

Result<void> validate_row_mass(std::optional<std::span<const float>> mass, std::uint32_t n_rows,
                               std::string_view operation) {
  if (!mass) return {};
  if (mass->size() != n_rows)
    return fail(CoreError::shape_mismatch(str_cat(operation, " mass len ", mass->size(), " != n_rows ", n_rows)));
  for (std::size_t r = 0; r < mass->size(); ++r) {
    const float m = (*mass)[r];
    // -0.0 compares equal to 0 and passes; NaN fails every comparison.
    if (!(std::isfinite(m) && m >= 0.0f))
      return fail(CoreError::invalid_input(
          str_cat(operation, " mass row ", r, " must be finite and >= 0, got ", m)));
  }
  return {};
}

}  // namespace vostrel
