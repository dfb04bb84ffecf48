#pragma once
// Builds a JsonValue through the member-by-member calls of JsonWriter, so one
// template walker can produce both a record-order text (JsonWriter) and a
// generic value whose objects sort their keys (this builder). A float32 is
// widened to float64 as it enters, as JsonValue::f32 does.
//
// Misuse (a member without a key, unbalanced containers) is a programming
// error of the walker; allocation failure throws std::bad_alloc, which the
// caller turns into its error.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "serialize/json_value.hpp"

namespace vostrel {

class JsonValueBuilder {
 public:
  void begin_object() { open(JsonValue::object()); }
  void begin_array() { open(JsonValue::array()); }
  void end_object() { close(); }
  void end_array() { close(); }

  void key(std::string_view k) { key_.assign(k); }

  void write_null() { put(JsonValue::null()); }
  void write_bool(bool v) { put(JsonValue::boolean(v)); }
  void write_u64(std::uint64_t v) { put(JsonValue::uint(v)); }
  void write_i64(std::int64_t v) { put(JsonValue::sint(v)); }
  void write_f32(float v) { put(JsonValue::f32(v)); }
  void write_f64(double v) { put(JsonValue::f64(v)); }
  void write_string(std::string_view s) { put(JsonValue::string(std::string(s))); }

  void write_f32_array(std::span<const float> v) { write_array(v, [this](float x) { write_f32(x); }); }
  void write_f64_array(std::span<const double> v) { write_array(v, [this](double x) { write_f64(x); }); }
  template <class U>
    requires std::is_unsigned_v<U>
  void write_uint_array(std::span<const U> v) {
    write_array(v, [this](U x) { write_u64(x); });
  }
  void write_string_array(std::span<const std::string> v) {
    write_array(v, [this](const std::string& x) { write_string(x); });
  }

  void member_null(std::string_view k) { key(k); write_null(); }
  void member_bool(std::string_view k, bool v) { key(k); write_bool(v); }
  void member_u64(std::string_view k, std::uint64_t v) { key(k); write_u64(v); }
  void member_f32(std::string_view k, float v) { key(k); write_f32(v); }
  void member_f64(std::string_view k, double v) { key(k); write_f64(v); }
  void member_string(std::string_view k, std::string_view v) { key(k); write_string(v); }

  // The value built; the builder is left empty.
  JsonValue finish() && { return std::move(root_); }

 private:
  struct Frame {
    JsonValue value;
    std::string key;  // its key in the enclosing object
  };

  template <class V, class F>
  void write_array(std::span<V> v, F&& each) {
    JsonArray a;
    a.reserve(v.size());
    frames_.push_back({JsonValue::array(std::move(a)), std::move(key_)});
    for (const auto& x : v) each(x);
    close();
  }

  void open(JsonValue v) { frames_.push_back({std::move(v), std::move(key_)}); }

  void close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    key_ = std::move(f.key);
    put(std::move(f.value));
  }

  void put(JsonValue v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return;
    }
    JsonValue& top = frames_.back().value;
    if (top.as_object()) {
      top.set(std::move(key_), std::move(v));
    } else {
      top.push(std::move(v));
    }
    key_.clear();
  }

  std::vector<Frame> frames_;
  std::string key_;
  JsonValue root_;
};

}  // namespace vostrel
