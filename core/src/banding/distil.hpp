#pragma once
// Distillation of a banded bank: the values of every table of order one or two
// refitted by weighted Gauss-Seidel backfitting against the model's own raw
// score on the training rows, each cell shrunk toward its value at entry;
// higher-order tables only enter the predictions. A fixed number of sweeps,
// each ending with an intercept update.
#include <cstdint>
#include <span>
#include <vector>

#include "banding/band_tables.hpp"
#include "banding/records.hpp"
#include "error/error.hpp"

namespace vostrel::banding {

// The rows of the predictions' parallel build; fixed so that nothing depends on the width.
inline constexpr std::size_t kDistilChunkRows = 16384;

// Reads `cells`, `h` and `target` of `rows`; `measures` are the prior measures
// per raw feature. On error the map and f0 may hold part of the sweeps.
Result<void> distil_bands(BandTableMap& tables, double& f0, const BandingInputs& rows,
                          std::span<const std::vector<double>> measures, const BandingOptions& options);

}  // namespace vostrel::banding
