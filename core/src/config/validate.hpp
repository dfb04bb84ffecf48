#pragma once
// Option checks of a booster's records. Each walks its fields in a fixed order
// and returns the first refusal as InvalidConfig; nothing is clamped.
#include "cat/records.hpp"
#include "config/binning_config.hpp"
#include "config/boost_config.hpp"
#include "config/credibility_floor.hpp"
#include "error/error.hpp"

namespace vostrel {

Result<void> validate_booster_options(const BoostConfig& c);
Result<void> validate_pipeline_options(const PipelineConfig& p);
Result<void> validate_delta_step_gate(const DeltaStepGate& g);
Result<void> validate_credibility_floor(const CredibilityFloor& f);
Result<void> validate_binning_options(const BinningConfig& b);
Result<void> validate_ts_config(const TsConfig& t);
// Returns rho itself when it lies in the open interval (1, 2).
Result<float> validate_tweedie_rho(float rho);

// Acceptance classes of option values, decided on the value itself.
namespace option_class {
bool positive(float v);        // finite and > 0 (subnormals pass, both zeros fail)
bool positive(double v);
bool non_negative(float v);    // finite and >= 0 (-0 passes)
bool non_negative(double v);
bool unit_closed(float v);     // positive and <= 1
bool unit_open(float v);       // positive and < 1
bool unit_half_open(float v);  // non-negative and < 1
bool unit_half_open(double v);
}  // namespace option_class

}  // namespace vostrel
