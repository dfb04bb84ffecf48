#pragma once
// Milliseconds of a monotonic duration, as the decomposition's profile lines
// print them: (whole seconds + nanoseconds / 1e9) x 1000.
#include <chrono>
#include <cstdint>

namespace vostrel {

using PhaseClock = std::chrono::steady_clock;

inline double elapsed_ms(PhaseClock::duration d) {
  const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  const double secs = static_cast<double>(ns / 1000000000u) + static_cast<double>(ns % 1000000000u) / 1e9;
  return secs * 1000.0;
}

}  // namespace vostrel
