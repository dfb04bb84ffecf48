#pragma once
// Binding the raw columns of a serving call to a fitted model's axes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "data/grid/border_grid.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"

namespace vostrel::py {

// NaN -> the missing bin; else 1 + the number of borders strictly below.
Result<std::uint8_t> bin_index_of(float value, const BorderGrid& grid);

// One numeric column of a serving call, coded under its grid.
Result<std::vector<std::uint8_t>> bin_x_column(std::span<const float> column, const BorderGrid& grid,
                                               std::size_t column_index, std::size_t n_rows);

// The ascending, distinct channel codes of raw feature `raw`.
std::vector<std::uint8_t> categorical_channel_codes(std::span<const AxisProvenance> provenance, std::uint32_t raw);

// The design of a serving call: numeric columns only (label_columns absent),
// or numeric and label columns bound through the model's encoders.
Result<BinnedMatrix> build_binned_design(const Model& model, std::span<const std::vector<float>> x,
                                         const std::vector<std::vector<std::string>>* label_columns);

}  // namespace vostrel::py
