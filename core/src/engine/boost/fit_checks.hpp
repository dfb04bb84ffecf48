#pragma once
// The checks every fit runs before its first round, and the two per-row
// inputs they turn into engine form (exposure offsets, monotone signs).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/boost_config.hpp"
#include "data/grid/binned_matrix.hpp"
#include "engine/boost/fit_inputs.hpp"
#include "engine/split/split.hpp"
#include "error/error.hpp"
#include "loss/objective.hpp"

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

// The row values every road after a fit reads to re-anchor, refit, guard or
// weigh, each span indexed by the caller's rows.
struct RowValues {
  std::span<const float> y;  // empty for class labels, which their conversion checks
  std::span<const float> weight;
  std::optional<std::span<const float>> exposure;
  std::optional<std::span<const float>> offset;  // ln(exposure), already made
};

// The fits' own checks over every row given, naming the caller's row: the
// exposure through check_exposure_entries, then per row, in the initial
// score's order and texts under `loss`, y finite, weight finite and >= 0, the
// offset finite and y in the loss's range (check_target_rows). The callers
// run it after their argument and length checks, before reading any row.
Result<void> check_row_values(Loss loss, const RowValues& rows);

// ln(exposure) per row in float32; the length must be n_rows and every
// exposure pass check_exposure_entries.
Result<std::vector<float>> log_exposure_offsets(std::span<const float> exposure, std::size_t n_rows);

// The offsets of a fit under `link`: log_exposure_offsets, then, under the
// identity link, invalid input: there the raw score is the mean itself, and
// adding ln(exposure) to it means nothing.
Result<std::vector<float>> fit_exposure_offsets(Link link, std::span<const float> exposure, std::size_t n_rows);

// The same refusal on its own, for a fit that makes its offsets later.
Result<void> check_exposure_link(Link link);

inline constexpr const char* kFitExposureRequired = "exposure is required: the model was fitted with exposure";

// A model fitted with exposure (a run-time record beside it, never in a
// document) weighs its rows as the fit did: a call that reads the rows'
// exposure (re-anchoring, scoring, a row mass under the exposure measure) is
// refused without it, invalid input kFitExposureRequired, before it reads a
// row; without it every row would count as a full period, with no word.
Result<void> check_fit_exposure(bool fitted_with_exposure, bool reads_exposure, bool exposure_given);

// One sign per axis from the "f{axis}" keyed constraints: 255 unconstrained,
// 0 increasing, 1 decreasing; a later key for the same axis wins.
Result<std::vector<MonotoneSign>> monotone_signs_by_axis(const MonotoneMap& monotone, std::size_t n_axes);

}  // namespace vostrel
