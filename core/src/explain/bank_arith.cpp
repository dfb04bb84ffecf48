/*
 * Adds one bank of effect tables into another, and builds a purified bank from raw effect tables.
 * Addition works on staged copies of the tables and moves them into the target after the checks,
 * the sums and the new variances have all succeeded. The rebuild runs in a fixed order: the stored
 * grids are validated, axis weights are read from the raw supports, the axes and shapes are
 * checked, and the tables are purified. Each resulting table then gets its axes, and its support
 * from the smallest raw effect that covers it. Both paths, and the marginals, walk tensors by flat
 * row-major index and turn that index into coordinates.
 */
#include "explain/bank_arith.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "error/format.hpp"
#include "explain/merged_grid.hpp"
#include "explain/purify.hpp"
#include "explain/reweight.hpp"
#include "explain/summaries.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

bool axes_all_match(const std::vector<AxisId>& a, const std::vector<AxisId>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!axes_match(a[k], b[k])) return false;
  return true;
}

// Row-major coordinate of a flat index within `shape`.
void decode_flat(std::uint64_t flat, std::span<const std::uint32_t> shape, std::vector<std::uint64_t>& coord) {
  // The last axis varies fastest, so coordinates are peeled off from the back. With shape {3, 4},
  // flat 7 gives 7 % 4 = 3 for axis 1, then 7 / 4 = 1 for axis 0, so the coordinate is (1, 3). An
  // index past the end is not detected: 13 wraps to (0, 1), the coordinate of index 1.
  coord.assign(shape.size(), 0);
  for (std::size_t k = shape.size(); k-- > 0;) {
    coord[k] = flat % shape[k];
    flat /= shape[k];
  }
}

// values += delta, cell by cell in row-major order, both of one shape.
Result<void> add_values(Tensor& values, const Tensor& delta) {
  std::vector<std::uint64_t> coord;
  if (const auto* sparse = std::get_if<Tensor::Sparse>(&delta.data)) {
    // Absent entries add zero; the walk over stored entries keeps row-major order.
    for (const SparseEntry& e : sparse->entries) {
      // Decoding a delta index with the target's shape is valid because the caller has already
      // compared the two shapes.
      decode_flat(e.index, values.shape, coord);
      VOSTREL_CHECK(values.add_at(coord, e.value));
    }
    return {};
  }
  const DenseValues dense = delta.dense_values();
  const std::uint64_t n = values.n_cells();
  for (std::uint64_t flat = 0; flat < n; ++flat) {
    if (flat >= dense.size()) return fail(internal_error("add_bank_assign delta flat index escaped values"));
    decode_flat(flat, values.shape, coord);
    VOSTREL_CHECK(values.add_at(coord, dense[flat]));
  }
  return {};
}

}  // namespace

Result<void> add_bank_assign(TableBank& target, const TableBank& delta) {
  const AxisWeights weights = VOSTREL_TRY(recompute_weights(target, target.w));
  // Staged per support: the target's index (or none for a new table) and the new table.
  struct Staged {
    std::optional<std::size_t> index;
    EffectTable table;
    bool touched = false;
  };
  // Keyed in support order, which the final merge relies on to insert new tables at their places.
  std::map<FeatureSet, Staged> staged;
  std::map<FeatureSet, std::size_t> position;
  for (std::size_t i = 0; i < target.tables.size(); ++i) position.emplace(target.tables[i].u, i);
  for (const EffectTable& d : delta.tables) {
    auto it = staged.find(d.u);
    if (it == staged.end()) {
      const auto at = position.find(d.u);
      if (at == position.end()) {
        // A support new to the target is staged whole and keeps the delta's own variance. If the
        // delta holds the same support again, the next pass finds this entry, adds to it and marks
        // it touched, so its variance is then recomputed.
        staged.emplace(d.u, Staged{std::nullopt, d, false});
        continue;
      }
      // The target's table is copied, not moved, so a later failure leaves the original intact.
      it = staged.emplace(d.u, Staged{at->second, target.tables[at->second], false}).first;
    }
    EffectTable& t = it->second.table;
    // Equal shapes are not enough: two axes can have the same number of cells but different
    // borders, and adding them would mix unrelated cells.
    if (t.values.shape != d.values.shape || !axes_all_match(t.axes, d.axes)) {
      return fail(internal_error(str_cat("add_bank_assign shape mismatch for ", to_string(d.u), ": ",
                                         t.values.n_cells(), " vs ", d.values.n_cells())));
    }
    VOSTREL_CHECK(add_values(t.values, d.values));
    it->second.touched = true;
  }
  // Variance is not additive, so it is taken afresh from the summed values, once per support after
  // all additions to it.
  for (auto& [u, s] : staged) {
    if (s.touched) s.table.variance = VOSTREL_TRY(table_variance(u, s.table.values, weights));
  }
  // Nothing can fail from here on.
  std::vector<EffectTable> tables;
  // An upper bound, since a matched support is counted in both terms. Reserving while the target
  // is still unchanged means the appends below never reallocate.
  VOSTREL_CHECK(try_reserve(tables, target.tables.size() + staged.size(), "bank tables"));
  target.f0 += delta.f0;
  // Matched tables go back to their own slots first, so the merge below has only new supports to
  // place.
  for (auto& [u, s] : staged)
    if (s.index) target.tables[*s.index] = std::move(s.table);
  std::size_t i = 0;
  // Merges two ascending runs. With target supports A and C and a new B between them, A is moved
  // before B is appended, and C follows in the final loop. This needs the target's tables to be in
  // ascending support order already.
  for (auto& [u, s] : staged) {
    if (s.index) continue;
    while (i < target.tables.size() && target.tables[i].u < u) tables.push_back(std::move(target.tables[i++]));
    tables.push_back(std::move(s.table));
  }
  while (i < target.tables.size()) tables.push_back(std::move(target.tables[i++]));
  target.tables = std::move(tables);
  return {};
}

}  // namespace vostrel

namespace vostrel {
namespace {

// Adds every cell of `t` (row-major) into counts[coordinate at `position`].
Result<void> axis_marginal(const Tensor& t, std::size_t position, std::vector<double>& counts) {
  // Counts are added to, not cleared, so the caller passes zeros. For a 2 x 3 tensor holding 1 to
  // 6, position 1 yields {5, 7, 9} and position 0 yields {6, 15}.
  if (position >= t.shape.size()) return fail(internal_error("support marginal position escaped coordinate"));
  std::vector<std::uint64_t> coord;
  const auto add = [&](std::uint64_t flat, double v) -> Result<void> {
    decode_flat(flat, t.shape, coord);
    if (coord[position] >= counts.size()) return fail(internal_error("support marginal cell escaped counts"));
    counts[coord[position]] += v;
    return {};
  };
  const std::uint64_t n = t.n_cells();
  if (const auto* sparse = std::get_if<Tensor::Sparse>(&t.data)) {
    for (const SparseEntry& e : sparse->entries) {
      // Without this check a stray index would wrap in decode_flat and its mass would land
      // silently in a wrong cell.
      if (e.index >= n) return fail(internal_error("support marginal coordinate out of range"));
      VOSTREL_CHECK(add(e.index, e.value));
    }
    return {};
  }
  const std::vector<double>& values = std::get<Tensor::Dense>(t.data).values;
  for (std::uint64_t flat = 0; flat < n; ++flat) {
    if (flat >= values.size()) return fail(internal_error("support marginal coordinate out of range"));
    VOSTREL_CHECK(add(flat, values[flat]));
  }
  return {};
}

std::size_t position_of(const FeatureSet& u, std::uint32_t raw) {
  // Gives u.size() when the raw feature is absent, so callers test the result against the size
  // before using it.
  std::size_t k = 0;
  while (k < u.size() && u[k].value != raw) ++k;
  return k;
}

bool contains_all(const FeatureSet& key, const FeatureSet& u) {
  return std::all_of(u.begin(), u.end(), [&](FeatureId id) { return position_of(key, id.value) < key.size(); });
}

// The marginal of a support tensor on `key` onto the raw ids of `u`.
Result<Tensor> subset_marginal(const Tensor& source, const FeatureSet& key, const FeatureSet& u,
                               std::span<const std::uint64_t> extents) {
  // Where each raw feature of u sits in the key. For key {2, 5, 7} and u {2, 7} this is {0, 2}, so
  // the source cell (1, 3, 4) adds its mass to output cell (1, 4), summing over feature 5.
  std::vector<std::size_t> positions;
  for (FeatureId id : u) {
    const std::size_t k = position_of(key, id.value);
    if (k >= key.size()) return fail(internal_error("support subset search lost a raw feature"));
    positions.push_back(k);
  }
  Tensor out = VOSTREL_TRY(Tensor::zeros(extents));
  std::vector<std::uint64_t> coord;
  std::vector<std::uint64_t> target(positions.size(), 0);
  const auto add = [&](std::uint64_t flat, double v) -> Result<void> {
    decode_flat(flat, source.shape, coord);
    for (std::size_t j = 0; j < positions.size(); ++j) {
      if (positions[j] >= coord.size()) return fail(internal_error("support subset coordinate escaped source"));
      target[j] = coord[positions[j]];
    }
    return out.add_at(target, v);
  };
  const std::uint64_t n = source.n_cells();
  if (const auto* sparse = std::get_if<Tensor::Sparse>(&source.data)) {
    for (const SparseEntry& e : sparse->entries) {
      if (e.index >= n) return fail(internal_error("support subset source coordinate out of range"));
      VOSTREL_CHECK(add(e.index, e.value));
    }
    return out;
  }
  const std::vector<double>& values = std::get<Tensor::Dense>(source.data).values;
  for (std::uint64_t flat = 0; flat < n; ++flat) {
    if (flat >= values.size()) return fail(internal_error("support subset source coordinate out of range"));
    VOSTREL_CHECK(add(flat, values[flat]));
  }
  return out;
}

}  // namespace

Result<void> validate_bank_merged_grid(const BorderGrid& grid, std::uint64_t index) {
  if (grid.missing_bin != 0) {
    return fail(CoreError::invalid_input(str_cat("bank merged grid ", index, " missing_bin must be 0")));
  }
  const std::uint64_t nb = grid.borders.size();
  // No borders and more than two bins marks a joint grid, whose bin count cannot be checked
  // against borders. Three borders need exactly 5 bins; no borders accepts 2 bins as a plain axis
  // or 6 as a joint one, but refuses 1.
  const bool joint = nb == 0 && grid.n_bins > 2;
  if (std::uint64_t{grid.n_bins} != nb + 2 && !joint) {
    return fail(CoreError::invalid_input(
        str_cat("bank merged grid ", index, " n_bins ", grid.n_bins, " inconsistent with ", nb, " borders")));
  }
  for (std::size_t k = 0; k < grid.borders.size(); ++k) {
    if (!std::isfinite(grid.borders[k])) {
      return fail(CoreError::invalid_input(str_cat("bank merged grid ", index, " border ", k, " must be finite")));
    }
  }
  for (std::size_t k = 1; k < grid.borders.size(); ++k) {
    if (!(grid.borders[k - 1] < grid.borders[k])) {
      return fail(CoreError::invalid_input(str_cat("bank merged grid ", index, " borders must be strictly ascending")));
    }
  }
  return {};
}

Result<TableBank> bank_from_raw_effects(double f0, std::vector<BorderGrid> merged_grids, const RefMeasure& measure,
                                        std::vector<RawEffect> raw_effects) {
  for (std::size_t i = 0; i < merged_grids.size(); ++i) VOSTREL_CHECK(validate_bank_merged_grid(merged_grids[i], i));
  const MergedGrids grids = VOSTREL_TRY(merged_grids_from_bank(merged_grids));
  const WeightRecipe recipe = VOSTREL_TRY(validate_ref_measure(measure));

  // Weights from the raw supports, before the raw effects are checked.
  AxisWeights weights;
  weights.measure = measure;
  for (std::size_t i = 0; i < merged_grids.size(); ++i) {
    const std::size_t n = merged_grids[i].n_bins;
    std::vector<double> mass;
    // The mass stays all zero for a uniform recipe, or when no raw effect on this feature has
    // positive total support; weights_from_mass receives it in that state.
    VOSTREL_CHECK(try_resize(mass, n, "axis weight", 0.0));
    if (recipe.kind != WeightRecipe::Kind::Uniform) {
      if (i > UINT32_MAX) return fail(CoreError::invalid_input("raw feature index exceeds u32"));
      const auto raw = static_cast<std::uint32_t>(i);
      std::vector<const RawEffect*> candidates;
      for (const RawEffect& e : raw_effects)
        if (position_of(e.u, raw) < e.u.size()) candidates.push_back(&e);
      // Lowest order first, with ties kept in input order, so the choice of support is
      // deterministic.
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const RawEffect* a, const RawEffect* b) { return a->u.size() < b->u.size(); });
      for (const RawEffect* c : candidates) {
        std::vector<double> counts(n, 0.0);
        VOSTREL_CHECK(axis_marginal(c->support, position_of(c->u, raw), counts));
        double total = 0.0;
        for (double v : counts) total += v;
        // The first support with positive total is used alone; masses from different effects are
        // never pooled. A NaN total fails the test too, and the next candidate is tried.
        if (total > 0.0) {
          mass = std::move(counts);
          break;
        }
      }
    }
    weights.weights.push_back(VOSTREL_TRY(weights_from_mass(recipe, mass)));
  }

  // A stored joint grid has lost its channels: its axis comes from the raw
  // effects that give one, and the stored grid's serves the other raw features.
  std::map<std::uint32_t, AxisId> given_axes;
  for (const RawEffect& e : raw_effects) {
    if (e.axes.empty()) continue;
    if (e.axes.size() != e.u.size()) {
      return fail(CoreError::shape_mismatch("raw effect axes do not match its support"));
    }
    for (std::size_t k = 0; k < e.u.size(); ++k) {
      const std::uint32_t r = e.u[k].value;
      if (e.axes[k].raw != r || r >= merged_grids.size() || e.axes[k].cells != merged_grids[r].n_bins) {
        return fail(CoreError::shape_mismatch("raw effect axes do not match its support"));
      }
      // The first axis given for a raw feature is kept, and later ones must equal it.
      const auto [it, fresh] = given_axes.try_emplace(r, e.axes[k]);
      if (!fresh && !same_axis(it->second, e.axes[k])) {
        return fail(CoreError::shape_mismatch(str_cat("raw effects give two different axes for raw feature ", r)));
      }
    }
  }
  const auto axis_of = [&](std::uint32_t r) -> Result<AxisId> {
    const auto it = given_axes.find(r);
    if (it != given_axes.end()) return it->second;
    return merged_axis_id(grids, r);
  };

  RawTables raw;
  std::map<FeatureSet, Tensor> supports;
  for (RawEffect& e : raw_effects) {
    if (e.u.size() < 1 || e.u.size() > 8) {
      return fail(CoreError::invalid_input(str_cat("raw effect order ", e.u.size(), " outside 1..=", 8)));
    }
    std::vector<std::uint32_t> shape;
    std::vector<AxisId> axes;
    for (FeatureId id : e.u) {
      if (id.value >= merged_grids.size()) {
        return fail(internal_error(str_cat("merged grid missing raw feature ", id.value)));
      }
      // The expected extents come from the stored grids, and the id is checked first because it
      // indexes them.
      shape.push_back(merged_grids[id.value].n_bins);
    }
    if (e.values.shape != shape) {
      return fail(CoreError::shape_mismatch("raw effect values shape does not match merged grid"));
    }
    if (e.support.shape != shape) {
      return fail(CoreError::shape_mismatch("raw effect support shape does not match merged grid"));
    }
    for (FeatureId id : e.u) axes.push_back(VOSTREL_TRY(axis_of(id.value)));
    // Tested before the insertion because emplace would silently keep the earlier table and drop
    // this one.
    if (raw.contains(e.u)) return fail(CoreError::invalid_input("duplicate raw effect support"));
    // Values and supports are moved out of the raw effects here, which is possible because the
    // weights and given axes have already been read. Supports are held apart, as they are needed
    // again after purification.
    raw.emplace(e.u, RawTable{e.u, std::move(axes), std::move(e.values)});
    supports.emplace(e.u, std::move(e.support));
  }

  TableBank bank = VOSTREL_TRY(purify(f0, std::move(raw), weights, grids, std::nullopt));
  for (EffectTable& t : bank.tables) {
    // Purification gives the tables it creates the stored grid's axes.
    for (AxisId& a : t.axes) a = VOSTREL_TRY(axis_of(a.raw));
    // Looks for the lowest-order raw support containing all of the table's features; the strict
    // comparison keeps the first in map order on a tie. For a table on {1} with raw supports {1,
    // 2} and {1, 3, 4}, it picks {1, 2}. An exact match wins, since no containing set can be
    // smaller.
    const std::pair<const FeatureSet, Tensor>* first = nullptr;
    for (const auto& entry : supports) {
      if (!contains_all(entry.first, t.u)) continue;
      if (first == nullptr || entry.first.size() < first->first.size()) first = &entry;
    }
    if (first == nullptr) continue;
    if (first->first == t.u) {
      // Copied, not moved, because the same raw support may also serve lower-order tables.
      t.support = first->second;
    } else {
      t.support = VOSTREL_TRY(subset_marginal(first->second, first->first, t.u, widen_u32_to_u64(t.values.shape)));
    }
  }
  // Moved in last, since the checks above still read the grids' sizes and bin counts.
  bank.merged_grids = std::move(merged_grids);
  bank.w = measure;
  return bank;
}

}  // namespace vostrel
