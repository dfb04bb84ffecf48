#pragma once
// The printed forms of the fit profile: the phase table a booster prints at
// its end and the memory line of a fit stage. Formatting is kept apart from
// the per-thread table so that the texts can be checked on any table.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vostrel {

// One phase entry as printed: a fixed label and its total duration.
struct PhaseLine {
  std::string_view label;
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1e9
};

// The table text: a header with the top-level total, then the entries longest
// first (a stable order among equal durations). Labels holding '.' are nested
// spans: they take no share and stay out of the total.
std::string format_phase_table(std::span<const PhaseLine> entries);

// The memory line of a stage from the text of a process status file, or none
// when either the VmRSS: or the VmHWM: field is missing.
std::optional<std::string> format_memory_line(std::string_view stage, std::string_view status_text);

// Writes one whole line (text plus newline) to the standard error stream in a
// single write, so that lines of concurrent boosters do not mix.
void write_stderr_line(std::string_view text);

// Whether the named environment variable is present, even with an empty value.
bool env_present(const char* name);

// The contents of /proc/self/status, or none when it cannot be read.
std::optional<std::string> read_process_status();

}  // namespace vostrel
