#pragma once
// The records of a table bank: an intercept, purified dense effect tables on the
// merged cells of their raw features, and factored boxes for the high orders.
// Records are plain values; copies are deep and a returned bank is never edited
// in place (every edit builds a new bank).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/grid/border_grid.hpp"
#include "error/error.hpp"
#include "error/ids.hpp"
#include "explain/measure.hpp"
#include "explain/tensor.hpp"

namespace vostrel {

// One axis of an effect table or factored effect, made from the merged grid of its raw feature.
struct AxisId {
  std::uint32_t raw = 0;
  std::vector<float> borders;  // the kept borders, strictly ascending; empty for a joint axis
  // Merged cells: borders + 2 on a single-channel axis (cell 0 missing), the
  // joint cell count on a joint categorical axis, the band count once banded.
  std::uint32_t cells = 0;
  std::optional<std::vector<std::uint8_t>> joint_channels;  // encoding channels, joint axis only
  std::optional<std::vector<std::uint32_t>> band_of;        // band of every merged cell, banded axis only

  friend bool operator==(const AxisId&, const AxisId&) = default;
};

// Same raw feature and cell count, the borders equal as float32 numbers (a NaN
// never matches), and equal joint channels and band maps.
bool same_axis(const AxisId& a, const AxisId& b);

// A per-cell standard-error band of a table's values.
struct SeBand {
  Tensor per_cell;  // shaped as the table's values

  friend bool operator==(const SeBand&, const SeBand&) = default;
};

struct EffectTable {
  FeatureSet u;               // the support, order >= 1
  std::vector<AxisId> axes;   // axis k belongs to raw feature u[k]
  Tensor values;              // raw-score units, shaped by the axes' extents
  Tensor support;             // row mass per cell tuple; dense or sparse whatever `values` is
  std::optional<SeBand> se_band;
  double variance = 0.0;      // under the product of the axes' reference weights

  // The value at one row bound to merged cells (`x_cells[r]` is the row's cell
  // on raw feature r); allocates nothing up to eight axes.
  Result<double> value_at_cells(std::span<const std::uint32_t> x_cells) const;

  friend bool operator==(const EffectTable&, const EffectTable&) = default;
};

// A rank-one box: along axis j a cell lies on the low side when low[j][cell];
// the box's value at a tuple is p[K], bit j of K set on the low side of axis j.
struct FactoredBox {
  std::vector<double> p;               // 2^order corner coefficients
  std::vector<std::vector<bool>> low;  // one mask per axis, one entry per merged cell

  friend bool operator==(const FactoredBox&, const FactoredBox&) = default;
};

inline constexpr std::size_t kMinFactoredOrder = 3;
inline constexpr std::size_t kMaxFactoredOrder = 8;

// A high-order effect (orders 3 to 8) held as the sum of its boxes.
struct FactoredEffect {
  FeatureSet u;
  std::vector<AxisId> axes;
  std::vector<std::vector<double>> per_axis_w;  // centring weights per axis, one per merged cell
  std::vector<FactoredBox> boxes;
  double variance = 0.0;  // under per_axis_w

  // Shape rules of a well-formed effect; the first broken rule is returned.
  Result<void> validate() const;
  // The sum of the boxes' values at one row bound to merged cells; no band map
  // is read (factored effects live on merged cells).
  Result<double> value_at_cells(std::span<const std::uint32_t> x_cells) const;
  // The exact second moment under the product of per_axis_w (the variance, as
  // shed effects are centred). Expects one mask per weight list on every box;
  // fails only when its working tables cannot be allocated.
  Result<double> compute_variance() const;

  friend bool operator==(const FactoredEffect&, const FactoredEffect&) = default;
};

struct TableBank {
  double f0 = 0.0;                     // intercept in raw-score units
  std::vector<EffectTable> tables;     // at most one per support
  std::vector<BorderGrid> merged_grids;  // bank form of the merged grids, index = raw feature id
  RefMeasure w{};
  std::vector<FactoredEffect> factored;  // at most one per support, in shedding order
  // Runtime-only: the variance of the sum of all effects on aligned rows. Never
  // persisted; every operation that builds a new bank leaves it absent.
  std::optional<double> joint_total_variance;

  friend bool operator==(const TableBank&, const TableBank&) = default;
};

}  // namespace vostrel
