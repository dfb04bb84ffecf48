/*
 * Decodes booleans, option tags, variant indices and strings on top of the inline fixed-width and
 * varint readers, and sets the budget that bounds a read. Each value is claimed against that
 * budget before its bytes are examined, so an excessive claim is reported ahead of truncated
 * input. The error builders are kept out of line, leaving the inline readers with only a call on
 * their failure paths.
 */
#include "serialize/bin_reader.hpp"

namespace vostrel {

ByteBudget byte_budget_for(std::uint64_t body_len) {
  // Without this cut-off, a body of 2^56 + 1 bytes would raise power to 2^60, and the final shift
  // would wrap to a budget of 0.
  if (body_len > (std::uint64_t{1} << 56)) return ByteBudget::none();
  std::uint64_t power = 4096;  // 16^3: bodies up to 4096 bytes share the smallest budget
  while (power < body_len) power <<= 4;
  // A body of 5000 bytes lifts power from 4096 to 65536, giving a budget of 1048576.
  return ByteBudget::of(power << 4);
}

[[gnu::cold, gnu::noinline]] std::unexpected<BinDecodeError> BinReader::limit_error() {
  return std::unexpected(BinDecodeError::limit_exceeded());
}

[[gnu::cold, gnu::noinline]] std::unexpected<BinDecodeError> BinReader::end_error(std::uint64_t additional) {
  return std::unexpected(BinDecodeError::unexpected_end(additional));
}

[[gnu::cold, gnu::noinline]] std::unexpected<BinDecodeError> BinReader::marker_error(IntegerWidth expected,
                                                                                     std::uint8_t marker) {
  // Marker 251 never gets here, since even a u16 accepts it; 255 falls through to Reserved.
  const IntegerWidth found = marker == 252   ? IntegerWidth::U32
                             : marker == 253 ? IntegerWidth::U64
                             : marker == 254 ? IntegerWidth::U128
                                             : IntegerWidth::Reserved;
  return std::unexpected(BinDecodeError::invalid_integer_type(expected, found));
}

[[gnu::cold, gnu::noinline]] std::unexpected<BinDecodeError> BinReader::allocation_error(std::string_view label) {
  return std::unexpected(BinDecodeError::allocation_failed(label));
}

BinResult<bool> BinReader::read_bool() {
  auto b = read_byte();
  if (!b) return std::unexpected(std::move(b).error());
  if (*b > 1) return std::unexpected(BinDecodeError::invalid_boolean_value(*b));
  return *b == 1;
}

BinResult<bool> BinReader::read_option_tag() {
  auto b = read_byte();
  if (!b) return std::unexpected(std::move(b).error());
  if (*b > 1) return std::unexpected(BinDecodeError::unexpected_option_tag(*b));
  return *b == 1;
}

BinResult<std::uint32_t> BinReader::read_variant_index(std::uint32_t n_variants) {
  auto i = read_u32();
  if (!i) return i;
  if (*i >= n_variants) return std::unexpected(BinDecodeError::variant_out_of_range(*i, n_variants));
  return i;
}

BinResult<std::string> BinReader::read_string() {
  auto len = read_u64();
  if (!len) return std::unexpected(std::move(len).error());
  const std::uint64_t n = *len;
  if (auto c = claim(n); !c) return std::unexpected(std::move(c).error());
  // A length of 10 with 4 bytes left reports 6 missing bytes.
  if (n > remaining()) return end_error(n - remaining());
  const auto bytes = data_.subspan(pos_, static_cast<std::size_t>(n));
  if (auto bad = validate_utf8(bytes)) return std::unexpected(BinDecodeError::utf8_error(*bad));
  // Storage only now, for bytes that are present and valid.
  std::string out;
  try {
    out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } catch (const std::bad_alloc&) {
    return allocation_error("string");
  } catch (const std::length_error&) {
    return allocation_error("string");
  }
  // The cursor passes the text only after the copy succeeded; on an earlier failure it stays just
  // behind the length.
  pos_ += bytes.size();
  return out;
}

}  // namespace vostrel
