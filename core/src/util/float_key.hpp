#pragma once
// IEEE total-order keys: unsigned integers whose order is
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
#include <bit>
#include <cstdint>

namespace vostrel {

constexpr std::uint32_t total_key(float v) {
  const auto b = std::bit_cast<std::uint32_t>(v);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

constexpr std::uint64_t total_key(double v) {
  const auto b = std::bit_cast<std::uint64_t>(v);
  return (b & 0x8000000000000000ULL) ? ~b : (b | 0x8000000000000000ULL);
}

// Inverse of total_key for float32.
constexpr float from_total_key(std::uint32_t k) {
  return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k);
}

// Inverse of total_key for float64.
constexpr double from_total_key(std::uint64_t k) {
  return std::bit_cast<double>((k & 0x8000000000000000ULL) ? (k & 0x7FFFFFFFFFFFFFFFULL) : ~k);
}

constexpr bool total_less(float a, float b) { return total_key(a) < total_key(b); }
constexpr bool total_less(double a, double b) { return total_key(a) < total_key(b); }

struct TotalLess {
  constexpr bool operator()(float a, float b) const { return total_less(a, b); }
  constexpr bool operator()(double a, double b) const { return total_less(a, b); }
};

}  // namespace vostrel
