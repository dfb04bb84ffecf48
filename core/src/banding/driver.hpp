#pragma once
// The banding driver: coarsens every interaction table and factored effect of
// a tables-only model into a product grid of bands, as coarse as the budget on
// the cross-fitted, curvature-weighted mean squared move of the predictions
// allows, then purifies and distils the bands back into a dense bank.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "banding/records.hpp"
#include "error/error.hpp"
#include "table_model/table_model.hpp"

namespace vostrel::banding {

// What one banding did, in field order; the JSON form has its own key order.
struct BandingReport {
  std::vector<std::uint32_t> reordered;  // raw features whose axis order is not the identity, ascending
  std::optional<std::string> skipped;    // set when the budget cannot be met
  double tolerance = 0.0;
  double budget = 0.0;
  double noise_budget = 0.0;     // (tolerance * sigma)^2
  double deviance_budget = 0.0;  // mse_cap
  double selected_mse = 0.0;
  double combined_mse = 0.0;
  double allocation_budget = 0.0;
  std::map<std::uint8_t, std::uint64_t> cells_before;  // by number of raw features
  std::map<std::uint8_t, std::uint64_t> cells_after;
  std::uint64_t largest_after = 0;
  std::uint32_t calibration_rounds = 0;
  std::uint32_t tables = 0;  // saturated
};

struct BandedModel {
  TableModel model;
  BandingReport report;
};

// The input model is only read; the result is a copy of it with a new bank.
Result<BandedModel> band_table_model(const TableModel& model, const BandingInputs& inputs,
                                     const BandingOptions& options);

// The exponent form of the report's skip text: three decimals, no '+' and no
// padding in the exponent (1.234e-3, 2.500e0); non-finite values as fmt_float.
std::string exponent_text(double v);

}  // namespace vostrel::banding
