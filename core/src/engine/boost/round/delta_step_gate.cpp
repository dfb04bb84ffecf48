/*
 * Decides whether later leaf steps should be capped, by watching how far the model's log score has
 * fallen below its starting point. The gate is armed once, observes the training rows once per
 * round, and is summarised in a report at the end. All of it works on one DeltaStepGateState,
 * which goes from armed to engaged and never back.
 */
#include "engine/boost/round/delta_step_gate.hpp"

#include <cmath>

#include "parallel/parallel.hpp"

namespace vostrel {

namespace {

constexpr std::size_t kRowsPerChunk = 65536;

}  // namespace

DeltaStepGateState arm_delta_step_gate(const DeltaStepGateSetting& setting,
                                       std::optional<float> explicit_max_delta_step, const Objective& objective,
                                       std::optional<double> default_step) {
  DeltaStepGateState s;
  // The default state is unarmed, which makes every later observe call return at once and the
  // report absent.
  if (explicit_max_delta_step.has_value()) return s;
  std::optional<DeltaStepGate> pair;
  switch (setting.tag) {
    case DeltaStepGateSetting::Tag::Off: break;
    case DeltaStepGateSetting::Tag::Explicit: pair = setting.gate; break;
    case DeltaStepGateSetting::Tag::Auto: pair = objective.default_delta_step_gate(); break;
  }
  if (!pair.has_value()) return s;
  s.armed = true;
  // The observed ratios are logs, so the threshold is moved to that scale once: 0.01 becomes about
  // -4.6.
  s.log_threshold = std::log(static_cast<double>(pair->collapse_threshold));
  const double capped = static_cast<double>(pair->capped_step);
  s.capped_step = capped;
  // The smaller of the two steps wins, so the cap never loosens a default already in force; a NaN
  // cap gives way to the default.
  if (default_step.has_value() && (*default_step < capped || std::isnan(capped))) s.capped_step = *default_step;
  return s;
}

bool delta_step_gate_observe(DeltaStepGateState& state, std::uint32_t t, std::span<const float> raw,
                             std::optional<std::span<const float>> offsets, double f0,
                             std::span<const std::uint32_t> rows) {
  // After engagement nothing is measured, so rounds_checked and the minimum stop at the round that
  // engaged.
  if (!state.armed || state.engaged) return false;
  // The smallest ratio, the first of equal ones kept (so +0 and -0 come out
  // as one pass gives them): each chunk keeps its first smallest and the
  // chunks are reduced in order by the same rule, so the chunks run on the pool.
  const auto smallest = parallel::map_chunks(rows.size(), kRowsPerChunk, [&](std::size_t lo, std::size_t hi) {
    double c = std::numeric_limits<double>::infinity();
    for (std::uint32_t r : rows.subspan(lo, hi - lo)) {
      if (r >= raw.size()) continue;
      double off = 0.0;
      // A row without an offset counts as offset 0.
      if (offsets.has_value() && r < offsets->size()) off = static_cast<double>((*offsets)[r]);
      // Raw -4.5 with offset 0.5 and f0 = 0 gives -5, which is below -4.6 and would engage the
      // gate.
      const double ratio = static_cast<double>(raw[r]) - off - f0;
      if (ratio < c) c = ratio;  // a NaN ratio never compares below
    }
    return c;
  });
  double c = std::numeric_limits<double>::infinity();
  for (double v : smallest)
    if (v < c) c = v;
  ++state.rounds_checked;
  if (c < state.min_log_rate_ratio) state.min_log_rate_ratio = c;
  // Strict: a ratio equal to the threshold does not engage. With no usable rows c stays infinite
  // and the round is still counted.
  if (c < state.log_threshold) {
    state.engaged = true;
    state.engaged_round = t;
    return true;
  }
  return false;
}

std::optional<DeltaStepGateReport> delta_step_gate_report(const DeltaStepGateState& state) {
  if (!state.armed) return std::nullopt;
  DeltaStepGateReport r;
  r.engaged = state.engaged;
  if (state.engaged) r.engaged_round = state.engaged_round;
  // The state describes one booster, so it counts as 0 or 1 engaged out of 1.
  r.bags_engaged = state.engaged ? 1u : 0u;
  r.bags_total = 1;
  r.min_log_rate_ratio = state.min_log_rate_ratio;
  r.log_threshold = state.log_threshold;
  r.capped_step = state.capped_step;
  r.rounds_checked = state.rounds_checked;
  return r;
}

}  // namespace vostrel
