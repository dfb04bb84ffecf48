#pragma once
// One binary read: a forward-only cursor over a document body, the count of
// bytes claimed so far and the budget those claims may not pass.
//
// Other names for the same things: BinaryDecoder (BinReader), bytes_claimed
// (claimed), byte limit / decode budget (ByteBudget), read_u8 (read_byte),
// reader state (BinReader), BinaryDecodeError (BinDecodeError).
//
// Every primitive claims the in-memory width of its value before it looks at
// the input: 1 for a byte, bool or option tag, 2 for a u16, 4 for a u32, f32 or
// variant index, 8 for a u64, f64, list count or string length, then a string's
// whole length in one step. Checks inside a primitive come in one order: claim
// (LimitExceeded), marker or tag byte missing (UnexpectedEnd 1), marker or tag
// refused, payload bytes missing (UnexpectedEnd), content (UTF-8, variant range).
// A refused varint marker is reported whether or not enough bytes follow it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "serialize/bin_error.hpp"
#include "serialize/endian.hpp"

namespace vostrel {

// The limit on the sum of claimed widths of one read. "None" is 2^64 - 1, so
// under it only the claim counter's own carry check remains.
struct ByteBudget {
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t limit = kNone;

  static constexpr ByteBudget none() { return {kNone}; }
  static constexpr ByteBudget of(std::uint64_t limit) { return {limit}; }
  constexpr bool is_none() const { return limit == kNone; }
  friend bool operator==(const ByteBudget&, const ByteBudget&) = default;
};

// The budget of a body of n bytes (after any magic): 16 times the smallest power
// of 16 that is at least max(n, 4096), so 2^16 up to 4096 bytes and at least 16
// bytes of budget per body byte; none above 2^56 bytes.
ByteBudget byte_budget_for(std::uint64_t body_len);

// Storage a list may reserve before its elements arrive.
inline constexpr std::size_t kListReserveBytes = std::size_t{1} << 20;

class BinReader {
 public:
  BinReader(std::span<const std::uint8_t> body, ByteBudget budget) : data_(body), limit_(budget.limit) {}

  std::uint64_t claimed() const { return claimed_; }
  std::size_t position() const { return pos_; }
  std::size_t length() const { return data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  ByteBudget budget() const { return {limit_}; }
  // The largest storage, in bytes, reserved for a list before its elements had been
  // read (never above kListReserveBytes); for checks of hostile input.
  std::size_t largest_first_reservation() const { return largest_reservation_; }

  BinResult<void> claim(std::uint64_t n) {
    if (n > limit_ - claimed_) return limit_error();
    claimed_ += n;
    return {};
  }

  BinResult<std::uint8_t> read_byte() { return read_fixed<std::uint8_t>(); }
  BinResult<float> read_f32() { return read_fixed<float>(); }
  BinResult<double> read_f64() { return read_fixed<double>(); }
  BinResult<bool> read_bool();
  // Absent (false) for tag 0, present (true) for 1; the value follows a present tag.
  BinResult<bool> read_option_tag();

  BinResult<std::uint16_t> read_u16() { return read_varint<std::uint16_t>(2, IntegerWidth::U16, 251); }
  BinResult<std::uint32_t> read_u32() { return read_varint<std::uint32_t>(4, IntegerWidth::U32, 252); }
  BinResult<std::uint64_t> read_u64() { return read_varint<std::uint64_t>(8, IntegerWidth::U64, 253); }
  // A list's element count.
  BinResult<std::uint64_t> read_len() { return read_varint<std::uint64_t>(8, IntegerWidth::Usize, 253); }
  // An enumeration's variant index, below n_variants; the variant's fields follow.
  BinResult<std::uint32_t> read_variant_index(std::uint32_t n_variants);

  // A byte count (as a u64), then that many bytes of UTF-8, copied once.
  BinResult<std::string> read_string();

  // A counted list read element by element with read_elem(BinReader&) -> BinResult<T>.
  // The first reservation is min(count, cap, kListReserveBytes / sizeof(T)) elements;
  // storage then grows as elements arrive, so a hostile count costs nothing ahead.
  template <class T, class ReadElem>
  BinResult<std::vector<T>> read_list(ReadElem&& read_elem,
                                      std::size_t cap = std::numeric_limits<std::size_t>::max());

  // An option tag, then the value when present.
  template <class T, class ReadValue>
  BinResult<std::optional<T>> read_option(ReadValue&& read_value);

  // Lists of fixed-width elements, claimed and copied in one block as far as both the
  // input and the budget carry them; the first element past either fails exactly as
  // it would element by element.
  BinResult<std::vector<std::uint8_t>> read_byte_list() { return read_fixed_list<std::uint8_t>(); }
  BinResult<std::vector<float>> read_f32_list() { return read_fixed_list<float>(); }
  BinResult<std::vector<double>> read_f64_list() { return read_fixed_list<double>(); }

 private:
  static std::unexpected<BinDecodeError> limit_error();
  static std::unexpected<BinDecodeError> end_error(std::uint64_t additional);
  static std::unexpected<BinDecodeError> marker_error(IntegerWidth expected, std::uint8_t marker);
  static std::unexpected<BinDecodeError> allocation_error(std::string_view label);

  template <class T>
  BinResult<T> read_fixed() {
    if (auto c = claim(sizeof(T)); !c) return std::unexpected(std::move(c).error());
    if (remaining() < sizeof(T)) return end_error(sizeof(T) - remaining());
    T v = load_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  // Markers: below 251 the value itself; 251, 252, 253 announce 2, 4, 8 payload
  // bytes; a field accepts markers up to max_marker; 254 and 255 never.
  template <class T>
  BinResult<T> read_varint(std::uint64_t width, IntegerWidth name, std::uint8_t max_marker) {
    if (auto c = claim(width); !c) return std::unexpected(std::move(c).error());
    const std::size_t left = remaining();
    if (left == 0) return end_error(1);
    const std::uint8_t* p = data_.data() + pos_;
    const std::uint8_t b = p[0];
    if (b < 251) {
      pos_ += 1;
      return static_cast<T>(b);
    }
    if (b > max_marker) return marker_error(name, b);
    const std::size_t payload = b == 251 ? 2 : b == 252 ? 4 : 8;
    if (left - 1 < payload) return end_error(payload - (left - 1));
    std::uint64_t v = b == 251   ? load_le<std::uint16_t>(p + 1)
                      : b == 252 ? load_le<std::uint32_t>(p + 1)
                                 : load_le<std::uint64_t>(p + 1);
    pos_ += 1 + payload;
    return static_cast<T>(v);
  }

  template <class T>
  BinResult<std::vector<T>> read_fixed_list();

  void note_reservation(std::size_t bytes) { largest_reservation_ = std::max(largest_reservation_, bytes); }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::uint64_t claimed_ = 0;
  std::uint64_t limit_;
  std::size_t largest_reservation_ = 0;
};

template <class T, class ReadElem>
BinResult<std::vector<T>> BinReader::read_list(ReadElem&& read_elem, std::size_t cap) {
  auto count = read_len();
  if (!count) return std::unexpected(std::move(count).error());
  const std::uint64_t c = *count;
  std::vector<T> out;
  // Compared in u64 before any narrowing: a count of 2^64 - 1 reserves only the cap.
  const std::uint64_t first =
      std::min<std::uint64_t>({c, std::uint64_t{cap}, std::uint64_t{kListReserveBytes / sizeof(T)}});
  try {
    if (first != 0) {
      out.reserve(static_cast<std::size_t>(first));
      note_reservation(static_cast<std::size_t>(first) * sizeof(T));
    }
    for (std::uint64_t i = 0; i < c; ++i) {
      BinResult<T> e = read_elem(*this);
      if (!e) return std::unexpected(std::move(e).error());
      out.push_back(std::move(*e));
    }
  } catch (const std::bad_alloc&) {
    return allocation_error("list");
  } catch (const std::length_error&) {
    return allocation_error("list");
  }
  return out;
}

template <class T, class ReadValue>
BinResult<std::optional<T>> BinReader::read_option(ReadValue&& read_value) {
  auto tag = read_option_tag();
  if (!tag) return std::unexpected(std::move(tag).error());
  if (!*tag) return std::optional<T>{};
  BinResult<T> v = read_value(*this);
  if (!v) return std::unexpected(std::move(v).error());
  return std::optional<T>{std::move(*v)};
}

template <class T>
BinResult<std::vector<T>> BinReader::read_fixed_list() {
  auto count = read_len();
  if (!count) return std::unexpected(std::move(count).error());
  constexpr std::uint64_t w = sizeof(T);
  // Elements both present and within the budget; storage is reserved only for them.
  const std::uint64_t k = std::min<std::uint64_t>({*count, remaining() / w, (limit_ - claimed_) / w});
  std::vector<T> out;
  try {
    out.resize(static_cast<std::size_t>(k));
  } catch (const std::bad_alloc&) {
    return allocation_error("list");
  } catch (const std::length_error&) {
    return allocation_error("list");
  }
  claimed_ += k * w;
  load_le_run(out.data(), data_.data() + pos_, static_cast<std::size_t>(k));
  pos_ += static_cast<std::size_t>(k * w);
  if (k < *count) {
    // Past the input or the budget: the next element fails, with the same kind and
    // text as element-by-element decoding would give.
    auto next = read_fixed<T>();
    return std::unexpected(std::move(next).error());
  }
  return out;
}

}  // namespace vostrel
