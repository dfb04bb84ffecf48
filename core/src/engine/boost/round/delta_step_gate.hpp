#pragma once
// The rate-collapse gate: under a log link, once some training row's log
// ratio of predicted to base rate falls below a threshold, every later leaf
// step of the fit is capped at a smaller step.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "config/boost_config.hpp"
#include "engine/mod/gate_report.hpp"
#include "loss/objective.hpp"

namespace vostrel {

struct DeltaStepGateState {
  bool armed = false;
  double log_threshold = 0.0;
  double capped_step = 0.0;
  bool engaged = false;
  std::uint32_t engaged_round = 0;
  double min_log_rate_ratio = std::numeric_limits<double>::infinity();
  std::uint64_t rounds_checked = 0;
};

// explicit_max_delta_step: the option itself; a set value disarms the gate.
// default_step: the loss's default step, when one is in force.
DeltaStepGateState arm_delta_step_gate(const DeltaStepGateSetting& setting,
                                       std::optional<float> explicit_max_delta_step, const Objective& objective,
                                       std::optional<double> default_step);

// Measures the training rows at the start of round t; true exactly in the
// round in which the gate engages.
bool delta_step_gate_observe(DeltaStepGateState& state, std::uint32_t t, std::span<const float> raw,
                             std::optional<std::span<const float>> offsets, double f0,
                             std::span<const std::uint32_t> rows);

// The model's report of one booster; absent when the gate was not armed.
std::optional<DeltaStepGateReport> delta_step_gate_report(const DeltaStepGateState& state);

}  // namespace vostrel
