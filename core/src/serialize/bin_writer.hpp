#pragma once
// The binary writer: every value appended to one byte buffer, little-endian, with
// no names, tags, versions or padding. A record is its fields in order; a list is
// its count then its items; a string its byte length then its UTF-8 bytes; an
// option its tag 0/1 then the value; an enumeration its variant index then its
// fields. u8 and bool are one raw byte; u16, u32, u64, counts and lengths are
// varints in their shortest form: 0-250 one byte, then 251 + 2 bytes, 252 + 4
// bytes, 253 + 8 bytes (254 and 255 are never written). Floats go bit for bit.
//
// Writes cannot fail on their content; the one failure, running out of memory for
// the buffer, is kept and returned by finish() as out of memory "{label}
// allocation failed", and later writes are then skipped.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vostrel {

class BinWriter {
 public:
  // The label is borrowed (a literal): making a writer allocates nothing.
  explicit BinWriter(std::string_view label = "binary document") : label_(label) {}

  void write_byte(std::uint8_t v);
  void write_bool(bool v) { write_byte(v ? 1 : 0); }
  void write_option_tag(bool present) { write_byte(present ? 1 : 0); }
  void write_u16(std::uint16_t v) { write_varint(v); }
  void write_u32(std::uint32_t v) { write_varint(v); }
  void write_u64(std::uint64_t v) { write_varint(v); }
  void write_len(std::uint64_t count) { write_varint(count); }
  void write_variant_index(std::uint32_t index) { write_varint(index); }
  void write_f32(float v);
  void write_f64(double v);
  void write_string(std::string_view s);
  // Bytes as they stand, with no count (a document's magic).
  void write_raw(std::span<const std::uint8_t> bytes);

  // Counted lists of fixed-width elements, copied in one block.
  void write_byte_list(std::span<const std::uint8_t> v);
  void write_f32_list(std::span<const float> v);
  void write_f64_list(std::span<const double> v);
  // Fixed groups without a count (the leaves of a tree).
  void write_f32_run(std::span<const float> v);
  void write_f64_run(std::span<const double> v);

  // A counted list, each item by write_item(BinWriter&, const T&).
  template <class T, class WriteItem>
  void write_list(std::span<const T> items, WriteItem&& write_item) {
    write_len(items.size());
    for (const T& item : items) write_item(*this, item);
  }

  // The option tag, then the value by write_value(BinWriter&, const T&) when present.
  template <class T, class WriteValue>
  void write_option(const std::optional<T>& v, WriteValue&& write_value) {
    write_option_tag(v.has_value());
    if (v) write_value(*this, *v);
  }

  void write_varint(std::uint64_t v);

  bool ok() const { return !error_.has_value(); }
  std::size_t size() const { return out_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return out_; }

  // The buffer, or the allocation failure met while writing.
  Result<std::vector<std::uint8_t>> finish() &&;

 private:
  // Room for n more bytes at the end of the buffer, or nullptr once a failure is kept.
  std::uint8_t* grow(std::size_t n);
  template <class T>
  void write_run(std::span<const T> v);

  std::vector<std::uint8_t> out_;
  std::optional<CoreError> error_;
  std::string_view label_;
};

}  // namespace vostrel
