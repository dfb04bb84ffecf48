#pragma once
// The generic JSON value for reports assembled as values rather than written as
// records: every object is a map ordered by the bytes of its keys (a prefix sorts
// first, non-ASCII bytes after ASCII), whatever the insertion order. A float32
// enters as its float64 widening (f32 0.1 is written 0.10000000149011612).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "serialize/json_writer.hpp"

namespace vostrel {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
// std::less<std::string> compares as unsigned char: byte order.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

class JsonValue {
 public:
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

  JsonValue() = default;  // null

  static JsonValue null() { return {}; }
  static JsonValue boolean(bool v) { return JsonValue(Storage(std::in_place_index<1>, v)); }
  static JsonValue uint(std::uint64_t v) { return JsonValue(Storage(std::in_place_index<2>, v)); }
  static JsonValue sint(std::int64_t v) { return JsonValue(Storage(std::in_place_index<3>, v)); }
  static JsonValue f64(double v) { return JsonValue(Storage(std::in_place_index<4>, v)); }
  static JsonValue f32(float v) { return f64(static_cast<double>(v)); }
  static JsonValue string(std::string v) { return JsonValue(Storage(std::in_place_index<5>, std::move(v))); }
  static JsonValue array(JsonArray v = {}) { return JsonValue(Storage(std::in_place_index<6>, std::move(v))); }
  static JsonValue object(JsonObject v = {}) { return JsonValue(Storage(std::in_place_index<7>, std::move(v))); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }

  // Objects: inserts or replaces the member; a key given as an integer is its decimal text.
  // Calling these on a value of another type turns it into an empty object first.
  JsonValue& set(std::string key, JsonValue v);
  JsonValue& set(std::uint64_t decimal_key, JsonValue v);
  // Arrays: appends; a value of another type becomes an empty array first.
  JsonValue& push(JsonValue v);

  const bool* as_bool() const { return std::get_if<1>(&v_); }
  const std::uint64_t* as_uint() const { return std::get_if<2>(&v_); }
  const std::int64_t* as_int() const { return std::get_if<3>(&v_); }
  const double* as_f64() const { return std::get_if<4>(&v_); }
  const std::string* as_string() const { return std::get_if<5>(&v_); }
  const JsonArray* as_array() const { return std::get_if<6>(&v_); }
  JsonArray* as_array() { return std::get_if<6>(&v_); }
  const JsonObject* as_object() const { return std::get_if<7>(&v_); }
  JsonObject* as_object() { return std::get_if<7>(&v_); }

  friend bool operator==(const JsonValue&, const JsonValue&);

 private:
  using Storage =
      std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray, JsonObject>;
  explicit JsonValue(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

// Writes the value where the writer stands (as a member's value, an element, or the whole text).
void write_json_value(JsonWriter& w, const JsonValue& v);

// The whole text of one value.
Result<std::string> json_value_text(const JsonValue& v, JsonLayout layout,
                                    NonFinite non_finite = NonFinite::WriteNull);

}  // namespace vostrel
