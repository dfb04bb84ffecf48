#pragma once
// Block priors: a table's value at one merged cell, the prior-weighted mean of
// one block (enumerated for dense tables, from once-filled prefix sums for
// factored effects) and the prior-weighted value sum of every block at once.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "banding/band_maps.hpp"
#include "banding/records.hpp"
#include "error/error.hpp"

namespace vostrel::banding {

// The value at one merged cell per axis. A dense table that is already banded
// is read through its own band maps; coordinates the tensor does not hold read 0.
Result<double> source_value_at(const BandSource& source, std::span<const std::uint64_t> cells);

// Builds the prefix sums of a factored table (a dense table gets the empty
// value). Used by block_prior_mean through the table's set-once cell.
Result<std::optional<PrefixCache>> fill_prefix_cache(const BandingContext& ctx, const BandSource& source);

// The prior mean of the block with band `block_bands[k]` on every axis k:
// Σ m(c)·value(c) / Σ m(c) over the block's cells, 0 when the block has no mass.
// `bands` is band_ranges_and_cells of the table's band maps.
Result<double> block_prior_mean(const BandingContext& ctx, std::uint64_t table,
                                std::span<const std::uint64_t> block_bands, const BandRangesAndCells& bands);

// Per block in label order: Σ over its cells of Π_k m_k(c_k) · value(c), not
// divided by any mass. `measures` holds one prior-measure list per axis.
Result<std::vector<double>> prior_bands(const BandSource& source, std::span<const std::vector<std::uint32_t>> band_maps,
                                        std::span<const std::uint64_t> band_counts,
                                        std::span<const std::vector<double>> measures);

}  // namespace vostrel::banding
