#pragma once
// The banding driver: coarsens every interaction table and factored effect of
// a tables-only model into a product grid of bands, as coarse as the budget on
// the cross-fitted, curvature-weighted mean squared move of the predictions
// allows, then purifies and distils the bands back into a dense bank.
#include <cstdint>
#include <string>
#include <vector>

#include "banding/records.hpp"
#include "error/error.hpp"
#include "report/adjustment_reports.hpp"
#include "table_model/table_model.hpp"

namespace vostrel::banding {

struct BandedModel {
  TableModel model;
  BandingReport report;
};

// The input model is only read; the result is a copy of it with a new bank.
Result<BandedModel> band_table_model(const TableModel& model, const BandingInputs& inputs,
                                     const BandingOptions& options);

// The budget's multiple of sigma: finite and >= 0, else invalid input
// "banding tolerance must be finite and >= 0, got {}". Every banding entry
// checks it, also where sigma is infinite and the multiple would not show.
Result<void> check_band_tolerance(double tolerance);

// The exponent form of the report's skip text: three decimals, no '+' and no
// padding in the exponent (1.234e-3, 2.500e0); non-finite values as fmt_float.
std::string exponent_text(double v);

}  // namespace vostrel::banding
