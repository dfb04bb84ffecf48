#pragma once
// Random primitives shared by every keyed draw of the engine. Most draws keep
// no generator state: a key built from the fit's seed and the item's index
// (wrapping u64 products and XORs) goes through the SplitMix64 finaliser.
// Only a few stages seed a PCG-64 generator, each from its own mixed key.
#include <bit>
#include <cstdint>

namespace vostrel::rng {

inline constexpr std::uint64_t kC1 = 0xBF58476D1CE4E5B9ULL;   // SplitMix64 first multiplier
inline constexpr std::uint64_t kC2 = 0x94D049BB133111EBULL;   // SplitMix64 second multiplier
inline constexpr std::uint64_t kPhi = 0x9E3779B97F4A7C15ULL;  // golden-ratio increment

// The SplitMix64 finaliser.
constexpr std::uint64_t mix(std::uint64_t z) {
  z ^= z >> 30;
  z *= kC1;
  z ^= z >> 27;
  z *= kC2;
  z ^= z >> 31;
  return z;
}

// One SplitMix64 output for counter r: the finaliser of r + phi.
constexpr std::uint64_t splitmix_output(std::uint64_t r) { return mix(r + kPhi); }

// The two-step half finaliser of the hashed sweeps: x = t*phi + j*C1.
constexpr std::uint64_t splitmix_half(std::uint64_t t, std::uint64_t j) {
  const std::uint64_t x = t * kPhi + j * kC1;
  const std::uint64_t z = (x ^ (x >> 30)) * kC1;
  return z ^ (z >> 27);
}

// Top seven bits of key*phi: a bucket in 0..127.
constexpr std::uint32_t golden_bucket7(std::uint64_t key) {
  return static_cast<std::uint32_t>((key * kPhi) >> 57);
}

// (u >> 11) * 2^-53, in [0, 1).
constexpr double unit_open53(std::uint64_t u) {
  return static_cast<double>(u >> 11) * 0x1.0p-53;
}

// ((u >> 11) + 1) * 2^-53, in (0, 1].
constexpr double unit_closed53(std::uint64_t u) {
  return static_cast<double>((u >> 11) + 1) * 0x1.0p-53;
}

// (u >> 12) * 2^-52, in [0, 1).
constexpr double unit52(std::uint64_t u) {
  return static_cast<double>(u >> 12) * 0x1.0p-52;
}

// PCG XSL-RR 128/64.
struct Pcg64 {
  static constexpr unsigned __int128 kMult =
      (static_cast<unsigned __int128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;

  unsigned __int128 state = 0;
  unsigned __int128 increment = 1;  // always odd

  // The standard 64-bit seed expansion: eight 32-bit words from a PCG32-style
  // stream over x; words 0-3 little-endian are the state, words 4-7 the
  // increment (bit 0 forced on); then state += increment and one step.
  static constexpr Pcg64 from_seed(std::uint64_t x) {
    std::uint32_t words[8] = {};
    std::uint64_t s = x;
    for (auto& w : words) {
      s = s * 0x5851F42D4C957F2DULL + 0xA17654E46FBE17F3ULL;
      const auto xorshifted = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
      w = std::rotr(xorshifted, static_cast<int>(s >> 59));
    }
    auto u128 = [&](int at) {
      unsigned __int128 v = 0;
      for (int k = 3; k >= 0; --k) v = (v << 32) | words[at + k];
      return v;
    };
    Pcg64 g;
    g.state = u128(0);
    g.increment = u128(4) | 1;
    g.state += g.increment;
    g.step();
    return g;
  }

  constexpr void step() { state = state * kMult + increment; }

  // Steps, then outputs rotr64(hi ^ lo, hi >> 58) of the new state.
  constexpr std::uint64_t next_u64() {
    step();
    const auto hi = static_cast<std::uint64_t>(state >> 64);
    const auto lo = static_cast<std::uint64_t>(state);
    return std::rotr(hi ^ lo, static_cast<int>(hi >> 58));
  }

  // Uniform in [0, m] by zone rejection on the 128-bit product.
  constexpr std::uint64_t uniform_inclusive(std::uint64_t m) {
    const std::uint64_t r = m + 1;
    if (r == 0) return next_u64();
    const std::uint64_t zone = (r << std::countl_zero(r)) - 1;
    for (;;) {
      const unsigned __int128 x = static_cast<unsigned __int128>(next_u64()) * r;
      if (static_cast<std::uint64_t>(x) <= zone) return static_cast<std::uint64_t>(x >> 64);
    }
  }

  std::uint64_t state_lo() const { return static_cast<std::uint64_t>(state); }
  std::uint64_t state_hi() const { return static_cast<std::uint64_t>(state >> 64); }
  std::uint64_t increment_lo() const { return static_cast<std::uint64_t>(increment); }
  std::uint64_t increment_hi() const { return static_cast<std::uint64_t>(increment >> 64); }
};

}  // namespace vostrel::rng
