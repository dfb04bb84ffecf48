#pragma once
// The one failure of a binary read, with its fixed printed form. Other names for
// the same thing: BinaryDecodeError. The printed form is the whole message of the
// serialization error a failed binary load reports.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "error/error.hpp"
#include "serialize/utf8.hpp"

namespace vostrel {

// The width names an InvalidIntegerType failure prints.
enum class IntegerWidth : std::uint8_t { U16, U32, U64, U128, Usize, Reserved };

const char* integer_width_name(IntegerWidth w);

struct BinDecodeError {
  enum class Kind : std::uint8_t {
    UnexpectedEnd,        // `count`: bytes missing
    LimitExceeded,        // a claim past the budget or past 2^64 - 1
    InvalidIntegerType,   // `expected`, `found`
    InvalidBooleanValue,  // `count`: the byte
    UnexpectedVariant,    // an option tag; `count`: the tag byte
    Utf8,                 // `utf8`
    OtherString,          // `message`
    // Not a decode failure: storage for decoded values could not be had. Maps to the
    // out-of-memory kind ("{label} allocation failed" in `message`), never to a serialization error.
    AllocationFailed,
  };

  Kind kind = Kind::LimitExceeded;
  IntegerWidth expected = IntegerWidth::U64;
  IntegerWidth found = IntegerWidth::U64;
  std::uint64_t count = 0;
  Utf8Error utf8{};
  std::string message;

  // Built out of line: failures are cold, the hot paths only return them.
  static BinDecodeError unexpected_end(std::uint64_t additional);
  static BinDecodeError limit_exceeded();
  static BinDecodeError invalid_integer_type(IntegerWidth expected, IntegerWidth found);
  static BinDecodeError invalid_boolean_value(std::uint8_t byte);
  static BinDecodeError unexpected_option_tag(std::uint8_t tag);
  static BinDecodeError utf8_error(Utf8Error e);
  static BinDecodeError other(std::string message);
  static BinDecodeError variant_out_of_range(std::uint32_t index, std::uint32_t n_variants);
  static BinDecodeError allocation_failed(std::string_view label);

  friend bool operator==(const BinDecodeError&, const BinDecodeError&) = default;
};

// The printed form, character for character, for instance "UnexpectedEnd { additional: 3 }",
// "LimitExceeded", "InvalidIntegerType { expected: U32, found: U64 }", "InvalidBooleanValue(2)",
// "OtherString(\"...\")".
std::string to_string(const BinDecodeError& e);

// The engine error a loader reports: serialization with the printed form as its whole
// message; an allocation failure stays out of memory.
CoreError to_core_error(const BinDecodeError& e);

template <class T>
using BinResult = std::expected<T, BinDecodeError>;

// Turns a binary read's result into an engine Result, for the loaders.
template <class T>
Result<T> to_result(BinResult<T>&& r) {
  if (!r.has_value()) return fail(to_core_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace vostrel
