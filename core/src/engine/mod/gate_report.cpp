/*
 * Folds the optional gate reports of several members into one: the first present report is copied
 * whole, and each later one is merged into that copy. log_threshold and capped_step take no part
 * in the merge, so they stay those of the first present report.
 */
#include "engine/mod/gate_report.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vostrel {

std::optional<DeltaStepGateReport> merge_delta_step_gate_reports(
    std::span<const std::optional<DeltaStepGateReport>> members) {
  std::optional<DeltaStepGateReport> out;
  for (const auto& m : members) {
    if (!m) continue;
    if (!out) {
      out = *m;
      continue;
    }
    DeltaStepGateReport& a = *out;
    a.engaged = a.engaged || m->engaged;
    if (a.engaged_round && m->engaged_round) {
      a.engaged_round = std::min(*a.engaged_round, *m->engaged_round);
    } else if (!a.engaged_round) {
      a.engaged_round = m->engaged_round;
    }
    // A NaN ratio gives way to a number on either side; std::min alone would let the argument
    // order decide.
    if (std::isnan(a.min_log_rate_ratio)) {
      a.min_log_rate_ratio = m->min_log_rate_ratio;
    } else if (!std::isnan(m->min_log_rate_ratio)) {
      a.min_log_rate_ratio = std::min(a.min_log_rate_ratio, m->min_log_rate_ratio);
    }
    if (__builtin_add_overflow(a.bags_engaged, m->bags_engaged, &a.bags_engaged) ||
        __builtin_add_overflow(a.bags_total, m->bags_total, &a.bags_total) ||
        __builtin_add_overflow(a.rounds_checked, m->rounds_checked, &a.rounds_checked))
      throw std::overflow_error("delta-step gate report count overflowed");
  }
  return out;
}

}  // namespace vostrel
