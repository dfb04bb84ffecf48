// The compact JSON text of a monotone report, written straight from the record.
#include <span>

#include "monotone/projection.hpp"
#include "serialize/json_writer.hpp"

namespace vostrel {

namespace {

// Writes one member whose value is an array of arrays, keeping the order given: {{0, 2}, {1}}
// becomes [[0,2],[1]]. An empty list still writes its key, with [] as the value.
void write_feature_sets(JsonWriter& w, std::string_view key, const std::vector<std::vector<std::uint32_t>>& sets) {
  w.key(key);
  w.begin_array();
  for (const std::vector<std::uint32_t>& set : sets) w.write_uint_array(std::span<const std::uint32_t>(set));
  w.end_array();
}

}  // namespace

Result<std::string> write_monotone_report_json(const MonotoneReport& report) {
  JsonWriter w(JsonLayout::Compact, NonFinite::WriteNull, "monotone report");
  w.begin_object();
  w.key("features");
  w.begin_array();
  for (const MonotoneFeatureReport& f : report.features) {
    w.begin_object();
    w.member_u64("feature", f.feature);
    w.member_i64("sign", f.sign);
    write_feature_sets(w, "tables", f.tables);
    w.member_string("certificate", f.certificate);
    // An infinite step, such as the +inf of a certificate without steps, comes out as null under
    // the WriteNull mode, so readers must accept null here.
    w.member_f64("worst_step_before", f.worst_step_before);
    w.member_f64("worst_step_after", f.worst_step_after);
    w.member_f64("main_change", f.main_change);
    write_feature_sets(w, "clipped", f.clipped);
    w.member_f64("clip_change", f.clip_change);
    w.end_object();
  }
  w.end_array();
  w.member_bool("certified", report.certified);
  w.end_object();
  // No call above has its outcome checked, so a writer failure is caught only here; finish() takes
  // w as an rvalue, so nothing may be written after it.
  Result<std::string> text = std::move(w).finish();
  if (!text) return fail(writer_failure("could not serialize monotone report: ", text.error()));
  return text;
}

}  // namespace vostrel
