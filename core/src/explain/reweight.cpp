/*
 * Rebuilds a bank's centring for another reference measure, or builds a bank directly from
 * correction tables. recompute_under first derives axis weights, then passes factored effects
 * through shed_boxes, and only then runs purify, because shedding also writes to the raw tables
 * that purify consumes. Supports are projected from the old bank, as purify returns them zeroed.
 * recentre_bank wraps this path for callers with rows: it counts marginals from the cell columns,
 * recomputes, and then refills the supports from the same rows.
 */
#include "explain/reweight.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "banding/repurify.hpp"
#include "error/format.hpp"
#include "explain/correction_fold.hpp"
#include "explain/merged_grid.hpp"
#include "explain/purify.hpp"
#include "explain/shed.hpp"
#include "parallel/interrupt.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// An empty target list matches every table, so the projection then reduces the chosen table's
// support to its total.
bool contains_targets(const EffectTable& t, std::span<const AxisId> targets) {
  return std::all_of(targets.begin(), targets.end(), [&](const AxisId& target) {
    return std::any_of(t.axes.begin(), t.axes.end(), [&](const AxisId& a) { return axes_match(a, target); });
  });
}

// Adds the mass at source flat index `flat` (coordinate `coord`) into `out`.
Result<void> add_projected(const std::vector<std::size_t>& positions, std::span<const std::uint64_t> coord,
                           double value, std::vector<std::uint64_t>& target, Tensor& out) {
  // target is scratch space of the caller, overwritten entry by entry. Source axes not listed in
  // positions are dropped, so cells that differ only there add up in one output cell.
  for (std::size_t k = 0; k < positions.size(); ++k) {
    if (positions[k] >= coord.size()) return fail(internal_error("support projection coordinate escaped"));
    target[k] = coord[positions[k]];
  }
  return out.add_at(target, value);
}

}  // namespace

// The cell count alone is not enough: two bandings of one feature may have equally many cells but
// group them differently.
bool axes_match(const AxisId& a, const AxisId& b) {
  return a.raw == b.raw && a.cells == b.cells && a.band_of == b.band_of;
}

// Sums a stored support down to the target axes. A missing source gives an empty optional rather
// than an error, so each caller decides what that means. Targets {1, 4} against a source on {1, 2,
// 4} give positions {0, 2}, and the mass at (3, 5, 1) is added to (3, 1).
Result<std::optional<Tensor>> project_support(std::span<const EffectTable> tables, std::span<const AxisId> targets) {
  const EffectTable* source = nullptr;
  for (const EffectTable& t : tables) {
    if (!contains_targets(t, targets)) continue;
    // The table of lowest order leaves the fewest axes to sum away; on a tie the first one stays.
    if (source == nullptr || t.u.size() < source->u.size()) source = &t;
  }
  if (source == nullptr) return std::optional<Tensor>{};

  std::vector<std::size_t> positions;
  std::vector<std::uint64_t> extents;
  for (const AxisId& target : targets) {
    // Comparing the raw feature is enough here, because contains_targets already matched the full
    // axis.
    const auto it = std::find_if(source->axes.begin(), source->axes.end(),
                                 [&](const AxisId& a) { return a.raw == target.raw; });
    if (it == source->axes.end()) return fail(internal_error("support projection lost an axis"));
    positions.push_back(static_cast<std::size_t>(it - source->axes.begin()));
    extents.push_back(target.cells);
  }
  Tensor out = VOSTREL_TRY(Tensor::zeros(extents));
  const Tensor& support = source->support;
  const std::uint64_t n_cells = support.n_cells();
  const std::size_t rank = support.shape.size();
  std::vector<std::uint64_t> coord(rank, 0);
  std::vector<std::uint64_t> target(targets.size(), 0);
  // Inverts the row-major index, last axis first. For shape {2, 3, 4}, flat 17 gives 17 % 4 = 1,
  // then 4 % 3 = 1, then 1 % 2 = 1, so the coordinate is (1, 1, 1).
  const auto decode = [&](std::uint64_t flat) {
    for (std::size_t k = rank; k-- > 0;) {
      coord[k] = flat % support.shape[k];
      flat /= support.shape[k];
    }
  };
  if (const auto* sparse = std::get_if<Tensor::Sparse>(&support.data)) {
    // Only the stored entries carry mass; visiting them in index order is the
    // row-major walk without its zeros, and never touches the cell count.
    for (const SparseEntry& e : sparse->entries) {
      // The remainders in decode would fold an index past the end onto a valid cell, so it has to
      // be caught before decoding.
      if (e.index >= n_cells) return fail(internal_error("support projection source escaped"));
      decode(e.index);
      VOSTREL_CHECK(add_projected(positions, coord, e.value, target, out));
    }
    return std::optional<Tensor>(std::move(out));
  }
  const std::vector<double>& values = std::get<Tensor::Dense>(support.data).values;
  if (n_cells == 0 && rank != 0) return std::optional<Tensor>(std::move(out));
  for (std::uint64_t flat = 0; flat < n_cells; ++flat) {
    if (flat >= values.size()) return fail(internal_error("support projection source escaped"));
    decode(flat);
    VOSTREL_CHECK(add_projected(positions, coord, values[flat], target, out));
  }
  return std::optional<Tensor>(std::move(out));
}

Result<TableBank> purify_bank_under_measure(const Model& model, const BinnedMatrix& serve, const RefMeasure& measure,
                                            std::optional<std::span<const float>> row_mass,
                                            std::span<const CorrectionTable> tables) {
  const MergedGrids grids = VOSTREL_TRY(merge_model_grids(model));
  RawTables raw;
  VOSTREL_CHECK(fold_correction_tables(model.provenance, grids, tables, raw));
  const AxisWeights weights = VOSTREL_TRY(build_weights(serve, grids, measure, row_mass));
  // The intercept starts at zero, so it ends up holding just the means that the cascade takes from
  // the order-1 tables. No policy is passed, which switches the density checks off.
  return purify(0.0, std::move(raw), weights, grids, std::nullopt);
}

// Takes raw mass, not shares: {2, 6} has total 8 and is passed on with scale 0.125. A total of
// zero gives scale 0 instead of a division by zero, and normalize_axis_weights may still refuse
// the outcome.
Result<std::vector<double>> weights_from_mass(const WeightRecipe& recipe, std::span<const double> mass) {
  double total = 0.0;
  for (double m : mass) total += m;
  std::vector<double> u = measure_cell_weights(recipe, mass, total > 0.0 ? 1.0 / total : 0.0);
  VOSTREL_CHECK(normalize_axis_weights(u));
  return u;
}

// Fills one weight vector per raw feature, in index order, because purify looks weights up by raw
// feature id. The mass comes from the given marginals or, when the pointer is null, from the
// supports stored in the bank.
Result<AxisWeights> recompute_weights(const TableBank& bank, const RefMeasure& measure, const Marginals* marginals) {
  const WeightRecipe recipe = VOSTREL_TRY(validate_ref_measure(measure));
  for (std::size_t r = 0; r < bank.merged_grids.size(); ++r) {
    if (bank.merged_grids[r].n_bins == 0) {
      return fail(CoreError::invalid_input(str_cat("bank merged grid ", r, " has n_bins=0")));
    }
  }
  const MergedGrids grids = VOSTREL_TRY(merged_grids_from_bank(bank.merged_grids));
  // Tells whether a table or a factored effect uses raw feature r. That separates a feature the
  // bank does not use from one whose mass is merely not recoverable.
  const auto named = [&](std::uint32_t r) {
    const auto has = [&](const FeatureSet& u) {
      return std::any_of(u.begin(), u.end(), [&](FeatureId id) { return id.value == r; });
    };
    return std::any_of(bank.tables.begin(), bank.tables.end(), [&](const EffectTable& t) { return has(t.u); }) ||
           std::any_of(bank.factored.begin(), bank.factored.end(),
                       [&](const FactoredEffect& f) { return has(f.u); });
  };
  AxisWeights out;
  out.measure = measure;
  for (std::uint32_t r = 0; r < bank.merged_grids.size(); ++r) {
    const std::size_t n = bank.merged_grids[r].n_bins;
    std::vector<double> u;
    // A uniform recipe needs only the number of cells, so marginals are neither read nor checked
    // in this case.
    if (recipe.kind == WeightRecipe::Kind::Uniform) {
      const std::vector<double> none(n, 0.0);
      u = VOSTREL_TRY(weights_from_mass(recipe, none));
    } else {
      std::vector<double> mass;
      if (marginals != nullptr) {
        if (r >= marginals->size()) {
          return fail(CoreError::shape_mismatch(str_cat("no marginal for raw feature ", r)));
        }
        mass = (*marginals)[r];
        if (mass.size() != n) {
          return fail(CoreError::shape_mismatch(
              str_cat("raw feature ", r, " marginal has ", mass.size(), " cells, grid ", n)));
        }
      } else {
        const AxisId axis = VOSTREL_TRY(merged_axis_id(grids, r));
        const std::optional<Tensor> projected =
            VOSTREL_TRY(project_support(bank.tables, std::span<const AxisId>(&axis, 1)));
        if (!projected) {
          // Factored effects are not searched by project_support, so a feature used only by them
          // ends here. Going on with zero mass would hide that its real marginal is unknown.
          if (named(r)) {
            return fail(CoreError::invalid_input(
                "stored support cannot recover this marginal; supply aligned rows and mass for recentering"));
          }
          // No effect uses this feature, but it still needs an entry so that later features keep
          // their index.
          mass.assign(n, 0.0);
        } else {
          if (projected->shape.size() != 1 || projected->shape[0] < n) {
            return fail(internal_error("support cell out of range for recompute weights"));
          }
          mass.assign(n, 0.0);
          for (std::size_t c = 0; c < n; ++c) mass[c] = projected->get_flat(c).value_or(0.0);
        }
      }
      u = VOSTREL_TRY(weights_from_mass(recipe, mass));
    }
    out.weights.push_back(std::move(u));
  }
  return out;
}

}  // namespace vostrel

namespace vostrel {

// Treats the purified tables as raw ones and purifies them again, which keeps the sum while moving
// the centring to the new weights. The input bank is not modified.
Result<TableBank> recompute_under(const TableBank& bank, const RefMeasure& measure, const Marginals* marginals) {
  // Banded tables are purified on their bands, which only banding's own purification knows.
  const bool banded = std::any_of(bank.tables.begin(), bank.tables.end(), [](const EffectTable& t) {
    return std::any_of(t.axes.begin(), t.axes.end(), [](const AxisId& a) { return a.band_of.has_value(); });
  });
  if (banded) return banding::repurify_bank(bank, measure, marginals);

  const MergedGrids grids = VOSTREL_TRY(merged_grids_from_bank(bank.merged_grids));
  // Remembers the axis stored in the bank for each raw feature, so the result can carry it instead
  // of one derived from the grids. Factored effects are read last and win over tables.
  std::map<std::uint32_t, AxisId> axis_map;
  for (const EffectTable& t : bank.tables)
    for (const AxisId& a : t.axes) axis_map.insert_or_assign(a.raw, a);
  for (const FactoredEffect& f : bank.factored)
    for (const AxisId& a : f.axes) axis_map.insert_or_assign(a.raw, a);

  const AxisWeights weights = VOSTREL_TRY(recompute_weights(bank, measure, marginals));

  RawTables raw;
  // Copies, because the bank is const while shed_boxes and purify both change the raw tables.
  for (const EffectTable& t : bank.tables) raw.insert_or_assign(t.u, RawTable{t.u, t.axes, t.values});

  std::map<FeatureSet, const FactoredEffect*> old_factored;
  for (const FactoredEffect& f : bank.factored) old_factored.emplace(f.u, &f);

  // Boxes shed by one factored effect and waiting for another support. They are picked up only
  // when the loop reaches the order of that support.
  DepositMap deposits;
  std::vector<FactoredEffect> factored;
  // Orders descend so that a deposit for a lower support arrives before that support is handled.
  // Anything left for an order already passed, or below 3, is caught after the loop.
  for (std::size_t k = 8; k >= 3; --k) {
    // A set, as a support may have both a stored effect and deposits but must be shed only once.
    // Its sorted order also fixes the order of the results.
    std::set<FeatureSet> supports;
    for (const FactoredEffect& f : bank.factored)
      if (f.u.size() == k) supports.insert(f.u);
    for (const auto& [u, boxes] : deposits)
      if (u.size() == k) supports.insert(u);
    for (const FeatureSet& u : supports) {
      std::vector<FactoredBox> boxes;
      bool merge = false;
      if (auto it = deposits.find(u); it != deposits.end()) {
        boxes = std::move(it->second);
        // Erasing what was delivered is what makes a non-empty map after the loop a sign of lost
        // boxes.
        deposits.erase(it);
        merge = true;
      }
      const auto old = old_factored.find(u);
      // Deposited boxes come first and stored ones follow; merge tells shed_boxes that deposits
      // were among them.
      if (old != old_factored.end()) boxes.insert(boxes.end(), old->second->boxes.begin(), old->second->boxes.end());
      std::vector<std::vector<double>> per_axis_w;
      std::vector<AxisId> axes;
      for (FeatureId id : u) {
        if (id.value >= weights.weights.size()) {
          return fail(internal_error(str_cat("weight cache missing raw feature ", id.value)));
        }
        per_axis_w.push_back(weights.weights[id.value]);
      }
      if (old != old_factored.end()) {
        // The effect's own axes have priority, then an axis seen elsewhere in the bank, and last
        // one built from the merged grid for a feature without a stored axis.
        axes = old->second->axes;
      } else {
        for (FeatureId id : u) {
          if (auto a = axis_map.find(id.value); a != axis_map.end()) {
            axes.push_back(a->second);
          } else {
            axes.push_back(VOSTREL_TRY(merged_axis_id(grids, id.value)));
          }
        }
      }
      factored.push_back(VOSTREL_TRY(
          shed_boxes(u, std::move(per_axis_w), std::move(axes), std::move(boxes), merge, grids, raw, deposits)));
    }
  }
  if (!deposits.empty()) {
    return fail(internal_error(
        str_cat("recompute_under left an undelivered deposit for ", to_string(deposits.begin()->first))));
  }
  // Waits until the shedding loop has finished without undelivered boxes, so no variance is
  // computed for a result that is then rejected.
  for (FactoredEffect& f : factored) f.variance = VOSTREL_TRY(f.compute_variance());

  // Starts from the old intercept, since purify only adds the means it removes. This call consumes
  // raw, so shedding has to be complete by now.
  TableBank out = VOSTREL_TRY(purify(bank.f0, std::move(raw), weights, grids, std::nullopt));
  for (EffectTable& t : out.tables) {
    // The axes are restored before the projection because axes_match compares cells and bands too;
    // a differing axis would find no source.
    for (AxisId& a : t.axes)
      if (auto it = axis_map.find(a.raw); it != axis_map.end()) a = it->second;
    std::optional<Tensor> support = VOSTREL_TRY(project_support(bank.tables, t.axes));
    // Without a matching source the table keeps the zero support that purify_worker gave it.
    if (support) t.support = std::move(*support);
  }
  out.merged_grids = bank.merged_grids;
  out.w = measure;
  // No joint total is computed for the new measure, so none is reported.
  out.joint_total_variance.reset();
  out.factored = std::move(factored);
  return out;
}

// Takes one column per raw feature, holding the merged cell of each row. Columns and masses are
// checked before any recomputation, so bad input fails early.
Result<TableBank> recentre_bank(const TableBank& bank, std::span<const std::vector<std::uint32_t>> cell_columns,
                                std::optional<std::span<const float>> row_mass, const RefMeasure& measure) {
  if (cell_columns.size() != bank.merged_grids.size()) {
    return fail(CoreError::shape_mismatch(str_cat(cell_columns.size(), " cell columns for a bank of ",
                                                  bank.merged_grids.size(), " raw feature(s)")));
  }
  // The first column sets the row count; the loop over the columns holds the others to it.
  const std::size_t n_rows = cell_columns.empty() ? 0 : cell_columns[0].size();
  if (row_mass) {
    if (row_mass->size() != n_rows) {
      return fail(CoreError::shape_mismatch(str_cat("recentre mass len ", row_mass->size(), " != n_rows ", n_rows)));
    }
    for (std::size_t i = 0; i < n_rows; ++i) {
      const float m = (*row_mass)[i];
      // +0 and -0 pass; NaN fails the comparison.
      if (!(m >= 0.0f) || !std::isfinite(m)) {
        return fail(CoreError::invalid_input(
            str_cat("recentre mass row ", i, " must be finite and >= 0, got ", fmt_float(m))));
      }
    }
  }
  // Without row masses each row counts as 1.
  const auto mass_of = [&](std::size_t i) { return row_mass ? static_cast<double>((*row_mass)[i]) : 1.0; };
  Marginals marginals;
  VOSTREL_CHECK(try_reserve(marginals, cell_columns.size(), "recentre marginal"));
  for (std::size_t r = 0; r < cell_columns.size(); ++r) {
    const std::vector<std::uint32_t>& column = cell_columns[r];
    if (column.size() != n_rows) {
      return fail(CoreError::shape_mismatch("recentre cell columns have different row counts"));
    }
    std::vector<double> mass;
    VOSTREL_CHECK(try_resize(mass, bank.merged_grids[r].n_bins, "recentre marginal", 0.0));
    for (std::size_t i = 0; i < n_rows; ++i) {
      if (column[i] >= mass.size()) return fail(CoreError::shape_mismatch("recentre cell outside its merged grid"));
      // Rows in the same cell add up: cells {0, 2, 2} with masses {1, 0.5, 2} on three bins give
      // {1, 0, 2.5}. The bound check above keeps this write inside the vector.
      mass[column[i]] += mass_of(i);
    }
    marginals.push_back(std::move(mass));
  }
  // The marginals are per merged cell even for banded tables; only the support loop below
  // translates cells to bands.
  TableBank out = VOSTREL_TRY(recompute_under(bank, measure, &marginals));
  std::vector<std::uint64_t> coord;
  for (EffectTable& t : out.tables) {
    const std::vector<std::uint64_t> extents = widen_u32_to_u64(t.values.shape);
    // Replaces the support projected from the old bank, which describes other rows, with one
    // counted from the rows given here.
    t.support = VOSTREL_TRY(Tensor::zeros(extents));
    coord.assign(t.axes.size(), 0);
    // A tensor update a row: a table's support on a million rows is a long step.
    for (std::size_t i = 0; i < n_rows; ++i) {
      VOSTREL_CHECK(parallel::check_interrupt_at_row(i));
      for (std::size_t k = 0; k < t.axes.size(); ++k) {
        const AxisId& a = t.axes[k];
        if (a.raw >= cell_columns.size() || i >= cell_columns[a.raw].size()) {
          return fail(internal_error("recentre support lost a raw feature"));
        }
        std::uint32_t cell = cell_columns[a.raw][i];
        // A banded table has one extent per band, so the cell must be mapped first: with a band
        // map {0, 0, 1}, cell 2 becomes coordinate 1.
        if (a.band_of) {
          if (cell >= a.band_of->size()) return fail(internal_error("recentre cell outside its band map"));
          cell = (*a.band_of)[cell];
        }
        coord[k] = cell;
      }
      // Each row adds its mass to exactly one cell per table, so a table's support sums to the
      // total row mass, up to rounding.
      VOSTREL_CHECK(t.support.add_at(coord, mass_of(i)));
    }
  }
  return out;
}

}  // namespace vostrel
