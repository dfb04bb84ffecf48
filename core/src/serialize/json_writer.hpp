#pragma once
// The JSON writer: one pass, appending to one text buffer, in the pretty layout
// (two-space indent, every member and element on its own line, empty containers
// as {} and [], no final newline) or the compact layout (no whitespace at all).
// Record writers call it member by member in the record's field order:
//
//   JsonWriter w(JsonLayout::Pretty, NonFinite::Refuse, "model document");
//   w.begin_object();
//   w.key("format_version"); w.write_u64(1);
//   w.key("borders"); w.write_f32_array(grid.borders);
//   w.end_object();
//   Result<std::string> text = std::move(w).finish();
//
// Value forms: a record is an object in field order; an absent option is null
// (its key still written); a pair is a 2-element array; FeatureId and
// TsEncodingId are their bare values; a unit variant is "Name"; a variant with
// fields is {"Name":{...}}; a variant with one unnamed value is {"Name":value}.
// Floats follow json_float.hpp at their own width; strings escape '"', '\\' and
// bytes below 0x20 (\b \t \n \f \r, else \u00xx) and pass every other byte.
//
// Failures are kept, not thrown: the first one is returned by finish() and every
// later write is skipped. Under NonFinite::Refuse a NaN or infinity fails with the
// serialization error "non-finite float {v} at {path}" (path as in
// model.trees[3][1].leaves[0]); a buffer that cannot grow fails out of memory
// "{label} allocation failed"; a misuse of the writer (a member without a key,
// unbalanced containers) fails with an internal error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error/error.hpp"

namespace vostrel {

enum class JsonLayout : std::uint8_t { Pretty, Compact };

// What a NaN or infinity becomes: null (reports and exports) or a refusal naming
// the member path (saved documents, which must load back).
enum class NonFinite : std::uint8_t { WriteNull, Refuse };

// Appends s as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view s);

class JsonWriter {
 public:
  // The label names the text in an allocation failure; it is borrowed (a
  // literal), so making a writer allocates nothing that could fail unseen.
  explicit JsonWriter(JsonLayout layout, NonFinite non_finite = NonFinite::WriteNull,
                      std::string_view label = "JSON text");

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // The key of the next member of the open object; its value follows.
  void key(std::string_view k);
  // A key written as the decimal digits of k (maps keyed by small integers).
  void key(std::uint64_t k);

  void write_null();
  void write_bool(bool v);
  void write_u64(std::uint64_t v);
  void write_i64(std::int64_t v);
  void write_f32(float v);
  void write_f64(double v);
  void write_string(std::string_view s);

  // Arrays of scalars.
  void write_f32_array(std::span<const float> v);
  void write_f64_array(std::span<const double> v);
  template <class U>
    requires std::is_unsigned_v<U>
  void write_uint_array(std::span<const U> v) {
    begin_array();
    for (U x : v) write_u64(x);
    end_array();
  }
  void write_string_array(std::span<const std::string> v);

  // Members: the key, then the value.
  void member_null(std::string_view k) { key(k); write_null(); }
  void member_bool(std::string_view k, bool v) { key(k); write_bool(v); }
  void member_u64(std::string_view k, std::uint64_t v) { key(k); write_u64(v); }
  void member_i64(std::string_view k, std::int64_t v) { key(k); write_i64(v); }
  void member_f32(std::string_view k, float v) { key(k); write_f32(v); }
  void member_f64(std::string_view k, double v) { key(k); write_f64(v); }
  void member_string(std::string_view k, std::string_view v) { key(k); write_string(v); }

  JsonLayout layout() const { return layout_; }
  NonFinite non_finite() const { return non_finite_; }
  bool ok() const { return !error_.has_value(); }
  // The text so far.
  const std::string& text() const { return out_; }
  // Where the next value goes, as in model.trees[3][1]; "$" at the top.
  std::string path() const;

  // The text, or the first failure; also fails when a container is left open or
  // nothing was written.
  Result<std::string> finish() &&;

 private:
  struct Frame {
    bool object = false;
    bool has_members = false;
    bool key_pending = false;  // objects: a key was written, its value has not begun
    std::uint64_t index = 0;   // arrays: the next element's index
    std::string key;           // objects: the current member's key, kept for paths
  };

  // Separator, indent and bookkeeping before a value; false once a failure is kept.
  bool begin_value();
  void open(bool object);
  void close(bool object);
  void separator(Frame& f);
  void indent(std::size_t depth);
  void write_non_finite(double v);
  void fail_with(CoreError e);
  void fail_allocation();
  template <class F>
  void guarded(F&& body);

  std::string out_;
  std::vector<Frame> stack_;
  std::optional<CoreError> error_;
  std::string_view label_;
  JsonLayout layout_;
  NonFinite non_finite_;
  bool top_written_ = false;
};

}  // namespace vostrel
