#pragma once
// Band tables: the working form of a banded table (one value per band cell,
// each axis a map from merged cell to band) and the operations banding shares
// on them: band masses under a measure, block-mean purification of a whole map
// of tables, regridding onto finer pieces, and the band-mass products used as
// prior weights.
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "error/ids.hpp"

namespace vostrel::banding {

struct BandTable {
  FeatureSet u;                                   // also the key of its map
  std::vector<std::uint64_t> raw_ids;             // per axis, ascending, equal to `u`
  std::vector<std::vector<std::uint32_t>> band_maps;  // per axis, the band (or piece) of every merged cell
  std::vector<std::uint64_t> band_counts;         // per axis
  std::vector<double> values;                     // one per band cell, row-major (last axis fastest)

  friend bool operator==(const BandTable&, const BandTable&) = default;
};

// Walked in ascending feature-set order.
using BandTableMap = std::map<FeatureSet, BandTable>;

// The share of the measure's total in every band: mass[b[i]] += m[i] / total
// over the cells both lists cover. A zero total gives non-finite masses.
Result<std::vector<double>> band_mass(std::span<const double> measure, std::span<const std::uint32_t> band_map,
                                      std::uint64_t band_count);

// Block-mean purification in place: from the highest order down, every table
// is centred along each axis under the band masses of `measures` (indexed by
// raw id) and the removed means are pushed into the table without that axis
// (created when missing, refined when its pieces are coarser than the bands),
// order-1 means into `intercept`. On error the map and intercept are part-way.
Result<void> band_table(BandTableMap& tables, double& intercept, std::span<const std::vector<double>> measures);

// Whether B is a function of A over their common length.
bool map_refines(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// The table re-expressed on new band maps and counts, every new cell taking the
// value of the old band that holds it (the new maps refine the old ones).
Result<BandTable> regrid_table(const BandTable& table, std::vector<std::vector<std::uint32_t>> maps,
                               std::vector<std::uint64_t> counts);

// Per table, in table order: the product of the band masses of every band cell
// times `scale`, row-major. Parallel over the tables on the current pool; the
// first error met is returned. Each table's weights are its own, so the result
// is the same at every pool width.
Result<std::vector<std::vector<double>>> band_cell_weights(std::span<const BandTable> tables,
                                                           std::span<const std::vector<double>> measures,
                                                           double scale);

// One axis of a table with its own measure.
struct AxisBands {
  std::span<const double> measure;
  std::span<const std::uint32_t> band_map;
  std::uint64_t band_count = 0;
};

// The band masses of every axis, in axis order.
Result<std::vector<std::vector<double>>> axis_band_masses(std::span<const AxisBands> axes);

// Per block in row-major order, the product over axes of its band's mass.
Result<std::vector<double>> block_prior_mass(std::span<const std::vector<double>> masses,
                                             std::span<const std::uint64_t> band_counts);

}  // namespace vostrel::banding
