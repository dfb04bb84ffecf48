#pragma once
// Helpers of the projection tests: row views, constraint lists and the
// dense values of a bank's tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "monotone/projection.hpp"
#include "monotone_fixtures.hpp"

namespace vostrel::test {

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

inline std::vector<double> values_of(const EffectTable& t) { return t.values.to_dense().value(); }

inline MonotoneProjection project_ok(const TableBank& bank, std::vector<MonotoneConstraint> constraints,
                                     const OwnedRows& rows) {
  auto got = project_monotone(bank, constraints, rows.view());
  EXPECT_TRUE(got.has_value()) << (got ? "" : to_string(got.error()));
  return got ? std::move(*got) : MonotoneProjection{};
}

}  // namespace vostrel::test
