#pragma once
// Support tensors: the row mass the serve rows put into every cell tuple of
// every table of a freshly purified bank.
#include <optional>
#include <span>

#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"

namespace vostrel {

struct MergedGrids;

// Replaces every table's support with a dense tensor of its extents. The mass
// check and the row-cell lists fail before any table is touched; on a table's
// failure, tables filled before it keep their new support.
Result<void> fill_support(std::span<EffectTable> tables, const MergedGrids& grids, const BinnedMatrix& serve,
                          std::optional<std::span<const float>> row_mass);

}  // namespace vostrel
