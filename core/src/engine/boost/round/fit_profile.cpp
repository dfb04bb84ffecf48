/*
 * Prints timing and memory figures while profiling is on, and returns before reading anything when
 * it is off. The helpers of profile_report do the formatting and the writing.
 */
#include "engine/boost/round/fit_profile.hpp"

#include <vector>

#include "engine/boost/round/profile_report.hpp"

namespace vostrel {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void print_fit_profile() {
  if (!profile_enabled()) return;
  const std::vector<PhaseEntry>& table = phase_table();
  std::vector<PhaseLine> lines;
  lines.reserve(table.size());
  for (const PhaseEntry& e : table) lines.push_back(PhaseLine{e.label, e.total.secs, e.total.nanos});
  const std::string text = format_phase_table(lines);
  std::size_t pos = 0;
  // Each line of the table is written by its own call. Skipping one past the newline means the
  // final '\n' ends the loop without printing an empty line.
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    write_stderr_line(std::string_view(text).substr(pos, eol - pos));
    pos = eol + 1;
  }
}

void memory_report(std::string_view stage) {
  if (!profile_enabled()) return;
  const auto status = read_process_status();
  if (!status) return;
  const auto line = format_memory_line(stage, *status);
  if (line) write_stderr_line(*line);
}

}  // namespace vostrel
