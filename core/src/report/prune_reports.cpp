/*
 * Turns pruning, budget and rebalance records into JSON in two forms: compact text streamed
 * through a JsonWriter, and JsonValue trees that a caller can place in a larger document. The text
 * writers pass a body to compact_text, which makes the writer, runs the body and returns the
 * finished text; the functions ending in _text then put their own prefix on a failure. The two
 * forms list their keys separately, so a new field in a box budget, table budget or rebalance
 * record has to be added to both.
 */
#include "report/prune_reports.hpp"

#include <utility>

#include "report/compact_record.hpp"
#include "report/record_values.hpp"

namespace vostrel::report {
namespace {

// Writes a bare value, so inside an object the caller must have written the key first. Ids come
// out in the set's own iteration order, and an empty set gives [].
void write_support(JsonWriter& w, const FeatureSet& u) {
  w.begin_array();
  for (const FeatureId id : u) w.write_u64(id.value);
  w.end_array();
}

// A support with id 1 followed by one with ids 0 and 2 gives [[1],[0,2]]. An empty support keeps
// its place as [], so positions still match the list.
void member_supports(JsonWriter& w, std::string_view key, std::span<const FeatureSet> list) {
  w.key(key);
  w.begin_array();
  for (const FeatureSet& u : list) write_support(w, u);
  w.end_array();
}

// The parameter type fixes the length, so a record whose counts change size stops compiling here
// instead of quietly changing the JSON.
void member_counts(JsonWriter& w, std::string_view key, const std::array<std::uint32_t, 8>& counts) {
  w.key(key);
  w.write_uint_array(std::span<const std::uint32_t>(counts));
}

// Writes one element of the "path" array; the caller opens and closes that array around the calls.
void write_step(JsonWriter& w, const PrunePathStep& s) {
  w.begin_object();
  w.member_u64("n_tables", s.n_tables);
  w.member_u64("n_boxes", s.n_boxes);
  member_counts(w, "n_tables_by_arity", s.n_tables_by_arity);
  w.key("dropped");
  // The key is written in both cases, and null for no support stays distinct from the [] of an
  // empty one.
  if (s.dropped) {
    write_support(w, *s.dropped);
  } else {
    w.write_null();
  }
  w.member_f64("mean_deviance", s.mean_deviance);
  w.member_f64("se", s.se);
  w.end_object();
}

// Uses the same keys as table_score_value, which builds the tree form of the same record; a change
// to one belongs in the other too.
void write_score(JsonWriter& w, const TableScore& s) {
  w.begin_object();
  w.key("u");
  write_support(w, s.u);
  w.member_u64("order", s.order);
  w.member_f64("mean_gain", s.mean_gain);
  w.member_f64("se_gain", s.se_gain);
  w.member_f64("variance", s.variance);
  w.member_bool("sticky", s.sticky);
  w.member_bool("selected", s.selected);
  w.end_object();
}

}  // namespace

// Tree counterpart of write_support: same ids, same order, and an empty array rather than null for
// an empty set.
JsonValue support_value(const FeatureSet& u) {
  JsonValue v = JsonValue::array();
  for (const FeatureId id : u) v.push(JsonValue::uint(id.value));
  return v;
}

// Tree counterpart of member_supports, except that it returns the array and leaves the choice of
// key to the caller.
JsonValue supports_value(std::span<const FeatureSet> list) {
  JsonValue v = JsonValue::array();
  for (const FeatureSet& u : list) v.push(support_value(u));
  return v;
}

// Member order in the text is simply the order of the calls in the body, so moving a line changes
// the output. "path" and "table_scores" are opened before their loops and therefore appear as []
// when the record has no entries.
Result<std::string> write_prune_report_json(const PruneReport& r) {
  return compact_text("prune report", [&](JsonWriter& w) {
    w.begin_object();
    member_supports(w, "kept", r.kept);
    member_supports(w, "dropped", r.dropped);
    w.member_u64("effective_order", r.effective_order);
    w.key("path");
    w.begin_array();
    for (const PrunePathStep& s : r.path) write_step(w, s);
    w.end_array();
    w.key("table_scores");
    w.begin_array();
    for (const TableScore& s : r.table_scores) write_score(w, s);
    w.end_array();
    w.member_f64("delta_vs_full", r.delta_vs_full);
    w.end_object();
  });
}

// Carries the same keys as box_budget_report_value, but in call order.
Result<std::string> write_box_budget_report_json(const BoxBudgetReport& r) {
  return compact_text("box budget report", [&](JsonWriter& w) {
    w.begin_object();
    w.member_u64("max_boxes", r.max_boxes);
    w.member_u64("boxes_before", r.boxes_before);
    w.member_u64("boxes_after", r.boxes_after);
    w.member_u64("effects_before", r.effects_before);
    w.member_u64("effects_after", r.effects_after);
    w.member_bool("engaged", r.engaged);
    member_supports(w, "dropped", r.dropped);
    member_supports(w, "cascade_dropped", r.cascade_dropped);
    w.end_object();
  });
}

// Carries the same keys as table_budget_report_value; the two arity arrays go through
// member_counts and so keep their zero entries.
Result<std::string> write_table_budget_report_json(const TableBudgetReport& r) {
  return compact_text("table budget report", [&](JsonWriter& w) {
    w.begin_object();
    w.member_u64("max_tables", r.max_tables);
    w.member_u64("min_arity", r.min_arity);
    w.member_u64("tables_before", r.tables_before);
    w.member_u64("tables_after", r.tables_after);
    member_counts(w, "arity_before", r.arity_before);
    member_counts(w, "arity_after", r.arity_after);
    w.member_bool("engaged", r.engaged);
    member_supports(w, "dropped", r.dropped);
    member_supports(w, "cascade_dropped", r.cascade_dropped);
    w.end_object();
  });
}

Result<std::string> write_rebalance_report_json(const RebalanceReport& r) {
  return compact_text("rebalance report", [&](JsonWriter& w) {
    w.begin_object();
    w.member_bool("adopted", r.adopted);
    w.member_f64("step", r.step);
    w.member_u64("supports", r.supports);
    member_supports(w, "excluded", r.excluded);
    w.member_u64("holdout_rows", r.holdout_rows);
    // An absent deviance and a non-finite one both end up as null, so a reader of the text cannot
    // tell them apart.
    member_opt_f64(w, "holdout_deviance_before", r.holdout_deviance_before);
    member_opt_f64(w, "holdout_deviance_after", r.holdout_deviance_after);
    w.end_object();
  });
}

namespace {

// Takes the result by value, so a successful text is moved through unchanged. Only a failure is
// rebuilt, with the prefix and the inner error handed to writer_failure.
Result<std::string> under(std::string_view prefix, Result<std::string> text) {
  if (!text) return fail(writer_failure(prefix, text.error()));
  return text;
}

}  // namespace

// This and the three functions below add nothing to a successful text; they differ from the plain
// writers only in the error a caller sees.
Result<std::string> prune_report_text(const PruneReport& r) {
  return under("could not serialize PruneReport: ", write_prune_report_json(r));
}

Result<std::string> box_budget_report_text(const BoxBudgetReport& r) {
  return under("box budget report: ", write_box_budget_report_json(r));
}

Result<std::string> table_budget_report_text(const TableBudgetReport& r) {
  return under("table budget report: ", write_table_budget_report_json(r));
}

Result<std::string> rebalance_report_text(const RebalanceReport& r) {
  return under("rebalance report: ", write_rebalance_report_json(r));
}

// Builds the record as a tree for embedding; the lists of supports are converted by
// supports_value, so their nesting matches the text form.
Result<JsonValue> box_budget_report_value(const BoxBudgetReport& r) {
  JsonValue o = JsonValue::object();
  o.set("max_boxes", JsonValue::uint(r.max_boxes));
  o.set("boxes_before", JsonValue::uint(r.boxes_before));
  o.set("boxes_after", JsonValue::uint(r.boxes_after));
  o.set("effects_before", JsonValue::uint(r.effects_before));
  o.set("effects_after", JsonValue::uint(r.effects_after));
  o.set("engaged", JsonValue::boolean(r.engaged));
  o.set("dropped", supports_value(r.dropped));
  o.set("cascade_dropped", supports_value(r.cascade_dropped));
  return o;
}

Result<JsonValue> table_budget_report_value(const TableBudgetReport& r) {
  JsonValue o = JsonValue::object();
  o.set("max_tables", JsonValue::uint(r.max_tables));
  o.set("min_arity", JsonValue::uint(r.min_arity));
  o.set("tables_before", JsonValue::uint(r.tables_before));
  o.set("tables_after", JsonValue::uint(r.tables_after));
  // Both arity arrays are converted whole, zeros included, which keeps each count at the index it
  // has in the record.
  o.set("arity_before", uint_array_value(r.arity_before));
  o.set("arity_after", uint_array_value(r.arity_after));
  o.set("engaged", JsonValue::boolean(r.engaged));
  o.set("dropped", supports_value(r.dropped));
  o.set("cascade_dropped", supports_value(r.cascade_dropped));
  return o;
}

Result<JsonValue> rebalance_report_value(const RebalanceReport& r) {
  JsonValue o = JsonValue::object();
  o.set("adopted", JsonValue::boolean(r.adopted));
  o.set("step", JsonValue::f64(r.step));
  o.set("supports", JsonValue::uint(r.supports));
  o.set("excluded", supports_value(r.excluded));
  o.set("holdout_rows", JsonValue::uint(r.holdout_rows));
  // The optional goes in through opt_f64_value, so the key is set whether or not a deviance was
  // recorded.
  o.set("holdout_deviance_before", opt_f64_value(r.holdout_deviance_before));
  o.set("holdout_deviance_after", opt_f64_value(r.holdout_deviance_after));
  return o;
}

// Has no text counterpart here: the ranked path is available only as a tree. The deviances are
// gathered in a separate array first and then moved into the object, so that array must not be
// used after the set call.
Result<JsonValue> ranked_path_report_value(const RankedPathReport& r) {
  JsonValue o = JsonValue::object();
  JsonValue deviance = JsonValue::array();
  for (const double d : r.oob_deviance) deviance.push(JsonValue::f64(d));
  o.set("sizes", uint_array_value(r.sizes));
  o.set("oob_deviance", std::move(deviance));
  o.set("best", JsonValue::uint(r.best));
  o.set("oob_rows", JsonValue::uint(r.oob_rows));
  return o;
}

// Changes the caller's object in place instead of returning a new one. The list is completed
// before it is attached, and an empty span still leaves an empty array under the key.
Result<void> table_score_value(JsonValue& object, std::span<const TableScore> scores) {
  JsonValue list = JsonValue::array();
  for (const TableScore& s : scores) {
    JsonValue o = JsonValue::object();
    o.set("u", support_value(s.u));
    o.set("order", JsonValue::uint(s.order));
    o.set("mean_gain", JsonValue::f64(s.mean_gain));
    o.set("se_gain", JsonValue::f64(s.se_gain));
    o.set("variance", JsonValue::f64(s.variance));
    o.set("sticky", JsonValue::boolean(s.sticky));
    o.set("selected", JsonValue::boolean(s.selected));
    list.push(std::move(o));
  }
  object.set("table_scores", std::move(list));
  return {};
}

}  // namespace vostrel::report
