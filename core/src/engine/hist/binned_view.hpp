#pragma once
// The histogram and scoring view of a binned matrix: column spans and the bin
// count of every grid. Borrows the matrix.
#include <cstdint>
#include <span>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "engine/hist/histogram.hpp"

namespace vostrel {

struct BinnedView {
  std::vector<std::span<const std::uint8_t>> columns;
  std::vector<std::uint16_t> n_bins;
  std::size_t n_rows = 0;

  explicit BinnedView(const BinnedMatrix& m) : n_rows(m.n_rows) {
    columns.reserve(m.columns.size());
    for (const auto& c : m.columns) columns.emplace_back(c);
    n_bins.reserve(m.grids.size());
    for (const auto& g : m.grids) n_bins.push_back(g.n_bins);
  }
  HistDesign design() const { return HistDesign{columns, n_bins, n_rows}; }
};

}  // namespace vostrel
