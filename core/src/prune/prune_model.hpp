#pragma once
// Pruning a fitted single-output model into a tables-only model on held-out
// rows: the bank over all rows, the optional fold-fidelity augment, the folds
// of the selection rows, the held-out walk, the re-anchor and the table model.
#include <cstdint>
#include <span>

#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"

namespace vostrel {

// The listed rows' codes in list order (repeats kept), with the grids and
// provenance copied; a row beyond a column fails with invalid input
// "prune selection row {} out of column range".
Result<BinnedMatrix> gather_binned_rows(const BinnedMatrix& matrix, std::span<const std::uint64_t> rows);

}  // namespace vostrel
