#pragma once
// A purified band table turned back into a deployable effect table: every axis
// is a copy of a template axis with the band count as its cells and the band
// map as its band_of, the tensors dense over the band grid, the variance
// recomputed under the band masses.
#include <cstdint>
#include <span>
#include <vector>

#include "banding/band_tables.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"

namespace vostrel::banding {

// `templates` has one axis per table axis, `cell_counts` and `measures` one
// entry per raw feature; `support` is row-major like the values. The band map
// is dropped only when it is the identity over every merged cell of its raw
// feature (a permutation keeps it).
Result<EffectTable> axis_templates(BandTable table, std::span<const AxisId> templates,
                                   std::span<const std::uint64_t> cell_counts,
                                   std::span<const std::vector<double>> measures, std::vector<double> support);

}  // namespace vostrel::banding
