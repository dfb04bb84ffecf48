#pragma once
// Shared helpers of the JSON reader tests: run a reader over a whole text and
// give back its error text, or the value.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "serialize/json_read/json_read.hpp"

namespace vostrel::json_read_test {

// The full error text of reading `text` with `read` (then only whitespace), or
// "ok" when it reads. Fails the test when the error is not a serialization one.
template <class Read>
std::string error_of(std::string_view text, Read&& read) {
  auto r = read_json_text(text, read);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind, ErrorKind::Serialization) << r.error().message;
  return r.error().message;
}

// The value read from `text`; fails the test on an error.
template <class Read>
auto value_of(std::string_view text, Read&& read) {
  auto r = read_json_text(text, read);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? std::string() : r.error().message);
  return r ? std::move(*r) : typename decltype(r)::value_type{};
}

// Skips one value: the reader shape of the skipper.
inline Result<int> skip_reader(JsonCursor& c) {
  VOSTREL_CHECK(c.skip_value());
  return 0;
}

}  // namespace vostrel::json_read_test
