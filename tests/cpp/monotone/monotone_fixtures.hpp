#pragma once
// Small hand-made banks for the monotone kernel tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "explain/bank.hpp"
#include "explain/explain_fixtures.hpp"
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

// Merged-cell columns (one per raw feature) and per-row weights, owned.
struct OwnedRows {
  std::vector<std::vector<std::uint32_t>> columns;
  std::vector<double> weights;

  MeasureRows view() const {
    MeasureRows r;
    for (const auto& c : columns) r.cells.push_back(c);
    r.weights = weights;
    return r;
  }
};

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
