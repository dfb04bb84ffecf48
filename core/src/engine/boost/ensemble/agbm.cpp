/*
 * Supplies the momentum factor for a round and blends two weight vectors with it, failing rather
 * than returning a non-finite weight.
 */
#include "engine/boost/ensemble/agbm.hpp"

#include <cmath>

#include "util/alloc.hpp"

namespace vostrel {

// Round 0 gives 0, so the blend equals the current weights; round 2 gives 0.5.
float agbm_theta(std::uint32_t round) { return 1.0f - 2.0f / (static_cast<float>(round) + 2.0f); }

Result<std::vector<float>> agbm_combined_alpha(std::span<const float> current, std::span<const float> previous,
                                               float theta) {
  if (previous.size() > current.size()) {
    return fail(internal_error("AGBM previous alpha vector longer than current"));
  }
  std::vector<float> out;
  VOSTREL_CHECK(try_reserve(out, current.size(), "AGBM combined alpha"));
  const float grow = 1.0f + theta;
  for (std::size_t i = 0; i < current.size(); ++i) {
    // Trees added since the previous vector was taken have no entry there.
    const float p = i < previous.size() ? previous[i] : 0.0f;
    const float a = current[i] * grow;
    const float b = p * theta;
    const float c = a - b;
    if (!std::isfinite(c)) return fail(CoreError::invalid_input("AGBM combined alpha is not finite"));
    out.push_back(c);
  }
  return out;
}

}  // namespace vostrel
