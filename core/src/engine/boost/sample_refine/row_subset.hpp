#pragma once
// A self-contained copy of the fit data a row list selects: binned columns,
// targets and the optional weights and exposure, entry i from the i-th listed
// row (repeats allowed).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"

namespace vostrel {

struct RowSubset {
  BinnedMatrix data;
  std::vector<float> y;
  std::optional<std::vector<float>> weight;    // present exactly when the source has weights
  std::optional<std::vector<float>> exposure;  // present exactly when the source has exposure
};

Result<RowSubset> gather_row_subset(const BinnedMatrix& source, std::span<const float> y,
                                    std::optional<std::span<const float>> weight,
                                    std::optional<std::span<const float>> exposure,
                                    std::span<const std::uint32_t> rows);

// The values at the listed rows; `name` labels its errors.
Result<std::vector<float>> gather_float_subset(std::string_view name, std::span<const float> values,
                                               std::span<const std::uint32_t> rows);

}  // namespace vostrel
