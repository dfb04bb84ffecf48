/*
 * Moves effects between banded tables without changing their sum, and builds band-mass weights.
 * band_table walks the map from the highest order down; for each table centre_table subtracts the
 * weighted mean along one axis at a time and push_down adds that mean to the table one order
 * lower, or to the intercept at order 1. When the receiving table is too coarse, its axes are
 * split with common_refinement and its values carried over by regrid_table. A table being worked
 * on is taken out of the map and put back afterwards, so the map is incomplete while a step runs.
 * The weight functions at the end use the same band_mass.
 */
#include "banding/band_tables.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "banding/odometer.hpp"
#include "banding/records.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel::banding {

namespace {

// The product of the extents, none when it overflows 64 bits.
std::optional<std::uint64_t> extent_product(std::span<const std::uint64_t> extents) {
  // Starting at 1 makes the product of no extents 1, which centre_table needs for the outer part
  // of the first axis and the inner part of the last.
  std::uint64_t n = 1;
  for (const std::uint64_t e : extents)
    if (__builtin_mul_overflow(n, e, &n)) return std::nullopt;
  return n;
}

// The common refinement of A and B: cell i's piece is the first-appearance
// index of the pair (A[i], B[i]); cells beyond B pair with band 0.
Result<std::pair<std::vector<std::uint32_t>, std::uint64_t>> common_refinement(std::span<const std::uint32_t> a,
                                                                                 std::span<const std::uint32_t> b) {
  std::vector<std::uint32_t> pieces;
  VOSTREL_CHECK(try_resize(pieces, a.size(), "piece map", std::uint32_t{0}));
  std::unordered_map<std::uint64_t, std::uint32_t> number;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::uint64_t band = i < b.size() ? b[i] : 0;
    // Both halves are 32-bit values, so the packed key is unique for each pair. With A = 0, 0, 1,
    // 1 and B = 0, 1, 1, 1 the pieces are 0, 1, 2, 2 and the count is 3.
    const std::uint64_t key = (std::uint64_t{a[i]} << 32) | band;
    // number.size() is read before the insertion, so a fresh pair gets the next unused index and a
    // known pair keeps its old one.
    const auto [it, fresh] = number.try_emplace(key, static_cast<std::uint32_t>(number.size()));
    pieces[i] = it->second;
  }
  return std::pair{std::move(pieces), std::uint64_t{number.size()}};
}

// The sub-table a centred table pushes into: found in the map, or new with one
// all-zero piece per axis.
BandTable take_sub_table(BandTableMap& tables, const FeatureSet& key, std::vector<std::uint64_t> raw_ids,
                         std::span<const std::vector<std::uint32_t>> parent_maps) {
  // Extracting moves the table out without copying it, but leaves the map without this key until
  // push_down inserts it again.
  if (auto node = tables.extract(key)) return std::move(node.mapped());
  BandTable sub;
  sub.u = key;
  sub.raw_ids = std::move(raw_ids);
  for (const auto& map : parent_maps) {
    sub.band_maps.emplace_back(map.size(), 0u);
    sub.band_counts.push_back(1);
  }
  // One piece per axis makes exactly one block, hence a single value; zero means the pushed means
  // become its whole content.
  sub.values = {0.0};
  return sub;
}

// Adds the block means `p` (shaped as the parent's band counts without axis j)
// into the table of the parent's other features.
Result<void> push_down(BandTableMap& tables, const BandTable& parent, std::size_t j, std::span<const double> p) {
  const std::size_t a = parent.u.size();
  FeatureSet key;
  std::vector<std::uint64_t> raw_ids;
  std::vector<std::vector<std::uint32_t>> parent_maps;  // B per sub-table axis
  std::vector<std::uint64_t> extents;                   // P's shape
  for (std::size_t t = 0; t < a; ++t) {
    // Dropping axis j from the key, ids, maps and extents together keeps them parallel, and
    // extents then matches the layout of p.
    if (t == j) continue;
    if (t >= parent.raw_ids.size()) return fail(banding_index_error("raw"));
    if (t >= parent.band_maps.size()) return fail(banding_index_error("band"));
    if (t >= parent.band_counts.size()) return fail(banding_index_error("band count"));
    key.push_back(parent.u[t]);
    raw_ids.push_back(parent.raw_ids[t]);
    parent_maps.push_back(parent.band_maps[t]);
    extents.push_back(parent.band_counts[t]);
  }
  BandTable sub = take_sub_table(tables, key, raw_ids, parent_maps);
  const std::size_t s_axes = key.size();
  if (sub.band_maps.size() < s_axes) return fail(banding_index_error("band"));
  if (sub.band_counts.size() < s_axes) return fail(banding_index_error("band count"));

  bool aligned = true;
  // An axis is aligned when each piece of the sub-table lies inside one parent band. Otherwise a
  // piece would have to take two different means at once.
  for (std::size_t s = 0; s < s_axes; ++s) aligned = aligned && map_refines(sub.band_maps[s], parent_maps[s]);
  if (!aligned) {
    // regrid_table reads the old maps from sub, so the changes are made on copies. Axes that
    // already refine the parent keep their maps and counts.
    std::vector<std::vector<std::uint32_t>> maps = sub.band_maps;
    std::vector<std::uint64_t> counts = sub.band_counts;
    for (std::size_t s = 0; s < s_axes; ++s) {
      if (map_refines(sub.band_maps[s], parent_maps[s])) continue;
      auto [pieces, count] = VOSTREL_TRY(common_refinement(sub.band_maps[s], parent_maps[s]));
      maps[s] = std::move(pieces);
      counts[s] = count;
    }
    sub = VOSTREL_TRY(regrid_table(sub, std::move(maps), std::move(counts)));
  }

  // Piece-to-band maps: the parent band that holds every piece.
  std::vector<std::vector<std::uint64_t>> piece_band(s_axes);
  // Piece numbers need not follow band numbers, so a lookup is built. A parent map 1, 0, 0 pushed
  // into a new table gives pieces 0, 1, 1 and the lookup 1, 0. Cells sharing a piece agree on the
  // band after the refinement above, so repeated writes store the same value.
  for (std::size_t s = 0; s < s_axes; ++s) {
    const auto& pieces = sub.band_maps[s];
    VOSTREL_CHECK(try_resize(piece_band[s], static_cast<std::size_t>(sub.band_counts[s]), "piece map",
                             std::uint64_t{0}));
    const std::size_t n = std::min(pieces.size(), parent_maps[s].size());
    for (std::size_t i = 0; i < n; ++i) {
      if (pieces[i] >= piece_band[s].size()) return fail(banding_index_error("piece map"));
      piece_band[s][pieces[i]] = parent_maps[s][i];
    }
  }

  const std::span<const std::uint64_t> counts(sub.band_counts.data(), s_axes);
  const std::optional<std::uint64_t> n_cells = extent_product(counts);
  // The loop below writes values by a running index, so the number of values must equal the
  // product of the counts exactly.
  if (!n_cells || *n_cells != sub.values.size()) return fail(banding_index_error("piece value"));
  // The do-while body runs before the first test, so a table without cells has to be kept out of
  // it.
  if (*n_cells > 0) {
    std::vector<std::uint64_t> coord(s_axes, 0);
    std::uint64_t flat = 0;
    do {
      std::uint64_t pos = 0;
      for (std::size_t s = 0; s < s_axes; ++s) {
        if (coord[s] >= piece_band[s].size()) return fail(banding_index_error("piece map"));
        const std::uint64_t band = piece_band[s][static_cast<std::size_t>(coord[s])];
        if (band >= extents[s]) return fail(banding_index_error("piece value"));
        // pos is the row-major index into p, built from parent bands, while flat counts the finer
        // pieces of sub; several pieces may read the same mean.
        pos = pos * extents[s] + band;
      }
      if (pos >= p.size()) return fail(banding_index_error("piece value"));
      sub.values[static_cast<std::size_t>(flat)] += p[static_cast<std::size_t>(pos)];
      ++flat;
    } while (next_combination(coord, counts));
  }
  // Puts back the table that take_sub_table removed, or adds the new one; an error return before
  // this point leaves it out of the map.
  tables.insert_or_assign(std::move(key), std::move(sub));
  return {};
}

// Zero mass-weighted mean along every axis in turn; each axis's block means go
// one order down before the next axis is centred.
Result<void> centre_table(BandTableMap& tables, BandTable& t, double& intercept,
                          std::span<const std::vector<double>> measures) {
  const std::size_t a = t.u.size();
  std::vector<double> p;
  // Later axes do not undo earlier ones: what they subtract is an average of lines already
  // centred, so with masses summing to 1 the earlier means stay at zero, up to rounding.
  for (std::size_t j = 0; j < a; ++j) {
    if (j >= t.raw_ids.size()) return fail(banding_index_error("raw"));
    const std::uint64_t r = t.raw_ids[j];
    if (r >= measures.size()) return fail(banding_index_error("measure"));
    if (j >= t.band_maps.size()) return fail(banding_index_error("band"));
    if (j >= t.band_counts.size()) return fail(banding_index_error("band count"));
    const std::vector<double> masses =
        VOSTREL_TRY(band_mass(measures[static_cast<std::size_t>(r)], t.band_maps[j], t.band_counts[j]));

    const std::size_t n_axes = std::min(a, t.band_counts.size());
    const std::span<const std::uint64_t> counts(t.band_counts.data(), n_axes);
    const std::uint64_t n_j = counts[j];
    // The values are viewed as outer by n_j by inner, where outer covers the axes before j and
    // inner those after it. This handles axis j at any depth with three plain loops.
    const std::optional<std::uint64_t> outer = extent_product(counts.first(j));
    const std::optional<std::uint64_t> inner = extent_product(counts.subspan(j + 1));
    std::uint64_t cells = 0;
    if (n_j == 0 || !outer || !inner || *inner == 0 || __builtin_mul_overflow(*outer, n_j, &cells) ||
        __builtin_mul_overflow(cells, *inner, &cells) || cells != t.values.size())
      return fail(banding_index_error("band table shape"));
    if (n_j > masses.size()) return fail(banding_index_error("axis mass"));

    const std::size_t o_n = static_cast<std::size_t>(*outer);
    const std::size_t c_n = static_cast<std::size_t>(n_j);
    const std::size_t i_n = static_cast<std::size_t>(*inner);
    p.clear();
    // p was cleared first so that the resize fills every element with zero; sums left from the
    // previous axis would otherwise be added in.
    VOSTREL_CHECK(try_resize(p, o_n * i_n, "block means", 0.0));
    for (std::size_t o = 0; o < o_n; ++o) {
      double* line = p.data() + o * i_n;
      for (std::size_t c = 0; c < c_n; ++c) {
        const double m = masses[c];
        const double* v = t.values.data() + (o * c_n + c) * i_n;
        // Adds the mass-weighted values of band c to the mean of its line. With masses 0.25 and
        // 0.75 and values 4 and 8, the mean is 7, and the subtraction below leaves -3 and 1, whose
        // weighted mean is 0.
        for (std::size_t i = 0; i < i_n; ++i) line[i] += m * v[i];
      }
    }
    // Subtraction needs a second sweep because each mean is complete only after every band of axis
    // j has been added.
    for (std::size_t o = 0; o < o_n; ++o) {
      const double* line = p.data() + o * i_n;
      for (std::size_t c = 0; c < c_n; ++c) {
        double* v = t.values.data() + (o * c_n + c) * i_n;
        for (std::size_t i = 0; i < i_n; ++i) v[i] -= line[i];
      }
    }

    if (a == 1) {
      // With one axis both outer and inner are 1, so p holds a single mean.
      intercept += p[0];
    } else {
      VOSTREL_CHECK(push_down(tables, t, j, p));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<double>> band_mass(std::span<const double> measure, std::span<const std::uint32_t> band_map,
                                      std::uint64_t band_count) {
  // The total covers the whole measure, including cells beyond the map, so a longer measure gives
  // masses that sum to less than 1. A measure of 1, 3, 4 with map 0, 1, 1 gives 0.125 and 0.875.
  double total = 0.0;
  for (const double m : measure) total += m;
  std::vector<double> mass;
  VOSTREL_CHECK(try_resize(mass, static_cast<std::size_t>(band_count), "band mass", 0.0));
  const std::size_t n = std::min(measure.size(), band_map.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (band_map[i] >= band_count) return fail(banding_index_error("band mass"));
    mass[band_map[i]] += measure[i] / total;
  }
  return mass;
}

Result<void> band_table(BandTableMap& tables, double& intercept, std::span<const std::vector<double>> measures) {
  std::size_t top = 0;
  for (const auto& [key, t] : tables) top = std::max(top, key.size());
  std::vector<FeatureSet> keys;
  // Highest order first, because centring a table adds to those one order below, which must have
  // received everything before their own pass. The empty feature set is never visited.
  for (std::size_t k = top; k >= 1; --k) {
    // Only the keys present as the pass starts; tables created by it wait for their own pass.
    keys.clear();
    for (const auto& [key, t] : tables)
      if (key.size() == k) keys.push_back(key);
    for (const FeatureSet& key : keys) {
      // Taking the node out lets centre_table change the map while it holds this table. Pushed
      // tables have shorter keys, so none can take this key before the node goes back.
      auto node = tables.extract(key);
      VOSTREL_CHECK(centre_table(tables, node.mapped(), intercept, measures));
      tables.insert(std::move(node));
    }
  }
  return {};
}

bool map_refines(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  std::unordered_map<std::uint32_t, std::uint32_t> first_band;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The first band seen for each value of A is kept, and a later cell with the same value but
    // another band disproves the refinement. A = 0, 1, 2 refines B = 0, 0, 1; A = 0, 0 does not
    // refine B = 0, 1. Empty input counts as refining.
    const auto [it, fresh] = first_band.try_emplace(a[i], b[i]);
    if (!fresh && it->second != b[i]) return false;
  }
  return true;
}

Result<BandTable> regrid_table(const BandTable& table, std::vector<std::vector<std::uint32_t>> maps,
                               std::vector<std::uint64_t> counts) {
  const std::size_t axes = std::min({maps.size(), table.band_counts.size(), table.raw_ids.size()});
  if (counts.size() < axes) return fail(banding_index_error("regrid map"));
  // The old band of every new piece.
  std::vector<std::vector<std::uint64_t>> old_band(axes);
  for (std::size_t k = 0; k < axes; ++k) {
    if (k >= table.band_maps.size()) return fail(banding_index_error("regrid map"));
    const auto& old_map = table.band_maps[k];
    VOSTREL_CHECK(try_resize(old_band[k], static_cast<std::size_t>(counts[k]), "regrid map", std::uint64_t{0}));
    const std::size_t n = std::min(maps[k].size(), old_map.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (maps[k][i] >= counts[k]) return fail(banding_index_error("regrid map"));
      // Where the new maps refine the old ones, cells of one piece share an old band, so the order
      // of writes does not matter. A piece without cells keeps old band 0.
      old_band[k][maps[k][i]] = old_map[i];
    }
  }

  const std::span<const std::uint64_t> new_counts(counts.data(), axes);
  const std::uint64_t n_cells = VOSTREL_TRY(checked_block_count(new_counts));
  std::vector<double> values;
  VOSTREL_CHECK(try_reserve(values, static_cast<std::size_t>(n_cells), "regrid value"));
  if (n_cells > 0) {
    std::vector<std::uint64_t> coord(axes, 0);
    do {
      std::uint64_t flat = 0;
      for (std::size_t k = 0; k < axes; ++k) {
        if (coord[k] >= old_band[k].size()) return fail(banding_index_error("regrid map"));
        const std::uint64_t band = old_band[k][static_cast<std::size_t>(coord[k])];
        if (band >= table.band_counts[k]) return fail(banding_index_error("regrid value"));
        flat = flat * table.band_counts[k] + band;
      }
      if (flat >= table.values.size()) return fail(banding_index_error("regrid value"));
      // Values are copied, not divided among the pieces, because they are levels and not amounts.
      // Values 10, 20 on map 0, 0, 1 become 10, 10, 20 on map 0, 1, 2.
      values.push_back(table.values[static_cast<std::size_t>(flat)]);
    } while (next_combination(coord, new_counts));
  }
  return BandTable{table.u, table.raw_ids, std::move(maps), std::move(counts), std::move(values)};
}

Result<std::vector<std::vector<double>>> axis_band_masses(std::span<const AxisBands> axes) {
  std::vector<std::vector<double>> out;
  VOSTREL_CHECK(try_reserve(out, axes.size(), "band mass"));
  for (const AxisBands& axis : axes) out.push_back(VOSTREL_TRY(band_mass(axis.measure, axis.band_map, axis.band_count)));
  return out;
}

Result<std::vector<double>> block_prior_mass(std::span<const std::vector<double>> masses,
                                             std::span<const std::uint64_t> band_counts) {
  const std::uint64_t n_blocks = VOSTREL_TRY(checked_block_count(band_counts));
  std::vector<double> out;
  VOSTREL_CHECK(try_reserve(out, static_cast<std::size_t>(n_blocks), "block prior mass"));
  // The loop below would emit one block before testing for the end, so an empty grid returns here.
  if (n_blocks == 0) return out;
  std::vector<std::uint64_t> band(band_counts.size(), 0);
  do {
    double w = 1.0;
    for (std::size_t k = 0; k < band.size(); ++k) {
      if (k >= masses.size() || band[k] >= masses[k].size()) return fail(banding_index_error("band mass"));
      // Masses 0.25, 0.75 on the first axis and 0.5, 0.5 on the second give 0.125, 0.125, 0.375,
      // 0.375.
      w = masses[k][static_cast<std::size_t>(band[k])] * w;
    }
    out.push_back(w);
  } while (next_combination(band, band_counts));
  return out;
}

Result<std::vector<std::vector<double>>> band_cell_weights(std::span<const BandTable> tables,
                                                           std::span<const std::vector<double>> measures,
                                                           double scale) {
  return parallel::collect(tables.size(), [&](std::size_t i) -> Result<std::vector<double>> {
    VOSTREL_CHECK(parallel::check_interrupt());
    const BandTable& t = tables[i];
    const std::size_t axes = std::min({t.raw_ids.size(), t.band_maps.size(), t.band_counts.size()});
    std::vector<AxisBands> per_axis;
    VOSTREL_CHECK(try_reserve(per_axis, axes, "band mass"));
    for (std::size_t k = 0; k < axes; ++k) {
      if (t.raw_ids[k] >= measures.size()) return fail(banding_index_error("measure"));
      // AxisBands borrows the measure and the map, so no cell data is copied; both belong to the
      // caller's inputs and outlive per_axis.
      per_axis.push_back(AxisBands{measures[static_cast<std::size_t>(t.raw_ids[k])], t.band_maps[k], t.band_counts[k]});
    }
    const std::vector<std::vector<double>> masses = VOSTREL_TRY(axis_band_masses(per_axis));
    std::vector<double> w =
        VOSTREL_TRY(block_prior_mass(masses, std::span<const std::uint64_t>(t.band_counts.data(), axes)));
    // Where each axis's masses sum to 1, a table's weights therefore sum to scale.
    for (double& x : w) x = x * scale;
    return w;
  });
}

}  // namespace vostrel::banding
