#include "serialize/utf8.hpp"

#include <cstring>

namespace vostrel {
namespace {

constexpr bool is_cont(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The allowed range of the second byte of a sequence led by b; the ranges exclude
// overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
constexpr bool second_ok(std::uint8_t lead, std::uint8_t b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return is_cont(b);
  }
}

}  // namespace

std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* s = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const auto fault = [&](std::optional<std::uint8_t> len) { return Utf8Error{i, len}; };
    std::size_t width;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
    } else {
      return fault(1);  // a stray continuation byte, C0, C1 or F5-FF
    }
    if (i + 1 >= n) return fault(std::nullopt);
    if (!second_ok(b, s[i + 1])) return fault(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return fault(std::nullopt);
      if (!is_cont(s[i + k])) return fault(static_cast<std::uint8_t>(k));
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace vostrel
