#pragma once
// The generic readers every persisted record is read with: records (object or
// array form), lists, pairs, optional values, externally tagged enumerations,
// and the scalar fields. Each takes the cursor before a value (whitespace
// allowed), consumes exactly that value and returns it or the first error.
//
// Positions of record-reader errors: a missing field and a short array at the
// closing bracket; a duplicate or unknown key at the byte just after the key; a
// surplus array element at its first byte; a wrong kind of value, an integer
// out of range and an unknown variant name at the first byte of that value.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "serialize/json_read/cursor.hpp"
#include "serialize/json_read/type_texts.hpp"
#include "util/alloc.hpp"

namespace vostrel {

enum class FieldRule : std::uint8_t {
  Required,   // must be given
  Optional,   // an optional value: absent from an object reads as none
  Defaulted,  // may be left out of an object, or off the end of an array
};

struct FieldSpec {
  std::string_view name;
  FieldRule rule = FieldRule::Required;
};

struct RecordShape {
  RecordTexts texts;
  std::span<const FieldSpec> fields;  // declaration order; at most 64
  // The tree object's exception: unknown keys fail with "unknown field `K`,
  // expected " + this list; empty means unknown keys are skipped.
  std::string_view unknown_expected = {};
  // The tree object's exception: a repeated key replaces the earlier value.
  bool repeats_replace = false;
  // Skipped values of unknown keys open levels of the shared nesting counter
  // (the rating basis); documents skip them on a stack of their own.
  bool skips_count_depth = false;
};

enum class VariantForm : std::uint8_t { Unit, Struct, Newtype };

struct VariantSpec {
  std::string_view name;
  VariantForm form = VariantForm::Unit;
};

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`": the tail of an unknown-variant message.
std::string variant_list_text(std::span<const VariantSpec> variants);
// The same form over a record's field names, for unknown-field messages.
std::string field_list_text(std::span<const FieldSpec> fields);

// Fails with the invalid-type error at the value under the cursor, the found
// part describing it (the value's own grammar error comes first).
CoreError invalid_type_error(JsonCursor& c, std::string_view expected);

template <class T>
Result<T> fail_invalid_type(JsonCursor& c, std::string_view expected) {
  return fail(invalid_type_error(c, expected));
}

// Appends with fallible growth; capacity follows the elements read, never a
// count taken from the input.
template <class V, class T>
Result<void> try_push(V& v, T&& x, std::string_view label) {
  if (v.size() == v.capacity()) VOSTREL_CHECK(try_reserve(v, v.empty() ? 4 : v.size() * 2, label));
  v.push_back(std::forward<T>(x));
  return {};
}

Result<std::string> copy_text(std::string_view s);

// ---- scalars -----------------------------------------------------------------

namespace detail {
Result<std::uint64_t> read_unsigned(JsonCursor& c, std::uint64_t max, std::string_view expected);
template <class F>
Result<F> read_float(JsonCursor& c, std::string_view expected);
extern template Result<float> read_float<float>(JsonCursor&, std::string_view);
extern template Result<double> read_float<double>(JsonCursor&, std::string_view);
}  // namespace detail

inline Result<std::uint8_t> read_u8(JsonCursor& c) {
  return static_cast<std::uint8_t>(VOSTREL_TRY(detail::read_unsigned(c, 0xFF, kTextU8)));
}
inline Result<std::uint16_t> read_u16(JsonCursor& c) {
  return static_cast<std::uint16_t>(VOSTREL_TRY(detail::read_unsigned(c, 0xFFFF, kTextU16)));
}
inline Result<std::uint32_t> read_u32(JsonCursor& c) {
  return static_cast<std::uint32_t>(VOSTREL_TRY(detail::read_unsigned(c, 0xFFFFFFFFu, kTextU32)));
}
inline Result<std::uint64_t> read_u64(JsonCursor& c) {
  return detail::read_unsigned(c, std::numeric_limits<std::uint64_t>::max(), kTextU64);
}
inline Result<float> read_f32(JsonCursor& c) { return detail::read_float<float>(c, kTextF32); }
inline Result<double> read_f64(JsonCursor& c) { return detail::read_float<double>(c, kTextF64); }
Result<bool> read_bool(JsonCursor& c);
Result<std::string> read_string(JsonCursor& c);

// ---- optional values ------------------------------------------------------------

// `null` is none; anything else is read by `read`.
template <class Read>
auto read_optional(JsonCursor& c, Read&& read)
    -> Result<std::optional<typename std::invoke_result_t<Read&, JsonCursor&>::value_type>> {
  using T = typename std::invoke_result_t<Read&, JsonCursor&>::value_type;
  if (c.peek() == 'n') {
    VOSTREL_CHECK(c.expect_ident("null"));
    return std::optional<T>{};
  }
  return std::optional<T>(VOSTREL_TRY(read(c)));
}

// ---- lists ----------------------------------------------------------------------

// The separator after an element: true when another element follows, false at
// the closing bracket (left unconsumed).
Result<bool> next_list_element(JsonCursor& c);

// Reads a JSON array element by element with `read` (cursor -> Result<T>).
template <class Read>
auto read_list(JsonCursor& c, Read&& read, std::string_view label = "json list")
    -> Result<std::vector<typename std::invoke_result_t<Read&, JsonCursor&>::value_type>> {
  using T = typename std::invoke_result_t<Read&, JsonCursor&>::value_type;
  if (c.peek() != '[') return fail_invalid_type<std::vector<T>>(c, kTextSequence);
  VOSTREL_CHECK(c.open_container());
  std::vector<T> out;
  if (c.peek() != ']') {
    do {
      VOSTREL_CHECK(try_push(out, VOSTREL_TRY(read(c)), label));
    } while (VOSTREL_TRY(next_list_element(c)));
  }
  c.close_container();
  return out;
}

// ---- records --------------------------------------------------------------------

namespace detail {
// The object form; `read_field(i)` reads field i's value. Returns the mask of
// fields given.
template <class ReadField>
Result<std::uint64_t> read_record_object(JsonCursor& c, const RecordShape& shape, ReadField& read_field);
// The array form (also the body of a pair).
template <class ReadField>
Result<std::uint64_t> read_record_array(JsonCursor& c, const RecordShape& shape, ReadField& read_field);
std::size_t find_field(std::span<const FieldSpec> fields, std::string_view key);
Result<void> expect_colon(JsonCursor& c);
// After a member: true when another key follows, false at `}` (unconsumed).
Result<bool> next_object_member(JsonCursor& c);
CoreError short_array_error(JsonCursor& c, std::size_t first_missing, std::string_view with_length);
}  // namespace detail

// Reads a record written as an object of its fields or an array of them in
// declaration order. `read_field(std::size_t i) -> Result<void>` reads field i
// at the cursor into the record under construction; fields not given keep what
// the caller put there (none for optional values, the default for defaulted
// ones). Returns the mask of the fields given.
template <class ReadField>
Result<std::uint64_t> read_record(JsonCursor& c, const RecordShape& shape, ReadField&& read_field) {
  const int b = c.peek();
  if (b == '{') return detail::read_record_object(c, shape, read_field);
  if (b == '[') return detail::read_record_array(c, shape, read_field);
  return fail_invalid_type<std::uint64_t>(c, shape.texts.expecting);
}

// Reads a pair: an array of exactly two elements.
template <class ReadFirst, class ReadSecond>
Result<void> read_pair(JsonCursor& c, ReadFirst&& first, ReadSecond&& second) {
  static constexpr FieldSpec kFields[] = {{"0"}, {"1"}};
  static constexpr RecordShape kShape{kTupleOfTwoTexts, kFields};
  if (c.peek() != '[') return fail_invalid_type<void>(c, kTextTupleOfTwo);
  auto read_field = [&](std::size_t i) -> Result<void> { return i == 0 ? first(c) : second(c); };
  VOSTREL_CHECK(detail::read_record_array(c, kShape, read_field));
  return {};
}

// ---- enumerations ---------------------------------------------------------------

// Reads an externally tagged enumeration value and returns the variant's index.
// Unit variants: "Name" or {"Name": null}. Data variants: {"Name": payload},
// where `read_payload(i)` reads the payload of variant i at the cursor.
template <class ReadPayload>
Result<std::size_t> read_enum(JsonCursor& c, std::span<const VariantSpec> variants, ReadPayload&& read_payload);

// Reads the payload of a struct variant with exactly one field.
template <class ReadField>
Result<void> read_one_field_variant(JsonCursor& c, const RecordTexts& texts, const FieldSpec (&field)[1],
                                    ReadField&& read_field) {
  const RecordShape shape{texts, field};
  VOSTREL_CHECK(read_record(c, shape, [&](std::size_t) { return read_field(c); }));
  return {};
}

// ---- template bodies ----------------------------------------------------------

namespace detail {

template <class ReadField>
Result<std::uint64_t> read_record_object(JsonCursor& c, const RecordShape& shape, ReadField& read_field) {
  VOSTREL_CHECK(c.open_container());
  std::uint64_t seen = 0;
  int b = c.peek();
  if (b != '}') {
    for (;;) {
      if (b < 0) return fail(c.error_eof("an object"));
      if (b != '"') return fail(c.error_here("key must be a string"));
      const std::string_view key = VOSTREL_TRY(c.read_string_token());
      const std::size_t after_key = c.offset();
      const std::size_t i = find_field(shape.fields, key);
      if (i == shape.fields.size()) {
        if (!shape.unknown_expected.empty()) {
          return fail(c.error_at(after_key, str_cat("unknown field `", key, "`, expected ", shape.unknown_expected)));
        }
      } else if (((seen >> i) & 1) != 0 && !shape.repeats_replace) {
        return fail(c.error_at(after_key, str_cat("duplicate field `", key, "`")));
      }
      VOSTREL_CHECK(expect_colon(c));
      if (i == shape.fields.size()) {
        VOSTREL_CHECK(shape.skips_count_depth ? c.skip_value_limited(c.depth_left()) : c.skip_value());
      } else {
        VOSTREL_CHECK(read_field(i));
        seen |= std::uint64_t{1} << i;
      }
      if (!VOSTREL_TRY(next_object_member(c))) break;
      b = c.peek();
    }
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (((seen >> i) & 1) == 0 && shape.fields[i].rule == FieldRule::Required) {
      return fail(c.error_here(str_cat("missing field `", shape.fields[i].name, "`")));
    }
  }
  c.close_container();
  return seen;
}

template <class ReadField>
Result<std::uint64_t> read_record_array(JsonCursor& c, const RecordShape& shape, ReadField& read_field) {
  VOSTREL_CHECK(c.open_container());
  std::uint64_t seen = 0;
  const std::size_t n = shape.fields.size();
  bool more = c.peek() != ']';
  std::size_t i = 0;
  while (more && i < n) {
    VOSTREL_CHECK(read_field(i));
    seen |= std::uint64_t{1} << i;
    ++i;
    if (i < n) more = VOSTREL_TRY(next_list_element(c));
  }
  if (i == n) {
    // Every field read: only the closing bracket may follow.
    const int b = c.peek();
    if (b == ',') {
      c.bump();
      if (c.peek() == ']') return fail(c.error_here("trailing comma"));
      return fail(c.error_here("trailing characters"));
    }
    if (b < 0) return fail(c.error_eof("a list"));
    if (b != ']') return fail(c.error_here("expected `,` or `]`"));
  } else {
    // Ended early at `]`: only defaulted fields may be left off.
    for (std::size_t j = i; j < n; ++j) {
      if (shape.fields[j].rule != FieldRule::Defaulted) return fail(short_array_error(c, j, shape.texts.with_length));
    }
  }
  c.close_container();
  return seen;
}

}  // namespace detail

template <class ReadPayload>
Result<std::size_t> read_enum(JsonCursor& c, std::span<const VariantSpec> variants, ReadPayload&& read_payload) {
  auto find = [&](std::string_view name, std::size_t at) -> Result<std::size_t> {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i].name.size() == name.size() && variants[i].name == name) return i;
    }
    return fail(c.error_at(at, str_cat("unknown variant `", name, "`, expected ", variant_list_text(variants))));
  };
  const int b = c.peek();
  if (b == '"') {
    const std::size_t at = c.offset();
    const std::size_t i = VOSTREL_TRY(find(VOSTREL_TRY(c.read_string_token()), at));
    switch (variants[i].form) {
      case VariantForm::Unit: return i;
      case VariantForm::Struct:
        return fail(c.error_at(at, "invalid type: unit variant, expected struct variant"));
      case VariantForm::Newtype:
        return fail(c.error_at(at, "invalid type: unit variant, expected newtype variant"));
    }
  }
  if (b < 0) return fail(c.error_eof("a value"));
  if (b != '{') return fail(c.error_here("expected value"));
  VOSTREL_CHECK(c.open_container());
  const int k = c.peek();
  if (k < 0) return fail(c.error_eof("an object"));
  if (k == '}') return fail(c.error_here("expected value"));
  if (k != '"') return fail(c.error_here("key must be a string"));
  const std::size_t at = c.offset();
  const std::size_t i = VOSTREL_TRY(find(VOSTREL_TRY(c.read_string_token()), at));
  VOSTREL_CHECK(detail::expect_colon(c));
  if (variants[i].form == VariantForm::Unit) {
    if (c.peek() != 'n') return fail_invalid_type<std::size_t>(c, kTextUnit);
    VOSTREL_CHECK(c.expect_ident("null"));
  } else {
    VOSTREL_CHECK(read_payload(i));
  }
  const int e = c.peek();
  if (e < 0) return fail(c.error_eof("an object"));
  if (e != '}') return fail(c.error_here("expected value"));
  c.close_container();
  return i;
}

// A reader for enumerations without data: every variant is a unit variant.
inline Result<std::size_t> read_unit_enum(JsonCursor& c, std::span<const VariantSpec> variants) {
  return read_enum(c, variants, [](std::size_t) -> Result<void> { return {}; });
}

// Reads a whole text as one value: the reader, then whitespace only.
template <class Read>
auto read_json_text(std::string_view text, Read&& read) -> std::invoke_result_t<Read&, JsonCursor&> {
  JsonCursor c(text);
  // The reader's own Result is returned as is (no move out of it and back):
  // g++ otherwise misreads the moved-from alternatives as uninitialized.
  auto value = read(c);
  if (value) VOSTREL_CHECK(expect_end(c));
  return value;
}

}  // namespace vostrel
