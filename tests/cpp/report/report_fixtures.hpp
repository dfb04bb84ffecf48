#pragma once
// Shared by the report tests: pools of a given width, a Poisson fit on real
// binned data whose bins serve as the cells of every raw feature, and bitwise
// comparison of float64 vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "engine/boost/round/round_loop.hpp"
#include "parallel/parallel.hpp"
#include "support/fit_fixtures.hpp"

namespace vostrel::report::test {

inline parallel::PoolHandle pool_of(std::size_t n) {
  auto p = parallel::build_pool(n);
  if (!p) throw std::runtime_error("pool build failed: " + p.error());
  return *p;
}

// Runs f inside a pool of `width` threads; f's parallel loops use that pool.
template <class F>
auto at_width(std::size_t width, F&& f) {
  auto pool = pool_of(width);
  return parallel::install(*pool, f);
}

// Runs call (returning Result<std::vector<Feature>>) at width 1, then at
// widths 2 and 4, and checks each wide result feature by feature against the
// narrow one with expect_same(wide, narrow). Returns the width-1 features.
template <class F, class Same>
auto same_at_widths(F&& call, Same&& expect_same) {
  auto one = at_width(1, call);
  EXPECT_TRUE(one.has_value());
  using Features = typename decltype(one)::value_type;
  if (!one) return Features{};
  for (std::size_t width : {2u, 4u}) {
    auto many = at_width(width, call);
    EXPECT_TRUE(many.has_value());
    if (!many) continue;
    EXPECT_EQ(many->size(), one->size());
    for (std::size_t j = 0; j < std::min(many->size(), one->size()); ++j) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", feature " << j);
      expect_same((*many)[j], (*one)[j]);
    }
  }
  return std::move(*one);
}

inline std::vector<std::uint64_t> bits_of(const std::vector<double>& v) {
  std::vector<std::uint64_t> out;
  for (double d : v) out.push_back(std::bit_cast<std::uint64_t>(d));
  return out;
}

// Rows scored by a fitted model: the predicted rate exp(raw) of a Poisson fit,
// the observed counts, a varied exposure and the bin code of every row on
// every axis as its cell (row-major).
struct ScoredRows {
  std::vector<double> rate;
  std::vector<double> y;
  std::vector<double> exposure;
  std::vector<double> values;  // the raw feature values, row-major like cells
  std::vector<std::uint32_t> cells;
  std::vector<std::uint32_t> n_cells;
  std::size_t n_rows = 0;
};

inline const ScoredRows& scored_rows() {
  static const ScoredRows rows = [] {
    const vostrel::test::Data d = vostrel::test::make_data(3000, 4, 77, 40);
    BoostConfig c;
    c.n_trees = 30;
    c.learning_rate = 0.2f;
    auto fit = run_booster(c, d.design, d.yp, vostrel::test::inputs_for(SingleOutputLoss::Poisson));
    EXPECT_TRUE(fit.has_value());
    ScoredRows s;
    s.n_rows = d.design.n_rows;
    const std::size_t n_raw = d.design.columns.size();
    for (const BorderGrid& g : d.design.grids) s.n_cells.push_back(g.n_bins);
    for (std::size_t i = 0; i < s.n_rows; ++i) {
      s.rate.push_back(fit ? std::exp(static_cast<double>(fit->raw[i])) : 1.0);
      s.y.push_back(d.yp[i]);
      s.exposure.push_back(0.25 + static_cast<double>(i % 7) * 0.125);
      for (std::size_t j = 0; j < n_raw; ++j) {
        s.cells.push_back(d.design.columns[j][i]);
        s.values.push_back(d.x[j][i]);
      }
    }
    return s;
  }();
  return rows;
}

}  // namespace vostrel::report::test
