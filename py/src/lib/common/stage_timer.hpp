#pragma once
// The "[mc-prune] " stage lines of the multiclass pipelines: a stage runs
// under a timer that, when VOSTREL_PROFILE is present at the stage's start,
// prints "[mc-prune] <label> <seconds, two decimals>s" to standard error as
// the stage ends, whether it succeeded or not.
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

namespace vostrel::py {

class StageTimer {
 public:
  // Looks the switch up afresh; nothing is cached between stages.
  explicit StageTimer(std::string_view label);
  // Writes the line as one whole write, so parallel stages never interleave.
  ~StageTimer();
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  std::string label_;
  bool on_ = false;
  std::chrono::steady_clock::time_point start_;
};

// The stage line, without the switch: "[mc-prune] " label " " seconds "s\n".
std::string stage_line(std::string_view label, double seconds);

// Runs body() as the stage `label`; its result passes through unchanged and
// the line is printed before the caller sees it.
template <class Body>
auto time_stage(std::string_view label, Body&& body) -> std::invoke_result_t<Body&> {
  StageTimer timer(label);
  return body();
}

}  // namespace vostrel::py
