#pragma once
// Shared helpers of the objective tests.
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "loss/loss.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::test {

// The printed error, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  return r.has_value() ? std::string("ok") : to_string(r.error());
}

inline std::vector<float> filled(std::size_t n, float v) { return std::vector<float>(n, v); }

// Bitwise equality of float lists (NaN-safe, -0 distinct from +0).
inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  return true;
}
inline bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Random rows valid for every loss: y > 0 (so gamma accepts them) with some
// y = 0 rows only when zeros is set, raw in (-lim, lim), weights in [0, 3).
struct Rows {
  std::vector<float> y, raw, w;
};
inline Rows random_rows(std::size_t n, std::uint32_t seed, bool unit_y, bool zeros, float raw_lim = 4.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u01(0.0f, 1.0f);
  Rows r;
  r.y.resize(n);
  r.raw.resize(n);
  r.w.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    float y = unit_y ? u01(gen) : 5.0f * u01(gen) + 1e-3f;
    if (zeros && u01(gen) < 0.3f) y = 0.0f;
    if (unit_y && u01(gen) < 0.4f) y = u01(gen) < 0.5f ? 0.0f : 1.0f;
    r.y[i] = y;
    r.raw[i] = raw_lim * (2.0f * u01(gen) - 1.0f);
    r.w[i] = u01(gen) < 0.05f ? 0.0f : 3.0f * u01(gen);
  }
  return r;
}

// Runs f inside a pool of the given width.
template <class F>
auto in_pool(std::size_t width, F&& f) {
  auto pool = parallel::build_pool(width);
  if (!pool) throw std::runtime_error(pool.error());
  return parallel::install(**pool, f);
}

}  // namespace vostrel::test
