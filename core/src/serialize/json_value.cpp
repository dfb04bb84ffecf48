/*
 * Edits, compares and writes generic JSON values. Writing walks the value recursively and drives a
 * JsonWriter, which keeps the first failure until json_value_text collects it through finish().
 */
#include "serialize/json_value.hpp"

#include <charconv>

namespace vostrel {

// Compares the held alternative before its content, so uint(1) and sint(1) differ, and a NaN
// differs from itself.
bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

JsonValue& JsonValue::set(std::string key, JsonValue v) {
  // The emplace discards whatever the value held before.
  if (!as_object()) v_.emplace<7>();
  return (*as_object())[std::move(key)] = std::move(v);
}

JsonValue& JsonValue::set(std::uint64_t decimal_key, JsonValue v) {
  // The largest 64-bit key has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof(buf), decimal_key);
  return set(std::string(buf, res.ptr), std::move(v));
}

JsonValue& JsonValue::push(JsonValue v) {
  if (!as_array()) v_.emplace<6>();
  return as_array()->emplace_back(std::move(v));
}

void write_json_value(JsonWriter& w, const JsonValue& v) {
  // Type follows the order of the Storage alternatives, which is why each dereference below finds
  // its pointer non-null.
  switch (v.type()) {
    case JsonValue::Type::Null: return w.write_null();
    case JsonValue::Type::Bool: return w.write_bool(*v.as_bool());
    case JsonValue::Type::UInt: return w.write_u64(*v.as_uint());
    case JsonValue::Type::Int: return w.write_i64(*v.as_int());
    case JsonValue::Type::Float: return w.write_f64(*v.as_f64());
    case JsonValue::Type::String: return w.write_string(*v.as_string());
    case JsonValue::Type::Array:
      w.begin_array();
      for (const JsonValue& e : *v.as_array()) write_json_value(w, e);
      w.end_array();
      return;
    case JsonValue::Type::Object:
      w.begin_object();
      for (const auto& [k, e] : *v.as_object()) {
        w.key(k);
        write_json_value(w, e);
      }
      w.end_object();
      return;
  }
}

Result<std::string> json_value_text(const JsonValue& v, JsonLayout layout, NonFinite non_finite) {
  JsonWriter w(layout, non_finite, "JSON value text");
  write_json_value(w, v);
  return std::move(w).finish();
}

}  // namespace vostrel
