#pragma once
// The checks every fit runs before its first round, and the two per-row
// inputs they turn into engine form (exposure offsets, monotone signs).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "config/boost_config.hpp"
#include "data/grid/binned_matrix.hpp"
#include "engine/boost/fit_inputs.hpp"
#include "engine/split/split.hpp"
#include "error/error.hpp"

namespace vostrel {

// Options, interaction settings, the design, then the row-aligned inputs.
Result<void> validate_fit_inputs(const BoostConfig& config, const BinnedMatrix& design, std::size_t n_y,
                                 const FitInputs& inputs);

Result<void> validate_interaction_config(const BoostConfig& config, const FitInputs& inputs);

// Grid and provenance counts, then per axis the column length, the grid and
// every code against the grid's bin count.
Result<void> validate_binned_matrix(const BinnedMatrix& design);

// The fit's row weights, whose length must be n_rows, or unit weights held
// in `ones`.
Result<std::span<const float>> fit_row_weights(const FitInputs& inputs, std::size_t n_rows, std::vector<float>& ones);

// Every exposure finite and > 0, else invalid input "exposure entries must be
// finite and > 0": the one exposure check of the fits and of every later
// exposure path without a check of its own.
Result<void> check_exposure_entries(std::span<const float> exposure);

// Every weight finite and >= 0, else invalid input "{what} weight[{i}] must be
// finite and >= 0, got {w}": for the paths whose sums would otherwise skip or
// flip silently on a NaN or negative weight.
Result<void> check_weight_entries(std::span<const float> weight, std::string_view what);

// Every target finite, else invalid input "{what} y[{i}] must be finite, got {y}".
Result<void> check_target_entries(std::span<const float> y, std::string_view what);

// ln(exposure) per row in float32; the length must be n_rows and every
// exposure pass check_exposure_entries.
Result<std::vector<float>> log_exposure_offsets(std::span<const float> exposure, std::size_t n_rows);

// One sign per axis from the "f{axis}" keyed constraints: 255 unconstrained,
// 0 increasing, 1 decreasing; a later key for the same axis wins.
Result<std::vector<MonotoneSign>> monotone_signs_by_axis(const MonotoneMap& monotone, std::size_t n_axes);

}  // namespace vostrel
