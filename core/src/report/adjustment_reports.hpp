#pragma once
// The JSON of what banding and high-order graduation did to a bank: compact
// writers in field order and, for the deploy report, the banding reports as
// byte-ordered JSON values.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "serialize/json_value.hpp"
#include "serialize/json_writer.hpp"
#include "table_model/smooth_high_order.hpp"

namespace vostrel {

// What one banding did; the fields in compact member order.
struct BandingReport {
  double tolerance = 0.0;
  double budget = 0.0;
  double noise_budget = 0.0;
  double deviance_budget = 0.0;
  double selected_mse = 0.0;
  double combined_mse = 0.0;
  double allocation_budget = 0.0;
  std::uint32_t calibration_rounds = 0;
  std::uint32_t tables = 0;                             // tables the banding considered
  std::map<std::uint8_t, std::uint64_t> cells_before;   // order -> total cells
  std::map<std::uint8_t, std::uint64_t> cells_after;    // orders 2 and above
  std::uint64_t largest_after = 0;
  std::vector<std::uint32_t> reordered;
  std::optional<std::string> skipped;  // why the model came back unbanded

  friend bool operator==(const BandingReport&, const BandingReport&) = default;
};

namespace report {

// One object; a caller with a report per class writes the array around them.
void write_banding_report_json(JsonWriter& w, const BandingReport& r);

// One array of box reports ([] when empty).
void write_graduation_box_report_json(JsonWriter& w, std::span<const GraduationBoxReport> reports);

// The compact text of one box-report array.
Result<std::string> graduation_box_report_text(std::span<const GraduationBoxReport> reports);
// One box-report array per class bank, in class order, inside one compact
// array ("[]" without classes).
Result<std::string> class_graduation_reports_text(std::span<const std::vector<GraduationBoxReport>> per_class);

// One object value per report, in list order; its keys come out in byte order.
// A value that could not be had is out of memory "banding report allocation failed".
Result<JsonValue> banding_report_value(std::span<const BandingReport> reports);

// The error a banding caller raises when its report cannot be written: the
// serialization error "could not serialize banding report: {}", out of memory
// when the writer ran out of it.
CoreError banding_report_error(const CoreError& cause);

// The banding calls' compact texts, a failure as banding_report_error gives
// it: one report's object (band), and one array of a report per class in
// class order (the multiclass band).
Result<std::string> banding_report_text(const BandingReport& r);
Result<std::string> banding_reports_text(std::span<const BandingReport> reports);

}  // namespace report
}  // namespace vostrel
