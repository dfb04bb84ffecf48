#include "prune/reanchor.hpp"

#include <cmath>

namespace vostrel {

Result<double> reanchor_shift(std::span<const double> raw, std::span<const float> y, std::span<const float> w,
                              std::optional<std::span<const float>> offset, const Objective& objective) {
  if (raw.empty()) return 0.0;
  double observed = 0.0;
  double predicted = 0.0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i >= w.size()) return fail(CoreError::invalid_input("reanchor w out of range"));
    if (i >= y.size()) return fail(CoreError::invalid_input("reanchor y out of range"));
    const float c = offset && i < offset->size() ? (*offset)[i] : 0.0f;
    const float mu = objective.inverse_link(round_to_f32(raw[i]) + c);
    observed += static_cast<double>(y[i]) * static_cast<double>(w[i]);
    predicted += static_cast<double>(mu) * static_cast<double>(w[i]);
  }
  if (predicted > 0.0 && observed > 0.0) return std::log(observed / predicted);
  return 0.0;
}

}  // namespace vostrel
