#pragma once
// A binned design: one column of 8-bit codes per axis, with the axis's grid and
// provenance, in one order.
#include <cstdint>
#include <span>
#include <vector>

#include "cat/records.hpp"
#include "data/grid/border_grid.hpp"
#include "error/ids.hpp"

namespace vostrel {

struct AxisProvenance {
  std::uint32_t raw = 0;  // raw feature index, as its FeatureId
  AxisKind kind{};

  friend bool operator==(const AxisProvenance&, const AxisProvenance&) = default;
};

struct BinnedMatrix {
  std::vector<std::vector<std::uint8_t>> columns;  // one per axis, n_rows codes each
  std::vector<BorderGrid> grids;
  std::vector<AxisProvenance> provenance;
  std::uint32_t n_rows = 0;

  friend bool operator==(const BinnedMatrix&, const BinnedMatrix&) = default;
};

// One numeric raw input column; NaN means missing. The values are borrowed.
struct NumericColumn {
  std::span<const float> values;
  FeatureId raw{};
};

// The designs of a fit: `fit` carries the leakage-safe training codes of the
// categorical axes, `full` the serve-time codes; numeric codes are equal.
struct FitDesign {
  BinnedMatrix fit;
  BinnedMatrix full;
  std::vector<CatEncoder> encoders;  // one per categorical axis, in axis order
};

// Positions of the axes of raw feature `raw`, ascending.
std::vector<std::size_t> axes_of_raw(std::span<const AxisProvenance> provenance, std::uint32_t raw);

// The one row-count limit of every design builder: at most u32::MAX rows.
Result<void> check_row_limit(std::uint64_t n_rows);

}  // namespace vostrel
