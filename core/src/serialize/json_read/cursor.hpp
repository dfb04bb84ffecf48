#pragma once
// The streaming JSON cursor under every record reader of saved documents: one
// pass over the text, no tree of values, records built straight from tokens.
//
// Positions. Every read error carries " at line L column C": L is 1 plus the
// line feeds before the byte, C the 1-based byte column of that byte in its
// line. Errors of the grammar, of numbers and of strings point at the offending
// byte; a value of the wrong kind or out of range points at the first byte of
// that value; the end of the text points at its last byte (column 0 for an
// empty line). Record readers choose their own positions (see record.hpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace vostrel {

// What a number literal holds, classified once by the grammar scan.
struct JsonNumber {
  std::string_view text;       // the literal's bytes
  std::size_t start = 0;       // offset of its first byte
  bool integral = false;       // no fraction, no exponent, and fits 64 bits
  bool negative = false;
  std::uint64_t magnitude = 0; // integral only: |value| (negative: at most 2^63)
};

class JsonCursor {
 public:
  // Record readers may open at most this many levels less one (so 127).
  static constexpr std::uint8_t kDepthLimit = 128;

  explicit JsonCursor(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t offset() const { return pos_; }
  std::uint8_t depth_left() const { return depth_; }

  // Skips JSON whitespace (space, tab, LF, CR only) and returns the next byte
  // without consuming it, or -1 at the end of the text.
  int peek();
  void bump() { ++pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  // A serialization error with the position suffix of the byte at `offset`
  // (the text's end counts as its last byte).
  CoreError error_at(std::size_t offset, std::string_view message) const;
  // At the next unread byte (a peeked offending byte), or the end.
  CoreError error_here(std::string_view message) const { return error_at(pos_, message); }
  // An "EOF while parsing …" error.
  CoreError error_eof(std::string_view what) const;

  // Opens a container whose first byte is at the cursor: takes one nesting
  // level ("recursion limit exceeded" at that byte when none is left) and
  // consumes the bracket. `close` gives the level back and consumes the bracket.
  Result<void> open_container();
  void close_container() {
    ++depth_;
    ++pos_;
  }

  // Reads the literal `null`, `true` or `false` whose first byte is at the cursor.
  Result<void> expect_ident(std::string_view rest);
  Result<bool> read_bool_literal();

  // Reads the string whose opening quote is at the cursor. The view points into
  // the text when the string holds no escape, else into the scratch buffer (valid
  // until the next string read). Decoded strings may hold NUL bytes.
  Result<std::string_view> read_string_token();
  // Validates the string at the cursor without decoding it.
  Result<void> skip_string_token();

  // Scans the number literal at the cursor under the JSON grammar.
  Result<JsonNumber> read_number_token();

  // Skips one well-formed value of any depth, iteratively. Without a limit the
  // nesting counter is not touched; with one, opening the `levels`-th container
  // of the skipped value fails with "recursion limit exceeded" at its bracket.
  Result<void> skip_value();
  Result<void> skip_value_limited(std::uint8_t levels);

  // The kind of value at the cursor as the found part of an
  // invalid-type message ("null", "integer `3`", "map", ...); scalars are
  // consumed. Fails with the grammar error if the value itself is malformed.
  Result<std::string> describe_value();

 private:
  Result<void> skip_impl(bool limited, std::uint32_t levels);
  Result<std::uint32_t> read_hex4();
  Result<void> scan_string(bool decode, bool& escaped);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint8_t depth_ = kDepthLimit;
  std::string scratch_;
};

// The literal's value in a float field of width F, rounded once, directly to F:
// "number out of range" when it rounds to infinity; a value too small for F
// reads as zero or the nearest subnormal.
template <class F>
Result<F> number_to_float(const JsonCursor& c, const JsonNumber& n);
extern template Result<float> number_to_float<float>(const JsonCursor&, const JsonNumber&);
extern template Result<double> number_to_float<double>(const JsonCursor&, const JsonNumber&);

// Describes a found value in invalid-type and invalid-value messages; floats
// in the writer's shortest form at float64 width (`7.0`, `1e+39`), strings
// quoted and escaped as the writer does.
std::string describe_integer(const JsonNumber& n);
std::string describe_float(double v);
std::string describe_string(std::string_view s);

// Whitespace only after a complete document, else "trailing characters".
Result<void> expect_end(JsonCursor& c);

}  // namespace vostrel
