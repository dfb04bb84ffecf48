#pragma once
// Small hand-made banks for the monotone kernel tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "explain/bank.hpp"
#include "monotone/monotone.hpp"

namespace vostrel::test {

inline void expect_repair_error(const CoreError& e, const std::string& label) {
  EXPECT_EQ(e.kind, ErrorKind::Internal) << e.message;
  EXPECT_EQ(e.message, "monotone repair: " + label);
}

inline BorderGrid merged_grid(std::uint16_t cells) {
  BorderGrid g;
  g.n_bins = cells;
  for (std::uint16_t b = 0; b + 2 < cells; ++b) g.borders.push_back(static_cast<float>(b));
  return g;
}

inline AxisId axis_of(std::uint32_t raw, std::uint32_t cells) {
  AxisId a;
  a.raw = raw;
  a.cells = cells;
  return a;
}

inline AxisId banded_axis(std::uint32_t raw, std::vector<std::uint32_t> band_of) {
  AxisId a;
  a.raw = raw;
  std::uint32_t n = 0;
  for (const auto b : band_of) n = std::max(n, b + 1);
  a.cells = n;
  a.band_of = std::move(band_of);
  return a;
}

// A dense table over the given axes (raw ids in axis order) with the given values.
inline EffectTable dense_table(std::vector<AxisId> axes, std::vector<double> values) {
  EffectTable t;
  std::vector<std::uint64_t> shape;
  for (const AxisId& a : axes) {
    t.u.push_back(FeatureId{a.raw});
    shape.push_back(a.cells);
  }
  t.axes = std::move(axes);
  t.values = Tensor::from_values(shape, std::move(values)).value();
  t.support = Tensor::zeros(shape).value();
  return t;
}

// A bank whose raw feature r has cells[r] merged cells.
inline TableBank bank_of(std::vector<std::uint16_t> cells) {
  TableBank bank;
  for (const auto c : cells) bank.merged_grids.push_back(merged_grid(c));
  return bank;
}

inline FeatureFamily family_of(std::uint32_t raw, const TableBank& bank, bool increasing = true) {
  FeatureFamily f;
  f.raw = raw;
  f.increasing = increasing;
  f.sign = increasing ? 1.0 : -1.0;
  const std::uint64_t n = bank.merged_grids[raw].n_bins;
  f.n_steps = n < 2 ? 0 : n - 2;
  return f;
}

}  // namespace vostrel::test

namespace vostrel::test {

// A factored effect on raws[k] with cells[k] merged cells: random corner
// coefficients and random low masks.
inline FactoredEffect random_factored(std::mt19937_64& gen, const std::vector<std::uint32_t>& raws,
                                      const std::vector<std::uint32_t>& cells, std::size_t n_boxes) {
  std::uniform_real_distribution<double> coef(-2.0, 2.0);
  std::bernoulli_distribution side(0.5);
  FactoredEffect e;
  for (std::size_t k = 0; k < raws.size(); ++k) {
    e.u.push_back(FeatureId{raws[k]});
    e.axes.push_back(axis_of(raws[k], cells[k]));
    e.per_axis_w.push_back(std::vector<double>(cells[k], 1.0 / cells[k]));
  }
  for (std::size_t b = 0; b < n_boxes; ++b) {
    FactoredBox box;
    for (std::size_t c = 0; c < (std::size_t{1} << raws.size()); ++c) box.p.push_back(coef(gen));
    for (std::size_t k = 0; k < raws.size(); ++k) {
      std::vector<bool> mask(cells[k]);
      for (std::size_t c = 0; c < cells[k]; ++c) mask[c] = side(gen);
      box.low.push_back(std::move(mask));
    }
    e.boxes.push_back(std::move(box));
  }
  return e;
}

}  // namespace vostrel::test
