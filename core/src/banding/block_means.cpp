/*
 * Computes one banded table of shrunken block means for each source table. block_mass_pass runs
 * block_means_of per table; that builds the band maps from the master cuts and the table's states,
 * takes prior values and band shares from the measures, then sums weights and weighted values of
 * the rows by block. The row values come from table_row_values and the block numbers from
 * band_labels, so both must describe the same rows in the same order. Each block's result blends
 * its row mean with the prior, weighted by prior_strength.
 */
#include "banding/block_means.hpp"

#include <algorithm>
#include <utility>

#include "banding/band_maps.hpp"
#include "banding/block_priors.hpp"
#include "banding/odometer.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel::banding {

namespace {

Result<BandTable> block_means_of(const BlockMeanInputs& in, std::uint64_t t) {
  const BandSource& source = VOSTREL_TRY(banding_index(in.sources, t, "table")).get();
  const std::vector<std::uint8_t>& states = VOSTREL_TRY(banding_index(in.states, t, "state")).get();
  // Axes without a state are left out, and the ids, maps, counts and shares below are all built to
  // this length.
  const std::size_t n_axes = std::min(states.size(), source.raw_ids.size());

  BandTable out;
  out.u = source.u;
  out.raw_ids.assign(source.raw_ids.begin(), source.raw_ids.begin() + static_cast<std::ptrdiff_t>(n_axes));
  VOSTREL_CHECK(try_reserve(out.band_maps, n_axes, "band maps"));
  VOSTREL_CHECK(try_reserve(out.band_counts, n_axes, "band counts"));
  std::vector<std::vector<double>> measures;
  VOSTREL_CHECK(try_reserve(measures, n_axes, "measure"));
  for (std::size_t k = 0; k < n_axes; ++k) {
    const std::uint64_t raw = source.raw_ids[k];
    const auto& cuts = VOSTREL_TRY(banding_index(in.master_cuts, raw, "master cuts")).get();
    if (states[k] >= kBandLadder.size()) return fail(banding_index_error("schedule state"));
    const auto& order = VOSTREL_TRY(banding_index(in.axis_orders, raw, "axis order")).get();
    // The state picks a ladder entry, which says how many of the axis's cuts to keep. Cuts are
    // kept as a prefix, so a larger entry retains those of a smaller one and splits its bands
    // further.
    AxisBandMap map = VOSTREL_TRY(axis_band_map(cuts, kBandLadder[states[k]], order));
    out.band_maps.push_back(std::move(map.map));
    out.band_counts.push_back(map.count);
  }
  for (std::size_t k = 0; k < n_axes; ++k) {
    const auto& measure = VOSTREL_TRY(banding_index(in.measures, source.raw_ids[k], "measure")).get();
    std::vector<double> copy;
    VOSTREL_CHECK(try_reserve(copy, measure.size(), "measure"));
    copy.assign(measure.begin(), measure.end());
    measures.push_back(std::move(copy));
  }
  const std::vector<double> prior = VOSTREL_TRY(prior_bands(source, out.band_maps, out.band_counts, measures));
  // Shares are the fraction of each axis's measure in every band; their product later gives the
  // prior's weight in a block.
  std::vector<std::vector<double>> shares;
  VOSTREL_CHECK(try_reserve(shares, n_axes, "band mass"));
  for (std::size_t k = 0; k < n_axes; ++k)
    shares.push_back(VOSTREL_TRY(band_mass(measures[k], out.band_maps[k], out.band_counts[k])));
  // The copies are needed by prior_bands and band_mass alone, so they are released before the
  // buffers of row length are allocated.
  measures = {};

  const std::uint64_t n_rows = in.row_weights.size();
  const std::vector<float> values = VOSTREL_TRY(table_row_values(source, in.row_cells, n_rows));
  const std::uint64_t n_blocks = VOSTREL_TRY(checked_block_count(out.band_counts));
  std::vector<double> mass, sum;
  VOSTREL_CHECK(try_resize(mass, static_cast<std::size_t>(n_blocks), "block mass", 0.0));
  VOSTREL_CHECK(try_resize(sum, static_cast<std::size_t>(n_blocks), "block sum", 0.0));
  {
    // The layout borrows from out, whose ids, maps and counts must not change while the labels are
    // computed.
    const BandLayout layout{out.raw_ids, out.band_maps, out.band_counts};
    const std::uint64_t n = std::min<std::uint64_t>(n_rows, values.size());
    // The labels of whole columns equal row_band_cells row by row.
    const std::vector<std::uint64_t> labels = VOSTREL_TRY(band_labels(layout, in.row_cells, n));
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint64_t b = labels[r];
      if (b >= mass.size()) return fail(banding_index_error("block mass"));
      if (b >= sum.size()) return fail(banding_index_error("block sum"));
      const double w = in.row_weights[r];
      mass[b] += w;
      // Sums are kept in double although row values are float, which limits rounding when many
      // rows fall in one block.
      sum[b] += w * static_cast<double>(values[r]);
    }
  }

  VOSTREL_CHECK(try_resize(out.values, static_cast<std::size_t>(n_blocks), "block values", 0.0));
  if (prior.size() < out.values.size()) return fail(banding_index_error("prior block"));
  const double kappa = in.prior_strength;
  std::vector<std::uint64_t> band(n_axes, 0);
  // The band coordinates and b advance together in row-major order, so band names the block that
  // mass, sum and prior hold at b. The loop ends on b, which is why the result of next_combination
  // is ignored.
  for (std::size_t b = 0; b < out.values.size(); ++b) {
    double x = 1.0;
    for (std::size_t k = 0; k < n_axes; ++k) {
      if (band[k] >= shares[k].size()) return fail(banding_index_error("band mass"));
      x *= shares[k][static_cast<std::size_t>(band[k])];
    }
    const double denominator = mass[b] + kappa * x;
    // prior[b] is not multiplied by x, so it enters as a weighted sum, not as a mean. With mass 6,
    // sum 12, kappa 8, x 0.25 and prior 1, the value is (12 + 8) / (6 + 2) = 2.5. A block with
    // neither row mass nor prior mass gets 0, and so does one whose denominator is NaN.
    out.values[b] = denominator > 0.0 ? (sum[b] + kappa * prior[b]) / denominator : 0.0;
    next_combination(band, out.band_counts);
  }
  return out;
}

}  // namespace

// A table's block means are a pass over every row: a step of the long call
// (a million-row book's pass takes a tenth of a second).
Result<std::vector<BandTable>> block_mass_pass(const BlockMeanInputs& in, std::uint64_t n_tables) {
  return parallel::collect(static_cast<std::size_t>(n_tables), [&](std::size_t t) -> Result<BandTable> {
    // Checked at the start of each table, so a pending interrupt can stop the call before another
    // pass over the rows begins.
    VOSTREL_CHECK(parallel::check_interrupt());
    return block_means_of(in, t);
  });
}

Result<std::vector<float>> table_row_values(const BandSource& source,
                                            std::span<const std::vector<std::uint32_t>> row_cells,
                                            std::uint64_t n_rows) {
  std::vector<float> out;
  VOSTREL_CHECK(try_reserve(out, static_cast<std::size_t>(n_rows), "row values"));
  const std::size_t n_axes = source.raw_ids.size();
  // Each axis's column is looked up and its length tested once, so the row loop can follow the
  // pointers without bounds checks. They stay valid because row_cells is only read here.
  std::vector<const std::vector<std::uint32_t>*> columns(n_axes, nullptr);
  for (std::size_t k = 0; k < n_axes; ++k) {
    const std::uint64_t raw = source.raw_ids[k];
    if (raw >= row_cells.size() || row_cells[raw].size() < n_rows) return fail(banding_index_error("row cell"));
    columns[k] = &row_cells[raw];
  }
  // One coordinate buffer serves every row; each row overwrites all its entries before the lookup,
  // so nothing carries over.
  std::vector<std::uint64_t> cells(n_axes, 0);
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    for (std::size_t k = 0; k < n_axes; ++k) cells[k] = (*columns[k])[static_cast<std::size_t>(r)];
    out.push_back(static_cast<float>(VOSTREL_TRY(source_value_at(source, cells))));
  }
  return out;
}

}  // namespace vostrel::banding
