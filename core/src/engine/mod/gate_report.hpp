#pragma once
// The rate-collapse gate report a fitted model carries at run time, and the
// merge of the reports of a model soup's members.
#include <cstdint>
#include <optional>
#include <span>

namespace vostrel {

struct DeltaStepGateReport {
  bool engaged = false;
  std::optional<std::uint32_t> engaged_round;
  std::uint32_t bags_engaged = 0;
  std::uint32_t bags_total = 0;
  double min_log_rate_ratio = 0.0;
  double log_threshold = 0.0;
  double capped_step = 0.0;
  std::uint64_t rounds_checked = 0;
  friend bool operator==(const DeltaStepGateReport&, const DeltaStepGateReport&) = default;
};

// Members without a report are skipped; absent when none has one. A count sum
// that overflows throws (an unexpected failure).
std::optional<DeltaStepGateReport> merge_delta_step_gate_reports(
    std::span<const std::optional<DeltaStepGateReport>> members);

}  // namespace vostrel
