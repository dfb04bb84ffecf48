/*
 * Turns banding and box-graduation reports into JSON by two routes. The write_ functions stream
 * members to a JsonWriter in call order, while banding_object builds the same banding members as a
 * JsonValue tree. The text functions hand the streaming writers to compact_text as a callback.
 * Banding text failures pass through banding_report_error, whereas graduation text returns the
 * error of compact_text unchanged.
 */
#include "report/adjustment_reports.hpp"

#include <new>
#include <stdexcept>
#include <utility>

#include "report/compact_record.hpp"
#include "report/record_values.hpp"

namespace vostrel::report {
namespace {

// Widens each std::uint8_t key to 64 bits, because that type is usually a character type and could
// be taken for a letter. An empty map gives an object without members.
JsonValue count_map_value(const std::map<std::uint8_t, std::uint64_t>& m) {
  JsonValue v = JsonValue::object();
  for (const auto& [k, count] : m) v.set(static_cast<std::uint64_t>(k), JsonValue::uint(count));
  return v;
}

// Carries the same keys as write_banding_report_json, so a member added or renamed in one has to
// change in the other too.
JsonValue banding_object(const BandingReport& r) {
  JsonValue o = JsonValue::object();
  o.set("tolerance", JsonValue::f64(r.tolerance));
  o.set("budget", JsonValue::f64(r.budget));
  o.set("noise_budget", JsonValue::f64(r.noise_budget));
  o.set("deviance_budget", JsonValue::f64(r.deviance_budget));
  o.set("selected_mse", JsonValue::f64(r.selected_mse));
  o.set("combined_mse", JsonValue::f64(r.combined_mse));
  o.set("allocation_budget", JsonValue::f64(r.allocation_budget));
  o.set("calibration_rounds", JsonValue::uint(r.calibration_rounds));
  o.set("tables", JsonValue::uint(r.tables));
  o.set("cells_before", count_map_value(r.cells_before));
  o.set("cells_after", count_map_value(r.cells_after));
  o.set("largest_after", JsonValue::uint(r.largest_after));
  o.set("reordered", uint_array_value(r.reordered));
  // A missing reason is stored as an explicit null, so the key is present in every object.
  o.set("skipped", r.skipped ? JsonValue::string(*r.skipped) : JsonValue::null());
  return o;
}

}  // namespace

// The order of these calls is the member order of the text, so moving a line changes the output.
void write_banding_report_json(JsonWriter& w, const BandingReport& r) {
  w.begin_object();
  w.member_f64("tolerance", r.tolerance);
  w.member_f64("budget", r.budget);
  w.member_f64("noise_budget", r.noise_budget);
  w.member_f64("deviance_budget", r.deviance_budget);
  w.member_f64("selected_mse", r.selected_mse);
  w.member_f64("combined_mse", r.combined_mse);
  w.member_f64("allocation_budget", r.allocation_budget);
  w.member_u64("calibration_rounds", r.calibration_rounds);
  w.member_u64("tables", r.tables);
  member_count_map(w, "cells_before", r.cells_before);
  member_count_map(w, "cells_after", r.cells_after);
  w.member_u64("largest_after", r.largest_after);
  w.key("reordered");
  w.write_uint_array(std::span<const std::uint32_t>(r.reordered));
  member_opt_string(w, "skipped", r.skipped);
  w.end_object();
}

// Writes its own brackets, which lets a caller nest the result as one element of an outer array.
void write_graduation_box_report_json(JsonWriter& w, std::span<const GraduationBoxReport> reports) {
  w.begin_array();
  for (const GraduationBoxReport& r : reports) {
    w.begin_object();
    w.key("features");
    w.write_uint_array(std::span<const std::uint32_t>(r.features));
    w.member_u64("factored_idx", r.factored_idx);
    w.member_f64("alpha", r.alpha);
    w.member_u64("boxes_before", r.boxes_before);
    w.member_u64("boxes_after", r.boxes_after);
    w.member_bool("applied", r.applied);
    member_opt_string(w, "skipped", r.skipped);
    w.end_object();
  }
  w.end_array();
}

Result<std::string> graduation_box_report_text(std::span<const GraduationBoxReport> reports) {
  return compact_text("graduation report", [&](JsonWriter& w) { write_graduation_box_report_json(w, reports); });
}

// Two classes, the first without reports and the second with one, give an outer array holding an
// empty array and then a one-object array.
Result<std::string> class_graduation_reports_text(std::span<const std::vector<GraduationBoxReport>> per_class) {
  return compact_text("graduation report", [&](JsonWriter& w) {
    w.begin_array();
    for (const std::vector<GraduationBoxReport>& reports : per_class) write_graduation_box_report_json(w, reports);
    w.end_array();
  });
}

Result<JsonValue> banding_report_value(std::span<const BandingReport> reports) {
  // Growing the value tree can throw, so both standard exceptions for memory and length become the
  // same failed Result; any other exception propagates.
  try {
    JsonValue out = JsonValue::array();
    for (const BandingReport& r : reports) out.push(banding_object(r));
    return out;
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("banding report"));
  } catch (const std::length_error&) {
    return fail(allocation_failed("banding report"));
  }
}

CoreError banding_report_error(const CoreError& cause) {
  return writer_failure("could not serialize banding report: ", cause);
}

namespace {

// Keeps the error mapping in one place, so the single-report and per-class texts fail with the
// same wording.
template <class Body>
Result<std::string> banding_text(Body&& body) {
  Result<std::string> text = compact_text("banding report", body);
  if (!text) return fail(banding_report_error(text.error()));
  return text;
}

}  // namespace

Result<std::string> banding_report_text(const BandingReport& r) {
  return banding_text([&](JsonWriter& w) { write_banding_report_json(w, r); });
}

// An empty list still writes the brackets and yields an empty array.
Result<std::string> banding_reports_text(std::span<const BandingReport> reports) {
  return banding_text([&](JsonWriter& w) {
    w.begin_array();
    for (const BandingReport& r : reports) write_banding_report_json(w, r);
    w.end_array();
  });
}

}  // namespace vostrel::report
