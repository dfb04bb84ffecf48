/*
 * Supplies the grid tests with configs, reproducible data, comparable forms of results and
 * borders, invariant checks and a way to run a build on a pool of a chosen width. Generated values
 * depend on the arguments and the row index but not on the length, so a short column is a prefix
 * of a longer one made with the same other arguments.
 */
#pragma once
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"
#include "parallel/parallel.hpp"
#include "util/rng.hpp"

namespace vostrel::testing_grid {

inline const float kNaN = std::numeric_limits<float>::quiet_NaN();
inline const float kInf = std::numeric_limits<float>::infinity();

// max_bin comes first here but third in the struct, so the arguments are not in the order of the
// initializer.
inline BinningConfig binning(std::uint8_t max_bin = 254, std::uint32_t subsample = 200000,
                             std::uint32_t min_data_in_bin = 0) {
  return BinningConfig{subsample, min_data_in_bin, max_bin, BorderFamily::EqualCount};
}

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

// As floats 0.0f and -0.0f compare equal and NaN differs from itself; as bits the zeros differ and
// equal NaN patterns match.
inline std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

// Deterministic pseudo-random column: continuous values, a share of NaN, and
// optionally heavy ties.
inline std::vector<float> make_column(std::size_t n, std::uint64_t seed, double nan_share, std::uint32_t levels) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t h = rng::mix(seed * rng::kPhi ^ (i * rng::kC2));
    const double u = rng::unit_open53(h);
    // Hashing h again keeps the NaN draw apart from the draw of the value.
    if (rng::unit_open53(rng::mix(h)) < nan_share) {
      out[i] = kNaN;
    } else if (levels > 0) {
      // With levels 10 the values run from -3.0 to 1.5 in steps of 0.5.
      out[i] = static_cast<float>(h % levels) * 0.5f - 3.0f;
    } else {
      out[i] = static_cast<float>((u - 0.5) * 1000.0);
    }
  }
  return out;
}

inline std::vector<float> make_weights(std::size_t n, std::uint64_t seed) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(rng::unit_open53(rng::mix(seed ^ (i * rng::kC1))) * 3.0);
  }
  return out;
}

// Invariants every built grid and its codes keep.
inline void expect_grid_invariants(const BorderGrid& g, std::uint8_t max_bin) {
  // Bin 0 is for missing values and k borders cut the numbers into k + 1 intervals, so 3 borders
  // make 5 bins.
  EXPECT_EQ(g.n_bins, g.borders.size() + 2);
  EXPECT_EQ(g.missing_bin, 0);
  EXPECT_LE(g.borders.size(), std::size_t{max_bin} - 1);
  for (std::size_t i = 0; i < g.borders.size(); ++i) {
    EXPECT_TRUE(std::isfinite(g.borders[i]));
    if (i > 0) {
      EXPECT_LT(g.borders[i - 1], g.borders[i]);
    }
  }
}

inline void expect_matrix_invariants(const BinnedMatrix& m) {
  // The sizes are checked first because the loop indexes grids by column. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  ASSERT_EQ(m.columns.size(), m.grids.size());
  ASSERT_EQ(m.columns.size(), m.provenance.size());
  for (std::size_t a = 0; a < m.columns.size(); ++a) {
    ASSERT_EQ(m.columns[a].size(), m.n_rows);
    for (std::uint8_t c : m.columns[a]) ASSERT_LT(c, m.grids[a].n_bins);
  }
}

// Runs f on a pool of exactly `width` workers.
template <class F>
auto on_pool(std::size_t width, F&& f) {
  auto pool = parallel::build_pool(width);
  // gtest's ASSERT macros need a function that returns void, hence EXPECT here.
  EXPECT_TRUE(pool.has_value());
  return parallel::install(**pool, f);
}

}  // namespace vostrel::testing_grid
