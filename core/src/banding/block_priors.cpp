/*
 * Evaluates tables on merged cells and averages or sums them over blocks, weighting a cell by the
 * product of its per-axis measures. For a block mean, a factored table reads differences of prefix
 * sums that are built through the table's cache cell, so the cost does not grow with the block's
 * size, while a dense table walks the block's cells one by one. The whole-table sums use neither
 * cache nor band ranges: they send dense cells to their block labels, or multiply out per-band
 * side masses for factored tables. Failed index checks come back as errors, but a block without
 * cells or positive mass simply yields 0.
 */
#include "banding/block_priors.hpp"

#include <algorithm>

#include "banding/odometer.hpp"
#include "util/alloc.hpp"
#include "util/small_vector.hpp"

namespace vostrel::banding {

namespace {

// A zero extent means there is no combination to visit. The odometer loops in prior_bands are
// do-while loops that run their body before asking for the next combination, so this test has to
// come first.
bool any_zero(std::span<const std::uint64_t> extents) {
  return std::find(extents.begin(), extents.end(), std::uint64_t{0}) != extents.end();
}

// Dereferences source.dense, so callers rule out a null pointer beforehand. With band_of {0, 0, 1}
// on an axis, cell 2 becomes coordinate 1; an axis without a map passes its cell through
// unchanged.
Result<double> dense_value_at(const BandSource& source, std::span<const std::uint64_t> cells) {
  const Tensor& values = source.dense->values;
  const std::size_t k_axes = std::min(source.axes.size(), cells.size());
  SmallVector<std::uint64_t, 8> coord;
  for (std::size_t k = 0; k < k_axes; ++k) {
    const auto& band_of = source.axes[k].band_of;
    if (!band_of) {
      coord.push_back(cells[k]);
    } else {
      // A cell outside the band map is an error, unlike a coordinate outside the tensor, which
      // reads 0 below.
      if (cells[k] >= band_of->size()) return fail(banding_index_error("existing band map"));
      coord.push_back((*band_of)[static_cast<std::size_t>(cells[k])]);
    }
  }
  return values.get(std::span<const std::uint64_t>(coord.data(), coord.size())).value_or(0.0);
}

// Each box contributes one entry of p, and the contributions add up. Bit k of the entry's index is
// set when the cell is flagged low on axis k: low on axis 0 and not on axis 1 gives corner 1, low
// on both gives corner 3.
Result<double> factored_value_at(const std::vector<FactoredBox>& boxes, std::span<const std::uint64_t> cells) {
  double sum = 0.0;
  for (const FactoredBox& box : boxes) {
    const std::size_t k_axes = std::min(box.low.size(), cells.size());
    std::uint64_t corner = 0;
    for (std::size_t k = 0; k < k_axes; ++k) {
      if (cells[k] >= box.low[k].size()) return fail(banding_index_error("box mask"));
      if (box.low[k][static_cast<std::size_t>(cells[k])]) corner |= std::uint64_t{1} << k;
    }
    if (corner >= box.p.size()) return fail(banding_index_error("box corner"));
    sum += box.p[static_cast<std::size_t>(corner)];
  }
  return sum;
}

// The name only labels the error; the bounds check is what keeps a short measure list from being
// read past its end.
Result<double> measure_at(std::span<const double> measure, std::uint64_t cell, std::string_view name) {
  if (cell >= measure.size()) return fail(banding_index_error(name));
  return measure[static_cast<std::size_t>(cell)];
}

// Both the weight and the box membership split by axis, so a corner's weighted sum over the block
// is its value times one side mass per axis. For one axis with p = {1, 3}, side 0 mass 2 and side
// 1 mass 6, the total is 1*2 + 3*6 = 20, the mass is 8 and the mean is 2.5.
Result<double> prefix_route(const PrefixCache& cache, const std::vector<FactoredBox>& boxes,
                            std::span<const std::uint64_t> block_bands, const BandRangesAndCells& bands) {
  const std::size_t k_axes = std::min({block_bands.size(), bands.ranges.size(), cache.totals.size()});
  SmallVector<std::uint64_t, 8> lo, hi;
  for (std::size_t k = 0; k < k_axes; ++k) {
    const auto& ranges = bands.ranges[k];
    // A band past the list or with an empty range holds no cells, so the whole block is empty and
    // its mean is 0 rather than an error.
    if (block_bands[k] >= ranges.size()) return 0.0;
    const auto [l, h] = ranges[static_cast<std::size_t>(block_bands[k])];
    if (l >= h) return 0.0;
    lo.push_back(l);
    hi.push_back(h);
  }
  // Entry p of a prefix list is the mass before position p, so the range is half-open: {0, 2, 5,
  // 9} with lo 1 and hi 3 gives 9 - 2 = 7. Checking hi alone is enough because lo < hi was
  // established above.
  auto span_of = [&](const std::vector<double>& prefix, std::size_t k) -> Result<double> {
    if (hi[k] >= prefix.size()) return fail(banding_index_error("prefix"));
    return prefix[static_cast<std::size_t>(hi[k])] - prefix[static_cast<std::size_t>(lo[k])];
  };
  double mass = 1.0;
  for (std::size_t k = 0; k < k_axes; ++k) mass *= VOSTREL_TRY(span_of(cache.totals[k], k));
  // The cache must have been filled from these same boxes, since box b is matched to its side sums
  // by index alone.
  if (cache.box_sides.size() < boxes.size()) return fail(banding_index_error("prefix"));
  double total = 0.0;
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    const auto& sides = cache.box_sides[b];
    const std::size_t box_axes = std::min(sides.size(), k_axes);
    // Side masses of the block on every axis, both sides, read once per box.
    SmallVector<double, 16> side_mass;
    for (std::size_t k = 0; k < box_axes; ++k) {
      side_mass.push_back(VOSTREL_TRY(span_of(sides[k][0], k)));
      side_mass.push_back(VOSTREL_TRY(span_of(sides[k][1], k)));
    }
    const auto& p = boxes[b].p;
    for (std::size_t corner = 0; corner < p.size(); ++corner) {
      const double value = p[corner];
      if (value == 0.0) continue;  // NaN is not 0 and is kept
      double term = value;
      // Axis k keeps side 0 at entry 2k and side 1 at 2k + 1. Corner 2 therefore reads entry 0 for
      // axis 0 and entry 3 for axis 1, the same bit order as in factored_value_at.
      for (std::size_t k = 0; k < box_axes; ++k) term *= side_mass[2 * k + ((corner >> k) & 1u)];
      total += term;
    }
  }
  // The comparison also turns a NaN mass into 0, while a NaN total over a positive mass is passed
  // on.
  return mass > 0.0 ? total / mass : 0.0;
}

// Visits the Cartesian product of the block's cell lists, one list per axis, so the work is the
// product of the list lengths: bands of 3 and 5 cells take 15 steps.
Result<double> direct_route(const BandingContext& ctx, const BandSource& source,
                            std::span<const std::uint64_t> block_bands, const BandRangesAndCells& bands) {
  const std::size_t k_axes = std::min(source.raw_ids.size(), block_bands.size());
  SmallVector<const std::vector<std::uint64_t>*, 8> lists;
  SmallVector<std::uint64_t, 8> lengths;
  for (std::size_t k = 0; k < k_axes; ++k) {
    if (k >= bands.cells.size()) return fail(banding_index_error("block axis"));
    const auto& per_band = bands.cells[k];
    if (block_bands[k] >= per_band.size()) return 0.0;
    const auto& list = per_band[static_cast<std::size_t>(block_bands[k])];
    // Without this return the do-while below would enter its body with nothing to read on this
    // axis and report an error instead of the 0 an empty block has.
    if (list.empty()) return 0.0;
    lists.push_back(&list);
    lengths.push_back(list.size());
  }
  SmallVector<const std::vector<double>*, 8> measures;
  for (std::size_t k = 0; k < k_axes; ++k)
    measures.push_back(&VOSTREL_TRY(banding_index(ctx.measures, source.raw_ids[k], "measure")).get());

  // Straight from the stored values while the table is still on merged cells.
  const Tensor& tensor = source.dense->values;
  // When the stored shape equals the merged cell counts, cell numbers serve directly as tensor
  // coordinates and the per-cell band lookup can be skipped. Other tables go through
  // source_value_at.
  const bool fast = tensor.is_dense() && widen_u32_to_u64(tensor.shape) == source.cells;
  DenseValues stored;
  if (fast) {
    stored = tensor.dense_values();
    if (!stored.borrowed()) return fail(banding_index_error("dense band source"));
  }

  std::vector<std::uint64_t> at(k_axes, 0);
  std::vector<std::uint64_t> cell(k_axes, 0);
  double sum_w = 0.0, sum_wv = 0.0;
  do {
    double weight = 1.0;
    for (std::size_t k = 0; k < k_axes; ++k) {
      const auto& list = *lists[k];
      if (at[k] >= list.size()) return fail(banding_index_error("block cell"));
      cell[k] = list[static_cast<std::size_t>(at[k])];
      weight *= VOSTREL_TRY(measure_at(*measures[k], cell[k], "measure"));
    }
    double value = 0.0;
    const std::span<const std::uint64_t> coord(cell);
    if (fast) {
      std::uint64_t flat = 0;
      // Row-major index with the last axis fastest: extents {3, 4} and cell {2, 1} give 2*4 + 1 =
      // 9. An index past the stored values reads 0, in line with the slower path.
      for (std::size_t k = 0; k < k_axes; ++k) flat = flat * source.cells[k] + cell[k];
      value = flat < stored.size() ? stored[static_cast<std::size_t>(flat)] : 0.0;
    } else {
      value = VOSTREL_TRY(source_value_at(source, coord));
    }
    sum_w += weight;
    sum_wv += value * weight;
  } while (next_combination(at,
                            std::span<const std::uint64_t>(lengths.data(), lengths.size())));
  return sum_w > 0.0 ? sum_wv / sum_w : 0.0;
}

}  // namespace

// Boxes take precedence over a dense tensor, and a source with neither reads 0 everywhere.
Result<double> source_value_at(const BandSource& source, std::span<const std::uint64_t> cells) {
  if (source.factored()) return factored_value_at(*source.boxes, cells);
  if (source.dense == nullptr) return 0.0;
  return dense_value_at(source, cells);
}

// Prefix sums run over positions in the axis order, not over cell numbers, because a band's range
// is a stretch of positions. Masks and measures are indexed by cell, so the order is inverted
// first and each position is translated back to its cell before they are read.
Result<std::optional<PrefixCache>> fill_prefix_cache(const BandingContext& ctx, const BandSource& source) {
  if (!source.factored()) return std::optional<PrefixCache>{};
  const std::size_t k_axes = std::min(source.raw_ids.size(), source.cells.size());
  PrefixCache cache;
  std::vector<std::vector<std::uint64_t>> cell_at(k_axes);
  std::vector<const std::vector<double>*> measures(k_axes, nullptr);
  VOSTREL_CHECK(try_resize(cache.totals, k_axes, "prefix cache"));
  for (std::size_t k = 0; k < k_axes; ++k) {
    const std::uint64_t n = source.cells[k];
    // The prefix lists need n + 1 entries, which would wrap to zero at this value.
    if (n == UINT64_MAX) return fail(banding_index_error("position"));
    const auto& order = VOSTREL_TRY(banding_index(ctx.axis_orders, source.raw_ids[k], "axis order")).get();
    VOSTREL_CHECK(try_resize(cell_at[k], static_cast<std::size_t>(n), "prefix cache", std::uint64_t{0}));
    const std::uint64_t listed = std::min<std::uint64_t>(n, order.size());
    for (std::uint64_t c = 0; c < listed; ++c) {
      const std::uint32_t p = order[static_cast<std::size_t>(c)];
      if (p >= n) return fail(banding_index_error("position"));
      // The order gives a cell's position; this stores the inverse. Order {2, 0, 1} becomes
      // cell_at {1, 2, 0}, so position 0 holds cell 1.
      cell_at[k][p] = c;
    }
    measures[k] = &VOSTREL_TRY(banding_index(ctx.measures, source.raw_ids[k], "measure")).get();
    auto& totals = cache.totals[k];
    // The extra leading entry stays 0, so a range starting at position 0 needs no special case.
    // Masses 2, 3, 4 in position order give {0, 2, 5, 9}.
    VOSTREL_CHECK(try_resize(totals, static_cast<std::size_t>(n) + 1, "prefix cache", 0.0));
    for (std::size_t p = 0; p < n; ++p)
      totals[p + 1] = totals[p] + VOSTREL_TRY(measure_at(*measures[k], cell_at[k][p], "measure"));
  }
  const auto& boxes = *source.boxes;
  VOSTREL_CHECK(try_resize(cache.box_sides, boxes.size(), "prefix cache"));
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    const std::size_t box_axes = std::min(boxes[b].low.size(), k_axes);
    auto& sides = cache.box_sides[b];
    VOSTREL_CHECK(try_resize(sides, box_axes, "prefix cache"));
    for (std::size_t k = 0; k < box_axes; ++k) {
      const std::size_t n = static_cast<std::size_t>(source.cells[k]);
      const auto& mask = boxes[b].low[k];
      VOSTREL_CHECK(try_resize(sides[k][0], n + 1, "prefix cache", 0.0));
      VOSTREL_CHECK(try_resize(sides[k][1], n + 1, "prefix cache", 0.0));
      for (std::size_t p = 0; p < n; ++p) {
        const std::uint64_t c = cell_at[k][p];
        const double m = VOSTREL_TRY(measure_at(*measures[k], c, "measure"));
        if (c >= mask.size()) return fail(banding_index_error("box mask"));
        const int low = mask[static_cast<std::size_t>(c)] ? 1 : 0;
        // Both sides advance at every position: one gains the mass and the other carries its sum
        // forward, so either can be differenced over any range. Masses 2, 3, 4 with low flags 1,
        // 0, 1 give side 1 {0, 2, 2, 6} and side 0 {0, 0, 3, 3}. The side number must equal the
        // corner bit used in prefix_route.
        sides[k][low][p + 1] = sides[k][low][p] + m;
        sides[k][1 - low][p + 1] = sides[k][1 - low][p];
      }
    }
  }
  return std::optional<PrefixCache>{std::move(cache)};
}

Result<double> block_prior_mean(const BandingContext& ctx, std::uint64_t table,
                                std::span<const std::uint64_t> block_bands, const BandRangesAndCells& bands) {
  // Dense tables need a cache cell too, because get_or_build is called before the table kind is
  // looked at; for them the built value is an empty optional.
  if (table >= ctx.prefix_caches.size() || !ctx.prefix_caches[table])
    return fail(banding_index_error("prefix cache"));
  const BandSource& source = VOSTREL_TRY(banding_index(ctx.sources, table, "table")).get();
  PrefixCacheCell& cell = *ctx.prefix_caches[table];
  const std::optional<PrefixCache>* cached =
      VOSTREL_TRY(cell.get_or_build([&] { return fill_prefix_cache(ctx, source); }));
  if (source.factored()) {
    if (!cached->has_value()) return fail(banding_index_error("prefix cache"));
    return prefix_route(**cached, *source.boxes, block_bands, bands);
  }
  if (source.dense == nullptr) return 0.0;
  return direct_route(ctx, source, block_bands, bands);
}

// A dense table adds every merged cell to its block. A factored one first condenses the cells of
// each axis into band masses, then combines those per corner and block, so it does not enumerate
// the full cell grid.
Result<std::vector<double>> prior_bands(const BandSource& source, std::span<const std::vector<std::uint32_t>> band_maps,
                                        std::span<const std::uint64_t> band_counts,
                                        std::span<const std::vector<double>> measures) {
  const std::uint64_t n_blocks = VOSTREL_TRY(checked_block_count(band_counts));
  std::vector<double> out;
  VOSTREL_CHECK(try_resize(out, static_cast<std::size_t>(n_blocks), "prior bands", 0.0));
  const std::size_t n_axes = std::min(source.raw_ids.size(), source.cells.size());
  const std::size_t k_axes = std::min({band_maps.size(), measures.size(), band_counts.size(), n_axes});
  const std::span<const std::uint64_t> extents(source.cells.data(), n_axes);

  if (!source.factored()) {
    // With no tensor or an axis without cells nothing can contribute, and the zero-filled list is
    // already the answer.
    if (source.dense == nullptr || any_zero(extents)) return out;
    std::vector<std::uint64_t> cell(n_axes, 0);
    do {
      double weight = 1.0;
      std::uint64_t label = 0;
      for (std::size_t k = 0; k < k_axes; ++k) {
        weight *= VOSTREL_TRY(measure_at(measures[k], cell[k], "prior measure"));
        if (cell[k] >= band_maps[k].size()) return fail(banding_index_error("prior band"));
        // The block label is a mixed-radix number with the first axis slowest: band counts {2, 3}
        // and bands {1, 2} give 1*3 + 2 = 5.
        label = label * band_counts[k] + band_maps[k][static_cast<std::size_t>(cell[k])];
      }
      if (label >= out.size()) return fail(banding_index_error("prior block"));
      out[static_cast<std::size_t>(label)] += weight * VOSTREL_TRY(dense_value_at(source, cell));
    } while (next_combination(cell, extents));
    return out;
  }

  const std::span<const std::uint64_t> counts = band_counts.first(k_axes);
  for (const FactoredBox& box : *source.boxes) {
    const std::size_t box_axes = std::min(box.low.size(), k_axes);
    // Prior mass of every band, split by the box's low flag: [axis][side][band].
    std::vector<std::array<std::vector<double>, 2>> side(box_axes);
    for (std::size_t k = 0; k < box_axes; ++k) {
      for (auto& s : side[k]) VOSTREL_CHECK(try_resize(s, static_cast<std::size_t>(counts[k]), "prior bands", 0.0));
      for (std::uint64_t c = 0; c < source.cells[k]; ++c) {
        const double m = VOSTREL_TRY(measure_at(measures[k], c, "prior measure"));
        if (c >= band_maps[k].size()) return fail(banding_index_error("prior band"));
        if (c >= box.low[k].size()) return fail(banding_index_error("box mask"));
        const std::uint32_t b = band_maps[k][static_cast<std::size_t>(c)];
        if (b >= counts[k]) return fail(banding_index_error("prior band mass"));
        // The two sides of a band add up to its full mass. Side 1 collects the flagged cells,
        // matching the corner bits read below.
        side[k][box.low[k][static_cast<std::size_t>(c)] ? 1 : 0][b] += m;
      }
    }
    // No bands on an axis means no blocks, and the do-while below would otherwise try to write
    // block 0 of an empty result.
    if (any_zero(counts)) continue;
    for (std::size_t corner = 0; corner < box.p.size(); ++corner) {
      const double value = box.p[corner];
      if (value == 0.0) continue;  // NaN is not 0 and is kept
      std::vector<std::uint64_t> band(k_axes, 0);
      std::uint64_t block = 0;
      do {
        double term = value;
        for (std::size_t k = 0; k < box_axes; ++k) {
          const auto& masses = side[k][(corner >> k) & 1u];
          if (band[k] >= masses.size()) return fail(banding_index_error("box side mass"));
          term *= masses[static_cast<std::size_t>(band[k])];
        }
        if (block >= out.size()) return fail(banding_index_error("prior block"));
        out[static_cast<std::size_t>(block)] += term;
        // The block number is counted, not computed from the bands, so it relies on
        // next_combination stepping in label order with the last axis fastest. A change to that
        // order would put terms into the wrong blocks.
        ++block;
      } while (next_combination(band, counts));
    }
  }
  return out;
}

}  // namespace vostrel::banding
