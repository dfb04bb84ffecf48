#pragma once
// Synthetic binned designs and gradients for the tree tests.
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "engine/hist/histogram.hpp"
#include "error/ids.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::testing_trees {

struct Design {
  std::vector<std::vector<std::uint8_t>> cols;
  std::vector<std::span<const std::uint8_t>> views;
  std::vector<std::uint16_t> n_bins;
  std::size_t n_rows = 0;

  HistDesign view() const { return HistDesign{views, n_bins, n_rows}; }
};

// Random codes; axis a has bins[a] bins, code 0 (missing) only when with_missing.
inline Design random_design(std::size_t n_rows, const std::vector<std::uint16_t>& bins, std::uint64_t seed,
                            bool with_missing = true) {
  Design d;
  d.n_rows = n_rows;
  d.n_bins = bins;
  std::mt19937_64 rng(seed);
  for (std::uint16_t nb : bins) {
    std::vector<std::uint8_t> c(n_rows);
    const std::uint32_t lo = with_missing ? 0 : 1;
    for (auto& v : c) v = static_cast<std::uint8_t>(lo + rng() % (nb - lo));
    d.cols.push_back(std::move(c));
  }
  for (const auto& c : d.cols) d.views.emplace_back(c);
  return d;
}

// What a growth reads: a design, every axis's raw feature, the gradients and
// weights, the sampled rows and the offered axes.
struct Problem {
  Design d;
  std::vector<FeatureId> raw;
  std::vector<float> g, h, w;
  std::vector<std::uint32_t> rows;
  std::vector<std::uint32_t> axes;
};

// Dyadic values keep float64 sums exact, so any summation order agrees.
inline std::vector<float> dyadic(std::size_t n, std::uint64_t seed, float lo = -4.0f) {
  std::mt19937_64 rng(seed);
  std::vector<float> v(n);
  for (auto& x : v) x = lo + static_cast<float>(rng() % 64) * 0.125f;
  return v;
}

inline std::vector<float> uniform(std::size_t n, std::uint64_t seed, float lo, float hi) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

inline std::vector<std::uint32_t> iota_rows(std::size_t n) {
  std::vector<std::uint32_t> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<std::uint32_t>(i);
  return r;
}

// Runs f inside a pool of the given width.
template <class F>
auto in_pool(std::size_t width, F&& f) {
  auto pool = parallel::build_pool(width);
  if (!pool) throw std::runtime_error(pool.error());
  return parallel::install(**pool, f);
}

inline constexpr std::size_t kWidths[] = {1, 2, 3, 16};

}  // namespace vostrel::testing_trees
