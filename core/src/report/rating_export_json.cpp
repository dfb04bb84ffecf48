/*
 * Turns rating exports into JSON text or into a generic JSON value. One set of emit templates
 * walks the export and calls the same member functions on either a JsonWriter or a
 * JsonValueBuilder, so both forms carry the same members. The multiclass writer first gathers the
 * classes' values in one object and then prints that object, while the single export goes straight
 * to text. Long walks ask the interrupt between parts and give up with its error. The functions at
 * the end lend single pieces of the walk to other exports.
 */
#include "report/rating_export_json.hpp"

#include <new>
#include <stdexcept>

#include "parallel/interrupt.hpp"
#include "scoring/multiclass.hpp"
#include "serialize/json_forms.hpp"
#include "serialize/json_value_builder.hpp"
#include "serialize/schema_writers.hpp"
#include "serialize/table_writers.hpp"

namespace vostrel {
namespace {

constexpr std::string_view kPrettyPrefix = "could not serialize RatingExport JSON: ";
constexpr std::string_view kValuePrefix = "rating export to JSON value: ";
constexpr std::string_view kMulticlassPrefix = "could not serialize multiclass tables JSON: ";

// The walker under both forms: W is a JsonWriter (record order, float32 at its
// own width) or a JsonValueBuilder (sorted keys, float32 widened).

template <class W>
void optional_f64s(W& w, std::string_view key, const std::optional<std::vector<double>>& v) {
  w.key(key);
  // The test is on the option, not on its length: a vector that is present but empty comes out as
  // [], an absent one as null.
  if (v) {
    w.write_f64_array(*v);
  } else {
    w.write_null();
  }
}

template <class W>
void emit_axis(W& w, const RatingAxis& a) {
  w.begin_object();
  w.member_u64("raw", a.raw);
  w.member_string("name", a.name);
  w.key("borders");
  w.write_f32_array(a.borders);
  w.member_u64("cells", a.cells);
  w.key("levels");
  // An axis with an empty level list gets [], and one without levels gets null, so the two stay
  // distinct for a reader.
  if (a.levels) {
    w.begin_array();
    for (const RatingLevel& l : *a.levels) {
      w.begin_object();
      w.member_string("label", l.label);
      w.member_u64("cell", l.cell);
      w.key("members");
      w.write_string_array(l.members);
      w.member_bool("synthetic", l.synthetic);
      w.end_object();
    }
    w.end_array();
  } else {
    w.write_null();
  }
  w.key("default_cell");
  // Tests whether a cell is set, not its number, so default cell 0 is written as 0 and not as
  // null.
  if (a.default_cell) {
    w.write_u64(*a.default_cell);
  } else {
    w.write_null();
  }
  w.end_object();
}

template <class W>
void emit_table(W& w, const RatingTable& t) {
  w.begin_object();
  json_forms::feature_ids(w, "feature_set", t.feature_set);
  w.key("feature_names");
  w.write_string_array(t.feature_names);
  w.key("axes");
  w.begin_array();
  for (const RatingAxis& a : t.axes) emit_axis(w, a);
  w.end_array();
  w.key("shape");
  w.write_uint_array(std::span<const std::uint32_t>(t.shape));
  w.key("values");
  w.write_f64_array(t.values);
  optional_f64s(w, "relativities", t.relativities);
  w.key("support");
  w.write_f64_array(t.support);
  optional_f64s(w, "se_band", t.se_band);
  w.member_f64("variance", t.variance);
  w.member_f64("sobol", t.sobol);
  w.end_object();
}

template <class W>
void emit_box(W& w, const RatingBox& b) {
  w.begin_object();
  w.key("thresholds");
  w.write_f32_array(b.thresholds);
  w.key("missing_left");
  w.begin_array();
  for (const bool m : b.missing_left) w.write_bool(m);
  w.end_array();
  w.key("categorical_low_cells");
  w.begin_array();
  // An absent entry still takes its place as null, so positions in the array match those in the
  // box. Lists {absent, {2, 5}} give [null,[2,5]].
  for (const auto& cells : b.categorical_low_cells) {
    if (cells) {
      w.write_uint_array(std::span<const std::uint32_t>(*cells));
    } else {
      w.write_null();
    }
  }
  w.end_array();
  w.key("octants");
  w.write_f64_array(b.octants);
  w.end_object();
}

template <class W>
void emit_factored(W& w, const RatingFactored& f) {
  w.begin_object();
  json_forms::feature_ids(w, "feature_set", f.feature_set);
  w.key("feature_names");
  w.write_string_array(f.feature_names);
  w.key("boxes");
  w.begin_array();
  for (const RatingBox& b : f.boxes) emit_box(w, b);
  w.end_array();
  w.member_f64("variance", f.variance);
  w.member_f64("sobol", f.sobol);
  w.end_object();
}

// The document, or the interrupt's error once a call is interrupted between
// two of its tables or effects: a deep model's document takes a large share of
// a second, and what was written before the stop is no document.
template <class W>
[[nodiscard]] Result<void> emit_export(W& w, const RatingExport& e) {
  // The calls below fix the member order of the pretty text. The value form sorts its keys, so
  // moving a call changes the text but not the value.
  w.begin_object();
  w.member_u64("format_version", e.format_version);
  w.member_u64("schema_version", e.schema_version);
  json_forms::exactness_mode(w, e.mode);
  json_forms::link(w, e.link);
  json_forms::objective(w, e.objective);
  w.member_f64("f0", e.f0);
  json_forms::ref_measure(w, "reference_measure", e.reference_measure);
  w.key("tables");
  w.begin_array();
  for (const RatingTable& t : e.tables) {
    // Asked before the table starts, so a table once begun is written whole. A stop here leaves
    // the array and the object open, which is why a caller must return the error and drop the
    // writer without calling finish().
    VOSTREL_CHECK(parallel::check_interrupt());
    emit_table(w, t);
  }
  w.end_array();
  w.key("factored");
  w.begin_array();
  for (const RatingFactored& f : e.factored) {
    VOSTREL_CHECK(parallel::check_interrupt());
    emit_factored(w, f);
  }
  w.end_array();
  w.end_object();
  return {};
}

CoreError value_allocation_failed() { return allocation_failed("rating export value"); }

// f()'s result, or the value's out of memory where it ran out.
template <class F>
auto value_step(F&& f) -> decltype(f()) {
  // Turns the two exceptions that a growing container throws, bad_alloc for memory and
  // length_error for a size past its limit, into one out-of-memory error. Other exceptions pass
  // through, and an error that f() returns as its Result is handed back unchanged, without the
  // prefix.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return fail(writer_failure(kValuePrefix, value_allocation_failed()));
  } catch (const std::length_error&) {
    return fail(writer_failure(kValuePrefix, value_allocation_failed()));
  }
}

// Writes `v` as write_json_value does, asking the interrupt before each member
// or element of its first `depth` levels (the classes, their documents' parts
// and tables): a deep model's documents take most of a second to write.
[[nodiscard]] Result<void> write_value_checked(JsonWriter& w, const JsonValue& v, int depth) {
  // Scalars, and whatever lies below the last checked level, are written in one go. Testing the
  // type here also means that the rest of the function sees just arrays and objects, so the
  // dereferences of as_array() and as_object() rely on it.
  if (depth == 0 || (v.type() != JsonValue::Type::Array && v.type() != JsonValue::Type::Object)) {
    write_json_value(w, v);
    return {};
  }
  if (v.type() == JsonValue::Type::Array) {
    w.begin_array();
    for (const JsonValue& e : *v.as_array()) {
      VOSTREL_CHECK(parallel::check_interrupt());
      VOSTREL_CHECK(write_value_checked(w, e, depth - 1));
    }
    w.end_array();
    return {};
  }
  w.begin_object();
  for (const auto& [k, e] : *v.as_object()) {
    VOSTREL_CHECK(parallel::check_interrupt());
    // The key has to come directly before its value, so the interrupt is asked before the key and
    // not between the two.
    w.key(k);
    VOSTREL_CHECK(write_value_checked(w, e, depth - 1));
  }
  w.end_object();
  return {};
}

}  // namespace

Result<std::string> write_rating_export_json(const RatingExport& e) {
  JsonWriter w(JsonLayout::Pretty, NonFinite::WriteNull, "rating export");
  VOSTREL_CHECK(emit_export(w, e));
  auto text = std::move(w).finish();
  // The writer's member calls report nothing here, so its failure first shows in the result of
  // finish(). An interrupt has already returned above and so does not get this prefix.
  if (!text) return fail(writer_failure(kPrettyPrefix, text.error()));
  return text;
}

Result<JsonValue> rating_export_value(const RatingExport& e) {
  // The whole build runs inside the step because the builder allocates as it goes, so memory can
  // run out at any member.
  return value_step([&]() -> Result<JsonValue> {
    JsonValueBuilder b;
    VOSTREL_CHECK(emit_export(b, e));
    return std::move(b).finish();
  });
}

Result<std::string> write_multiclass_tables_json(std::span<const std::string> labels, const ClassExport& export_of) {
  // The label check allocates too: its memory running out is the value's.
  JsonValue all;
  VOSTREL_CHECK(value_step([&]() -> Result<void> {
    VOSTREL_CHECK(check_unique_class_labels(labels));
    all = JsonValue::object();
    return {};
  }));
  // Classes are asked for in label order, and the first error ends the call, so later exports are
  // not built. The share in `e` is dropped at the end of each turn, before the next class is asked
  // for.
  for (std::size_t c = 0; c < labels.size(); ++c) {
    // Outside the value's steps: what building the export throws is the export's.
    const std::shared_ptr<const RatingExport> e = VOSTREL_TRY(export_of(c));
    VOSTREL_CHECK(value_step([&]() -> Result<void> {
      // The inner call already catches its own lack of memory; the step around it covers the
      // growth of `all`. Keys sort by bytes, so labels {"b", "a"} are built b first but printed a
      // first.
      all.set(labels[c], VOSTREL_TRY(rating_export_value(*e)));
      return {};
    }));
  }
  // The text json_value_text(all, JsonLayout::Pretty) gives, written with checks.
  JsonWriter w(JsonLayout::Pretty, NonFinite::WriteNull, "JSON value text");
  // With depth 3 the interrupt is asked before each class, then before each member of its
  // document, then before each element of a member such as "tables". At depth 0 a table is written
  // without further checks.
  VOSTREL_CHECK(write_value_checked(w, all, 3));
  auto text = std::move(w).finish();
  if (!text) return fail(writer_failure(kMulticlassPrefix, text.error()));
  return text;
}

Result<std::string> write_multiclass_tables_json(std::span<const std::string> labels,
                                                 std::span<const RatingExport> exports) {
  // The writer asks for index c below labels.size(), so equal lengths are what keep exports[c] in
  // range.
  if (labels.size() != exports.size()) {
    return fail(CoreError::shape_mismatch(
        str_cat("multiclass tables labels len ", labels.size(), " != exports len ", exports.size())));
  }
  // Shares of nothing: the caller keeps the exports.
  return write_multiclass_tables_json(labels, [&](std::size_t c) -> Result<std::shared_ptr<const RatingExport>> {
    // An empty owner with a plain pointer gives a shared_ptr that counts and deletes nothing. It
    // is valid only while `exports` lives, which covers this call because the writer keeps no
    // share after it returns.
    return std::shared_ptr<const RatingExport>(std::shared_ptr<void>(), &exports[c]);
  });
}

// Gives other files the axis form used inside the tables, so a change to emit_axis changes both.
void write_rating_axis_json(JsonWriter& w, const RatingAxis& axis) { emit_axis(w, axis); }

void write_link_json(JsonWriter& w, Link link) { json_forms::link(w, link); }

void write_feature_set_json(JsonWriter& w, const FeatureSet& u) { json_forms::feature_ids(w, "feature_set", u); }

void write_axis_json(JsonWriter& w, std::span<const AxisId> axes) { serialize_axis_ids_json(w, axes); }

void write_borders_json(JsonWriter& w, std::span<const float> borders) { serialize_borders_field_json(w, borders); }

void write_tensor_json(JsonWriter& w, std::string_view key, const Tensor& t) { serialize_tensor_json(w, key, t); }

void write_skipped_json(JsonWriter& w, const std::optional<std::string>& skipped) {
  w.key("skipped");
  // An empty reason is still written as a string; null means that no reason is set.
  if (skipped) {
    w.write_string(*skipped);
  } else {
    w.write_null();
  }
}

}  // namespace vostrel
