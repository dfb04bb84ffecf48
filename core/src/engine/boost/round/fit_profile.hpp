#pragma once
// A booster's end-of-fit phase table and the stage memory lines, printed to
// standard error only while VOSTREL_PROFILE is present.
#include <chrono>
#include <string_view>

#include "engine/profile/profile.hpp"

namespace vostrel {

// Prints the calling thread's phase table when profiling is on.
void print_fit_profile();

// Seconds on the steady clock since t0, for the stage lines.
double seconds_since(std::chrono::steady_clock::time_point t0);

// Prints the memory line of a stage when profiling is on and the process
// status file has both fields; silently nothing otherwise.
void memory_report(std::string_view stage);

}  // namespace vostrel
