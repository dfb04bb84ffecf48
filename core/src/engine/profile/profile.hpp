#pragma once
// Per-thread fit profiling: a switch read from VOSTREL_PROFILE once per thread
// and a per-thread table of phase durations.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vostrel {

struct PhaseDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1e9
  friend bool operator==(const PhaseDuration&, const PhaseDuration&) = default;
};

struct PhaseEntry {
  std::string label;
  PhaseDuration total;
};

bool profile_enabled();

// Adds d to a; "overflow when adding durations" when the seconds overflow.
Result<void> add_duration(PhaseDuration& a, PhaseDuration d);

// Adds d to the calling thread's entry for label (appended when new).
Result<void> phase_timer(std::string_view label, PhaseDuration d);

void clear_phase_table();
const std::vector<PhaseEntry>& phase_table();

// Times step() under label when profiling is on; the step's result is
// returned unchanged (a failed duration add only loses the timing).
template <class F>
auto profile_scope(std::string_view label, F&& step) -> decltype(step()) {
  if (!profile_enabled()) return step();
  const auto t0 = std::chrono::steady_clock::now();
  struct Record {
    std::string_view label;
    std::chrono::steady_clock::time_point t0;
    ~Record() {
      const auto t1 = std::chrono::steady_clock::now();
      const auto ns = t1 > t0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() : 0;
      const auto u = static_cast<std::uint64_t>(ns);
      (void)phase_timer(label, PhaseDuration{u / 1000000000u, static_cast<std::uint32_t>(u % 1000000000u)});
    }
  } record{label, t0};
  return step();
}

}  // namespace vostrel
