#pragma once
// Helpers of the projection tests: row views, constraint lists and the
// dense values of a bank's tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "monotone/projection.hpp"
#include "monotone_fixtures.hpp"

namespace vostrel::test {

// One row per merged cell of every raw feature (the other features at cell 1), weight 1.
inline OwnedRows one_row_per_cell(const TableBank& bank) {
  OwnedRows rows;
  const std::size_t n_raw = bank.merged_grids.size();
  rows.columns.assign(n_raw, {});
  for (std::size_t r = 0; r < n_raw; ++r) {
    for (std::uint32_t c = 0; c < bank.merged_grids[r].n_bins; ++c) {
      for (std::size_t k = 0; k < n_raw; ++k) rows.columns[k].push_back(k == r ? c : 1u);
      rows.weights.push_back(1.0);
    }
  }
  return rows;
}

// An order-3 effect over raws 0 (4 cells), 1 and 2 (3 cells each) whose step 0
// along raw 0 falls by `fall` in every configuration: one box, every axis on
// its low side at p[7].
inline FactoredEffect falling_factored(double fall) {
  FactoredEffect f;
  f.u = {FeatureId{0}, FeatureId{1}, FeatureId{2}};
  f.axes = {axis_of(0, 4), axis_of(1, 3), axis_of(2, 3)};
  for (const AxisId& a : f.axes) f.per_axis_w.push_back(std::vector<double>(a.cells, 1.0 / a.cells));
  FactoredBox box;
  box.p = std::vector<double>(8, 0.0);
  box.p[7] = fall;
  box.low = {{true, true, false, false}, {true, true, true}, {true, true, true}};
  f.boxes.push_back(box);
  return f;
}

inline std::vector<double> values_of(const EffectTable& t) { return t.values.to_dense().value(); }

inline MonotoneProjection project_ok(const TableBank& bank, std::vector<MonotoneConstraint> constraints,
                                     const OwnedRows& rows) {
  auto got = project_monotone(bank, constraints, rows.view());
  EXPECT_TRUE(got.has_value()) << (got ? "" : to_string(got.error()));
  return got ? std::move(*got) : MonotoneProjection{};
}

}  // namespace vostrel::test
