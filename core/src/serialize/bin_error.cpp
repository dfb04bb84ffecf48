/*
 * Builds the failure values of a binary read and turns them into text or an engine error. Each
 * factory sets the kind and just the fields that kind uses; to_string then picks the fields to
 * print by kind, and to_core_error wraps that text for the loaders. The printed strings are a
 * fixed format, so changing a letter changes the messages callers see.
 */
#include "serialize/bin_error.hpp"

namespace vostrel {

const char* integer_width_name(IntegerWidth w) {
  switch (w) {
    case IntegerWidth::U16: return "U16";
    case IntegerWidth::U32: return "U32";
    case IntegerWidth::U64: return "U64";
    case IntegerWidth::U128: return "U128";
    case IntegerWidth::Usize: return "Usize";
    case IntegerWidth::Reserved: return "Reserved";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "Reserved";
}

// Fields the kind does not use keep their defaults. Equality compares all fields, so filling an
// unused one would make two like failures unequal.
BinDecodeError BinDecodeError::unexpected_end(std::uint64_t additional) {
  BinDecodeError e;
  e.kind = Kind::UnexpectedEnd;
  e.count = additional;
  return e;
}

BinDecodeError BinDecodeError::limit_exceeded() {
  BinDecodeError e;
  e.kind = Kind::LimitExceeded;
  return e;
}

BinDecodeError BinDecodeError::invalid_integer_type(IntegerWidth expected, IntegerWidth found) {
  BinDecodeError e;
  e.kind = Kind::InvalidIntegerType;
  e.expected = expected;
  e.found = found;
  return e;
}

BinDecodeError BinDecodeError::invalid_boolean_value(std::uint8_t byte) {
  BinDecodeError e;
  e.kind = Kind::InvalidBooleanValue;
  // Widened to 64 bits, so the byte prints as a number such as 2 and not as a character.
  e.count = byte;
  return e;
}

BinDecodeError BinDecodeError::unexpected_option_tag(std::uint8_t tag) {
  BinDecodeError e;
  e.kind = Kind::UnexpectedVariant;
  e.count = tag;
  return e;
}

BinDecodeError BinDecodeError::utf8_error(Utf8Error inner) {
  BinDecodeError e;
  e.kind = Kind::Utf8;
  e.utf8 = inner;
  return e;
}

BinDecodeError BinDecodeError::other(std::string message) {
  BinDecodeError e;
  e.kind = Kind::OtherString;
  e.message = std::move(message);
  return e;
}

// Has no kind of its own: index 5 of 3 variants becomes an OtherString whose text ends in
// "expected variant index 0 <= i < 3".
BinDecodeError BinDecodeError::variant_out_of_range(std::uint32_t index, std::uint32_t n_variants) {
  return other(str_cat("invalid value: integer `", index, "`, expected variant index 0 <= i < ", n_variants));
}

BinDecodeError BinDecodeError::allocation_failed(std::string_view label) {
  BinDecodeError e;
  e.kind = Kind::AllocationFailed;
  // The message is complete here, and to_string returns it without quotes or a kind name.
  e.message = str_cat(label, " allocation failed");
  return e;
}

std::string to_string(const BinDecodeError& e) {
  using Kind = BinDecodeError::Kind;
  switch (e.kind) {
    case Kind::UnexpectedEnd:
      return str_cat("UnexpectedEnd { additional: ", e.count, " }");
    case Kind::LimitExceeded:
      return "LimitExceeded";
    case Kind::InvalidIntegerType:
      return str_cat("InvalidIntegerType { expected: ", integer_width_name(e.expected),
                     ", found: ", integer_width_name(e.found), " }");
    case Kind::InvalidBooleanValue:
      return str_cat("InvalidBooleanValue(", e.count, ")");
    case Kind::UnexpectedVariant:
      return str_cat("UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, found: ",
                     e.count, " }");
    case Kind::Utf8: {
      std::string out = str_cat("Utf8 { inner: Utf8Error { valid_up_to: ", e.utf8.valid_up_to, ", error_len: ");
      // An absent length prints None; a length of 1 prints Some(1).
      if (e.utf8.error_len) {
        out += str_cat("Some(", *e.utf8.error_len, ")");
      } else {
        out += "None";
      }
      out += " } }";
      return out;
    }
    case Kind::OtherString: {
      // The message quoted, a quote or backslash inside it escaped.
      std::string out = "OtherString(\"";
      for (char c : e.message) {
        // The backslash goes in before the character it escapes, so a"b prints as a\"b. Other
        // characters, line breaks included, pass through unchanged.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out += "\")";
      return out;
    }
    case Kind::AllocationFailed:
      return e.message;
  }
  return "LimitExceeded";
}

CoreError to_core_error(const BinDecodeError& e) {
  // Must come before the general case, or running out of memory would be reported as a
  // serialization error.
  if (e.kind == BinDecodeError::Kind::AllocationFailed) return CoreError::out_of_memory(e.message);
  return CoreError::serialization(to_string(e));
}

}  // namespace vostrel
