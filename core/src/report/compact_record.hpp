#pragma once
// The compact form shared by the report writers: members in the record's
// field order, no whitespace, null for an absent option or a non-finite float,
// small-integer maps as objects keyed by decimal text in ascending order.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "serialize/json_writer.hpp"

namespace vostrel::report {

// The writer every compact report starts from.
inline JsonWriter compact_writer(std::string_view label) {
  return JsonWriter(JsonLayout::Compact, NonFinite::WriteNull, label);
}

inline void member_opt_string(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.write_string(*v);
  } else {
    w.write_null();
  }
}

inline void member_opt_f64(JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  w.key(key);
  if (v) {
    w.write_f64(*v);
  } else {
    w.write_null();
  }
}

// {"2":144,"3":512}, or {} when empty.
inline void member_count_map(JsonWriter& w, std::string_view key, const std::map<std::uint8_t, std::uint64_t>& m) {
  w.key(key);
  w.begin_object();
  for (const auto& [k, count] : m) {
    w.key(static_cast<std::uint64_t>(k));
    w.write_u64(count);
  }
  w.end_object();
}

// The text of one compact document written by `body(writer)`.
template <class Body>
Result<std::string> compact_text(std::string_view label, Body&& body) {
  JsonWriter w = compact_writer(label);
  body(w);
  return std::move(w).finish();
}

}  // namespace vostrel::report
