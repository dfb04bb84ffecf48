#include "engine/profile/profile.hpp"

#include <cstdlib>

namespace vostrel {
namespace {

thread_local std::vector<PhaseEntry> t_table;

}  // namespace

bool profile_enabled() {
  thread_local const bool on = std::getenv("VOSTREL_PROFILE") != nullptr;
  return on;
}

Result<void> add_duration(PhaseDuration& a, PhaseDuration d) {
  std::uint64_t secs = 0;
  if (__builtin_add_overflow(a.secs, d.secs, &secs)) return fail(internal_error("overflow when adding durations"));
  std::uint32_t nanos = a.nanos + d.nanos;  // both below 1e9: no wrap
  if (nanos >= 1000000000u) {
    nanos -= 1000000000u;
    if (__builtin_add_overflow(secs, 1, &secs)) return fail(internal_error("overflow when adding durations"));
  }
  a = PhaseDuration{secs, nanos};
  return {};
}

Result<void> phase_timer(std::string_view label, PhaseDuration d) {
  for (PhaseEntry& e : t_table)
    if (e.label == label) return add_duration(e.total, d);
  t_table.push_back(PhaseEntry{std::string(label), {}});
  return add_duration(t_table.back().total, d);
}

void clear_phase_table() { t_table.clear(); }
const std::vector<PhaseEntry>& phase_table() { return t_table; }

}  // namespace vostrel
