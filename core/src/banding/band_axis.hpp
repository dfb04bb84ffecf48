#pragma once
// One raw feature's axis coarsened by a given band map in every dense table
// that has it: a band takes the value of its first cell and the summed support
// of its cells. Makes banded banks from unbanded ones for the tests and the
// test hooks; it is no step of a banding run.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "explain/bank.hpp"

namespace vostrel::banding {

// `band_of` has one band per merged cell of `raw`; the band count is its
// largest entry plus one. An axis that is already banded is refused; factored
// effects are kept unchanged.
Result<TableBank> band_axis(const TableBank& bank, std::uint32_t raw, std::span<const std::uint32_t> band_of);

// The per-cell mass of every raw feature read off the tables' supports (zeros
// for a raw feature no table uses), to carry a bank's marginals over to a
// banded copy of it; absent when some used raw feature's mass cannot be read.
Result<std::optional<std::vector<std::vector<double>>>> support_marginals(const TableBank& bank);

}  // namespace vostrel::banding
