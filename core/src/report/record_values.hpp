#pragma once
// What the report value builders share (objects whose keys come out in
// byte order): an array of small integers, and null for an absent float.
#include <cstdint>
#include <optional>
#include <span>

#include "serialize/json_value.hpp"

namespace vostrel::report {

inline JsonValue uint_array_value(std::span<const std::uint32_t> values) {
  JsonValue v = JsonValue::array();
  for (const std::uint32_t x : values) v.push(JsonValue::uint(x));
  return v;
}

inline JsonValue opt_f64_value(const std::optional<double>& v) { return v ? JsonValue::f64(*v) : JsonValue::null(); }

}  // namespace vostrel::report
