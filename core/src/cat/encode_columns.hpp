#pragma once
// The categorical step of a fit design: one encoder per column, the column's
// grid, and its fit and full-data code columns.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cat/records.hpp"
#include "data/grid/border_grid.hpp"
#include "error/error.hpp"

namespace vostrel {

// What the categorical encoding of a fit design returns per column.
struct CatColumnEncoding {
  CatEncoder encoder;
  BorderGrid grid;
  std::vector<std::uint8_t> fit_column;   // leakage-safe codes (holdout rows: serving codes)
  std::vector<std::uint8_t> full_column;  // every row coded as serving would code it

  friend bool operator==(const CatColumnEncoding&, const CatColumnEncoding&) = default;
};

// Columns run in parallel, one task per column; results in column order, the
// first error recorded wins. A non-zero holdout byte marks a holdout row.
Result<std::vector<CatColumnEncoding>> encode_categorical_train_holdout(
    std::span<const CatColumn> columns, std::span<const float> targets,
    std::optional<std::span<const float>> weight, std::optional<std::span<const float>> exposure,
    std::optional<std::span<const std::uint8_t>> holdout, std::uint64_t seed);

// One column of the step above.
Result<CatColumnEncoding> encode_categorical_column(const CatColumn& column, std::span<const float> targets,
                                                    std::optional<std::span<const float>> weight,
                                                    std::optional<std::span<const float>> exposure,
                                                    std::optional<std::span<const std::uint8_t>> holdout,
                                                    std::uint64_t seed);

}  // namespace vostrel
