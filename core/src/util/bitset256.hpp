/*
 * Keeps bin b in bit b & 63 of word b >> 6, so bin 130 is bit 2 of word 2.
 */
#pragma once
// A set of 8-bit bins held as four 64-bit words.
#include <array>
#include <cstdint>

namespace vostrel {

struct BinSet256 {
  std::array<std::uint64_t, 4> words{};

  // The range test comes first, so b of 256 or more never indexes past words.
  bool contains(std::uint32_t b) const { return b < 256 && ((words[b >> 6] >> (b & 63)) & 1u) != 0; }
  void insert(std::uint8_t b) { words[b >> 6] |= std::uint64_t{1} << (b & 63); }
  std::uint32_t size() const {
    std::uint32_t n = 0;
    for (std::uint64_t w : words) n += static_cast<std::uint32_t>(__builtin_popcountll(w));
    return n;
  }
  bool empty() const { return (words[0] | words[1] | words[2] | words[3]) == 0; }
  friend bool operator==(const BinSet256&, const BinSet256&) = default;
};

}  // namespace vostrel
