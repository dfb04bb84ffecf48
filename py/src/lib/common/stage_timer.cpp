/*
 * Times a scope from construction to destruction and, if the switch was set at the start, writes
 * one formatted line to standard error.
 */
#include "lib/common/stage_timer.hpp"

#include <cstdio>
#include <cstdlib>

namespace vostrel::py {

StageTimer::StageTimer(std::string_view label)
    : label_(label), on_(std::getenv("VOSTREL_PROFILE") != nullptr), start_(std::chrono::steady_clock::now()) {}

StageTimer::~StageTimer() {
  if (!on_) return;
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const double seconds =
      elapsed.count() > 0 ? std::chrono::duration_cast<std::chrono::duration<double>>(elapsed).count() : 0.0;
  // Building the line allocates and so may throw; an exception leaving this destructor, implicitly
  // noexcept, would end the program.
  try {
    const std::string line = stage_line(label_, seconds);
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    // A profile line is never worth a failure.
  }
}

std::string stage_line(std::string_view label, double seconds) {
  char number[64];
  std::snprintf(number, sizeof number, "%.2f", seconds);
  std::string line = "[mc-prune] ";
  line.append(label);
  line += ' ';
  line += number;
  line += "s\n";
  return line;
}

}  // namespace vostrel::py
