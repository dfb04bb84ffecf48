#pragma once
// The decomposition driver: a fitted model and its binned serve rows become a
// purified table bank, phase after phase in a fixed order, with the
// self-checks the caller asks for.
#include <optional>
#include <span>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "error/ids.hpp"
#include "explain/bank.hpp"
#include "explain/measure.hpp"

namespace vostrel {

struct MergedGrids;

// An Approximate model fails with its own reason; then the model's grids are
// merged and the bank is built. `gated` runs every self-check (the purity gate
// always runs).
Result<TableBank> explain_model(const Model& model, const BinnedMatrix& serve, const RefMeasure& measure,
                                const OverflowPolicy& policy, bool gated,
                                std::optional<std::span<const float>> row_mass);

// The bank build on merged grids the caller already has (the per-bag builder
// merges its own). The serve matrix must be binned on the model's grids.
// Prints one "[explain] <phase>: {:.1} ms" line per phase on standard error
// when VOSTREL_PROFILE is present, looked up once per build.
Result<TableBank> build_bank(const Model& model, const BinnedMatrix& serve, const RefMeasure& measure,
                             const OverflowPolicy& policy, bool gated, const MergedGrids& grids,
                             std::optional<std::span<const float>> row_mass);

// The supports of every table and factored effect of the ungated bank without
// row mass, each once, in FeatureSet order.
Result<std::vector<FeatureSet>> model_table_supports(const Model& model, const BinnedMatrix& serve,
                                                     const RefMeasure& measure, const OverflowPolicy& policy);

}  // namespace vostrel
