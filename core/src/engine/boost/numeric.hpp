#pragma once
// Conversions with defined results where a plain C++ cast would be undefined,
// and the small float64 rules the round loop shares.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace vostrel {

// float64 -> u64 with saturation: NaN and values <= 0 give 0, values at or
// beyond 2^64 give the maximum.
inline std::uint64_t saturating_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

inline std::uint32_t saturating_u32(std::uint64_t x) {
  return x > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(x);
}

inline std::uint32_t saturating_increment(std::uint32_t x) {
  return x == std::numeric_limits<std::uint32_t>::max() ? x : x + 1;
}

// Smallest positive normal double: the floor of every weight sum that divides.
inline constexpr double kWeightSumFloor = 2.2250738585072014e-308;

inline double floored_weight_sum(double s) { return s < kWeightSumFloor || std::isnan(s) ? kWeightSumFloor : s; }

// The booster's decayed reference gain for the adaptive interaction hurdle:
// only a finite positive first-split gain moves it, and each such gain first
// decays the old value by 0.999.
inline void update_gain_ceiling(std::optional<double>& ceiling, double gain) {
  if (!std::isfinite(gain) || !(gain > 0.0)) return;
  if (ceiling.has_value()) {
    const double decayed = 0.999 * *ceiling;
    ceiling = decayed > gain ? decayed : gain;
  } else {
    ceiling = gain;
  }
}

}  // namespace vostrel
