/*
 * Parses a JSON text into a JsonValue by recursive descent over one cursor. read_value picks a
 * reader from the next byte, and the object and array readers call it again for their contents.
 * Each container is opened and closed through the cursor, and the first error ends the whole
 * parse.
 */
#include "serialize/json_value_read.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "serialize/json_read/cursor.hpp"

namespace vostrel {
namespace {

// Declared early because objects and arrays recurse into it.
Result<JsonValue> read_value(JsonCursor& c);

Result<void> expect_byte(JsonCursor& c, char byte, std::string_view what, std::string_view message) {
  const int b = c.peek();
  if (b < 0) return fail(c.error_eof(what));
  if (b != byte) return fail(c.error_here(message));
  c.bump();
  return {};
}

// After a member or element: true at the closing bracket (consumed), false
// after a comma.
Result<bool> at_close(JsonCursor& c, char close, std::string_view what) {
  const int b = c.peek();
  if (b < 0) return fail(c.error_eof(what));
  if (b == close) {
    c.close_container();
    return true;
  }
  if (b != ',') return fail(c.error_here(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`"));
  c.bump();
  return false;
}

Result<JsonValue> read_object(JsonCursor& c) {
  VOSTREL_CHECK(c.open_container());
  JsonValue out = JsonValue::object();
  // The empty object is settled before the loop. Inside the loop a key is required, so a closing
  // brace straight after a comma is an error.
  if (c.peek() == '}') {
    c.close_container();
    return out;
  }
  for (;;) {
    const int k = c.peek();
    if (k < 0) return fail(c.error_eof("an object"));
    if (k != '"') return fail(c.error_here("key must be a string"));
    std::string key(VOSTREL_TRY(c.read_string_token()));
    VOSTREL_CHECK(expect_byte(c, ':', "an object", "expected `:`"));
    // set() replaces an existing member, so the last of several equal keys wins: {"a":1,"a":2}
    // yields 2.
    out.set(std::move(key), VOSTREL_TRY(read_value(c)));
    if (VOSTREL_TRY(at_close(c, '}', "an object"))) return out;
  }
}

Result<JsonValue> read_array(JsonCursor& c) {
  VOSTREL_CHECK(c.open_container());
  JsonValue out = JsonValue::array();
  // Tested only once, before the first element; after a comma the loop goes straight to
  // read_value.
  if (c.peek() == ']') {
    c.close_container();
    return out;
  }
  for (;;) {
    out.push(VOSTREL_TRY(read_value(c)));
    if (VOSTREL_TRY(at_close(c, ']', "a list"))) return out;
  }
}

Result<JsonValue> read_number(JsonCursor& c) {
  const JsonNumber n = VOSTREL_TRY(c.read_number_token());
  if (n.integral && !n.negative) return JsonValue::uint(n.magnitude);
  // Up to 2^63 - 1 the magnitude fits int64 and can be negated after the cast.
  if (n.integral && n.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return JsonValue::sint(-static_cast<std::int64_t>(n.magnitude));
  // Magnitude 2^63 has no positive int64 counterpart, so -9223372036854775808 is returned as the
  // minimum instead of being negated.
  if (n.integral) return JsonValue::sint(std::numeric_limits<std::int64_t>::min());
  return JsonValue::f64(VOSTREL_TRY(number_to_float<double>(c, n)));
}

Result<JsonValue> read_value(JsonCursor& c) {
  switch (c.peek()) {
    // peek() reports the end of the input as a negative number.
    case -1:
      return fail(c.error_eof("a value"));
    case '{':
      return read_object(c);
    case '[':
      return read_array(c);
    case '"':
      return JsonValue::string(std::string(VOSTREL_TRY(c.read_string_token())));
    case 't':
    case 'f':
      return JsonValue::boolean(VOSTREL_TRY(c.read_bool_literal()));
    case 'n':
      VOSTREL_CHECK(c.expect_ident("null"));
      return JsonValue::null();
    default:
      return read_number(c);
  }
}

}  // namespace

Result<JsonValue> parse_json_value(std::string_view text) {
  JsonCursor c(text);
  JsonValue v = VOSTREL_TRY(read_value(c));
  // Without this check, text after the first complete value would go unnoticed.
  VOSTREL_CHECK(expect_end(c));
  return v;
}

}  // namespace vostrel
