#pragma once
// The boosting-loop settings of a booster.
#include <cstdint>
#include <memory>
#include <optional>

#include "config/pipeline_config.hpp"
#include "loss/objective.hpp"  // DeltaStepGate: the explicit gate record

namespace vostrel {

enum class HurdleMode : std::uint8_t { Fixed, Adaptive };
enum class HistPrecision : std::uint8_t { Full, Quantized };

// Minimal-variance row sampling.
struct MvsConfig {
  float rate = 1.0f;
  std::uint32_t min_rows = 1;

  friend bool operator==(const MvsConfig&, const MvsConfig&) = default;
};

// The rate-collapse gate option: the objective's own gate, none, or an explicit
// (collapse_threshold, capped_step).
struct DeltaStepGateSetting {
  enum class Tag : std::uint8_t { Auto, Off, Explicit };
  Tag tag = Tag::Auto;
  DeltaStepGate gate{};  // Explicit only

  static DeltaStepGateSetting automatic() { return {}; }
  static DeltaStepGateSetting off() { return {Tag::Off, {}}; }
  static DeltaStepGateSetting explicit_gate(float collapse_threshold, float capped_step) {
    return {Tag::Explicit, DeltaStepGate{collapse_threshold, capped_step}};
  }

  friend bool operator==(const DeltaStepGateSetting& a, const DeltaStepGateSetting& b) {
    return a.tag == b.tag && (a.tag != Tag::Explicit || a.gate == b.gate);
  }
};

// Observer of a fit's progress; defined by the engine. Copies of a BoostConfig
// share one hook.
struct ProgressHook;

struct BoostConfig {
  std::uint32_t n_trees = 1000;
  float learning_rate = 0.05f;
  float lambda = 1.0f;
  bool lambda_scale_invariant = false;
  float l1_leaf = 0.0f;
  float min_split_gain = 0.0f;
  std::optional<float> max_delta_step;
  DeltaStepGateSetting delta_step_gate{};
  std::optional<MvsConfig> mvs;
  float colsample_bytree = 1.0f;
  float learning_rate_decay = 0.0f;
  std::optional<float> validation_fraction;
  std::uint32_t early_stopping_rounds = 50;
  std::optional<double> early_stopping_adaptive;
  double early_stopping_min_delta = 0.0;
  float interaction_gain_hurdle = 0.0f;
  HurdleMode interaction_gain_hurdle_mode = HurdleMode::Fixed;
  std::uint8_t leaf_refine_steps = 0;
  std::uint8_t leaf_refine_backtracks = 4;
  bool refine_closed_form_tier2 = true;
  bool incremental_mu = false;
  HistPrecision hist_precision = HistPrecision::Full;
  PipelineConfig pipeline{};
  std::shared_ptr<ProgressHook> progress_hook;  // shared, not duplicated, by a copy
  std::uint32_t bag_index = 0;

  friend bool operator==(const BoostConfig&, const BoostConfig&) = default;
};

}  // namespace vostrel
