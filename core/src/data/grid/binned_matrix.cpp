/*
 * Looks up a raw feature's axes by linear scan, giving an empty list when none match, and guards
 * the row count.
 */
#include "data/grid/binned_matrix.hpp"

#include <limits>

namespace vostrel {

std::vector<std::size_t> axes_of_raw(std::span<const AxisProvenance> provenance, std::uint32_t raw) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < provenance.size(); ++i) {
    if (provenance[i].raw == raw) out.push_back(i);
  }
  return out;
}

Result<void> check_row_limit(std::uint64_t n_rows) {
  // The 64-bit count is compared before narrowing; 4294967295 passes.
  if (n_rows > std::numeric_limits<std::uint32_t>::max()) {
    return fail(CoreError::invalid_input("more than u32::MAX rows is out of scope for v1"));
  }
  return {};
}

}  // namespace vostrel
