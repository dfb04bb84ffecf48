/*
 * Keeps a table of phase durations for each thread, held in thread scratch, so threads neither
 * share entries nor need a lock. phase_timer makes the table on first use and adds to it, while
 * clearing and reading leave an absent table absent.
 */
#include "engine/profile/profile.hpp"

#include <cstdlib>

#include "util/thread_scratch.hpp"

namespace vostrel {
namespace {

// The calling thread's table: thread scratch, so that a thread's first use
// never makes the C library register a destructor (util/thread_scratch.hpp).
struct PhaseTable {};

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
  // Written last, so a failed add leaves a unchanged. Adding 2 s 700000000 ns to 1 s 600000000 ns
  // gives 1300000000 ns, which carries to 4 s 300000000 ns.
  a = PhaseDuration{secs, nanos};
  return {};
}

Result<void> phase_timer(std::string_view label, PhaseDuration d) {
  const auto lease = VOSTREL_TRY(thread_scratch<std::vector<PhaseEntry>>("phase table", PhaseTable{}));
  auto& table = *lease;
  for (PhaseEntry& e : table)
    if (e.label == label) return add_duration(e.total, d);
  table.push_back(PhaseEntry{std::string(label), {}});
  return add_duration(table.back().total, d);
}

void clear_phase_table() {
  if (auto* table = thread_scratch_if_made<std::vector<PhaseEntry>>(PhaseTable{})) table->clear();
}

const std::vector<PhaseEntry>& phase_table() {
  // Returned to threads that have no table yet. Otherwise the caller gets the live table, whose
  // entries a later phase_timer on that thread may move.
  static const std::vector<PhaseEntry> kNone;
  const auto* table = thread_scratch_if_made<std::vector<PhaseEntry>>(PhaseTable{});
  return table != nullptr ? *table : kNone;
}

}  // namespace vostrel
