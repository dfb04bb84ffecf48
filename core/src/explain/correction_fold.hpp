#pragma once
// Folding a model's cell corrections into the accumulated raw tables, so the
// bank reproduces the trees and their corrections together.
#include <span>

#include "data/grid/binned_matrix.hpp"
#include "engine/mod/correction.hpp"
#include "error/error.hpp"
#include "explain/accumulate.hpp"

namespace vostrel {

struct MergedGrids;

// Each correction table is added, row-major, into the raw table of the sorted
// raw features of its axes (created dense when absent). Every failure is
// internal; on failure the raw tables are partly updated and to be discarded.
Result<void> fold_correction_tables(std::span<const AxisProvenance> provenance, const MergedGrids& grids,
                                    std::span<const CorrectionTable> tables, RawTables& raw);

}  // namespace vostrel
