/*
 * Does the work of the record readers that needs no template: scalar parsing, key lookup, the
 * separators between members or elements, and the wording of errors. The header's templates run
 * the loops and call in here between values, all on one shared cursor. Code that judges a byte
 * peeks first, which also moves past whitespace, so a following offset is that of the byte itself.
 * The separator helpers consume a comma but leave a closing bracket in place, so the caller can
 * still report a missing field there before it closes the container.
 */
#include "serialize/json_read/record.hpp"

#include <new>
#include <stdexcept>

namespace vostrel {

namespace {

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`" over the items' names.
template <class Spec>
std::string choice_text(std::span<const Spec> items) {
  // An empty span matches neither short form and ends as the bare text "one of ".
  if (items.size() == 1) return str_cat("`", items[0].name, "`");
  if (items.size() == 2) return str_cat("`", items[0].name, "` or `", items[1].name, "`");
  std::string out = "one of ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += str_cat("`", items[i].name, "`");
  }
  return out;
}

}  // namespace

std::string variant_list_text(std::span<const VariantSpec> variants) { return choice_text(variants); }

std::string field_list_text(std::span<const FieldSpec> fields) { return choice_text(fields); }

// The offset is taken after the peek and before describe_value, so the error stays at the value's
// first byte however far the description reads.
CoreError invalid_type_error(JsonCursor& c, std::string_view expected) {
  c.peek();
  const std::size_t at = c.offset();
  auto found = c.describe_value();
  if (!found) return std::move(found).error();
  return c.error_at(at, str_cat("invalid type: ", *found, ", expected ", expected));
}

Result<std::string> copy_text(std::string_view s) {
  try {
    return std::string(s);
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("json string"));
  } catch (const std::length_error&) {
    return fail(allocation_failed("json string"));
  }
}

namespace detail {

// With a maximum of 255, `256` and `-1` fail as invalid values and `1.0` as an invalid type. The
// narrowing casts in read_u8 and its siblings rely on this range check.
Result<std::uint64_t> read_unsigned(JsonCursor& c, std::uint64_t max, std::string_view expected) {
  const int b = c.peek();
  if (b != '-' && !(b >= '0' && b <= '9')) return fail_invalid_type<std::uint64_t>(c, expected);
  const std::size_t at = c.offset();
  const JsonNumber n = VOSTREL_TRY(c.read_number_token());
  if (!n.integral) {
    // A fraction or an exponent is a float, even when whole (`1.0`, `1e2`).
    const double v = VOSTREL_TRY(number_to_float<double>(c, n));
    return fail(c.error_at(at, str_cat("invalid type: ", describe_float(v), ", expected ", expected)));
  }
  // `-0` is the integer zero and reads as 0.
  if ((n.negative && n.magnitude != 0) || n.magnitude > max) {
    return fail(c.error_at(at, str_cat("invalid value: ", describe_integer(n), ", expected ", expected)));
  }
  return n.magnitude;
}

// There is no test for an integral token, so `3` is accepted and reads as 3.0.
template <class F>
Result<F> read_float(JsonCursor& c, std::string_view expected) {
  const int b = c.peek();
  if (b != '-' && !(b >= '0' && b <= '9')) return fail_invalid_type<F>(c, expected);
  const JsonNumber n = VOSTREL_TRY(c.read_number_token());
  return number_to_float<F>(c, n);
}

template Result<float> read_float<float>(JsonCursor&, std::string_view);
template Result<double> read_float<double>(JsonCursor&, std::string_view);

// Returns fields.size() for an unknown key, which the object reader tests for. A found index is
// also the field's bit in the mask of fields given.
std::size_t find_field(std::span<const FieldSpec> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name.size() == key.size() && fields[i].name == key) return i;
  }
  return fields.size();
}

Result<void> expect_colon(JsonCursor& c) {
  const int b = c.peek();
  if (b < 0) return fail(c.error_eof("an object"));
  if (b != ':') return fail(c.error_here("expected `:`"));
  c.bump();
  return {};
}

// After a comma only `}` is refused here; the caller's loop checks that a quote follows and
// reports the end of input.
Result<bool> next_object_member(JsonCursor& c) {
  const int b = c.peek();
  if (b == ',') {
    c.bump();
    if (c.peek() == '}') return fail(c.error_here("trailing comma"));
    return true;
  }
  if (b == '}') return false;
  if (b < 0) return fail(c.error_eof("an object"));
  return fail(c.error_here("expected `,` or `}`"));
}

// The zero-based index doubles as a length: `[7]` for two required fields gives "invalid length
// 1".
CoreError short_array_error(JsonCursor& c, std::size_t first_missing, std::string_view with_length) {
  return c.error_here(str_cat("invalid length ", first_missing, ", expected ", with_length));
}

}  // namespace detail

Result<bool> next_list_element(JsonCursor& c) {
  const int b = c.peek();
  if (b == ',') {
    c.bump();
    if (c.peek() == ']') return fail(c.error_here("trailing comma"));
    return true;
  }
  if (b == ']') return false;
  if (b < 0) return fail(c.error_eof("a list"));
  return fail(c.error_here("expected `,` or `]`"));
}

Result<bool> read_bool(JsonCursor& c) {
  const int b = c.peek();
  if (b != 't' && b != 'f') return fail_invalid_type<bool>(c, kTextBoolean);
  return c.read_bool_literal();
}

Result<std::string> read_string(JsonCursor& c) {
  if (c.peek() != '"') return fail_invalid_type<std::string>(c, kTextString);
  return copy_text(VOSTREL_TRY(c.read_string_token()));
}

}  // namespace vostrel
