#pragma once
// The categorical halves of the two design builders. The categorical encoding
// module provides the bodies; until then both report that the encoding is not
// available in this build.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cat/records.hpp"
#include "data/grid/serve_design.hpp"
#include "error/error.hpp"

namespace vostrel {

// What the fit design needs of one encoded categorical column.
struct CatAxisEncoding {
  CatEncoder encoder;
  BorderGrid grid;
  std::vector<std::uint8_t> fit_column;   // leakage-safe training codes
  std::vector<std::uint8_t> full_column;  // every row coded from its label's full-data encoding
};

// Encodes every categorical column of a fit design (in parallel, column order kept).
Result<std::vector<CatAxisEncoding>> encode_categorical_design(std::span<const CatColumn> columns,
                                                               std::optional<std::span<const std::uint8_t>> holdout,
                                                               std::span<const float> y,
                                                               std::optional<std::span<const float>> weights,
                                                               std::optional<std::span<const float>> exposure,
                                                               std::uint64_t seed);

// Codes of one CategoricalTS serve axis.
Result<std::vector<std::uint8_t>> bind_categorical_serve_axis(const ServeBindContext& ctx, std::size_t axis,
                                                              const AxisProvenance& prov, const BorderGrid& grid);

}  // namespace vostrel
