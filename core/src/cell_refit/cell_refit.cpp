/*
 * Fits a row residual as a sum of table corrections, one coefficient per coarse group of cells,
 * and spreads the coefficients over full-resolution tables. The scaffold supplies zeroed tables
 * and bin maps, the design turns each chosen row into one column code per table, and the solver
 * sweeps the tables against a running residual. With a non-zero gamma a second solve, started from
 * the first, penalises each table according to the size of its pilot coefficients. Column weights,
 * penalties and coefficients share one layout, in which a table's columns start at its offset;
 * codes, weights and targets follow the order of the fit rows.
 */
#include "cell_refit/cell_refit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "explain/merged_grid.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"
#include "util/rng.hpp"

namespace vostrel {
namespace {

constexpr std::size_t kFittedChunk = 4096;
// Row codes are stored as u16, so a table of 65535 columns has 65534 as its highest code.
constexpr std::uint64_t kMaxTermColumns = std::numeric_limits<std::uint16_t>::max();
// A table's first column must lie below this, because offsets are stored as u32.
constexpr std::uint64_t kColumnOffsetLimit = std::uint64_t{1} << 32;
// Smallest support scale used in the penalty, which limits the adaptive penalty to a million times
// the base.
constexpr double kScaleFloor = 0.001;

// Entries of an axis's bin -> group look-up that are not a group.
constexpr std::uint32_t kBinOutside = std::numeric_limits<std::uint32_t>::max();
// Kept apart from kBinOutside so that bad input and an internal mismatch give different errors.
// Real groups stay below 65535, so they never equal either marker.
constexpr std::uint32_t kCellEscaped = kBinOutside - 1;

// One table per support with its merged-cell maps and zero values.
Result<CorrectionBank> correction_scaffold(const Model& model, const MergedGrids& merged,
                                           std::span<const std::vector<std::uint32_t>> supports) {
  // An empty support leaves `cells` at 1, so its table holds one value that applies to every row
  // alike.
  CorrectionBank bank;
  VOSTREL_CHECK(try_reserve(bank.tables, supports.size(), "correction table"));
  for (const std::vector<std::uint32_t>& support : supports) {
    CorrectionTable t;
    VOSTREL_CHECK(try_reserve(t.axes, support.size(), "correction table"));
    VOSTREL_CHECK(try_reserve(t.shape, support.size(), "correction table"));
    VOSTREL_CHECK(try_reserve(t.bin_to_cell, support.size(), "correction table"));
    std::uint64_t cells = 1;
    for (const std::uint32_t a : support) {
      if (a >= model.provenance.size())
        return fail(internal_error(str_cat("correction scaffold axis ", a, " absent from provenance")));
      // Merged grids are looked up by raw feature rather than by axis, so two axes with the same
      // raw feature get the same cells.
      const std::uint32_t raw = model.provenance[a].raw;
      if (raw >= merged.by_raw.size()) return fail(internal_error(str_cat("merged grid missing raw feature ", raw)));
      const MergedGrid& grid = merged.by_raw[raw];
      const std::uint64_t extent = merged_cell_count(grid);
      if (extent > std::numeric_limits<std::uint32_t>::max()) return fail(internal_error("merged cell count exceeded u32"));
      if (a >= model.grids.size())
        return fail(internal_error(str_cat("correction scaffold axis ", a, " absent from grids")));
      std::vector<std::uint32_t> map;
      const std::uint32_t n_bins = model.grids[a].n_bins;
      VOSTREL_CHECK(try_reserve(map, n_bins, "correction table"));
      for (std::uint32_t b = 0; b < n_bins; ++b) {
        // Checked before the cast, since bin 256 would wrap to 0 and silently take that bin's
        // cell.
        if (b > std::numeric_limits<std::uint8_t>::max())
          return fail(internal_error("model bin exceeded u8 in correction scaffold"));
        map.push_back(VOSTREL_TRY(model_bin_to_cell(grid, static_cast<std::uint8_t>(b))));
      }
      // The product becomes the length of the value array, so a wrapped result would give a table
      // too small for its shape. Extents 3 and 4 give 12 values.
      if (__builtin_mul_overflow(cells, extent, &cells))
        return fail(internal_error("correction scaffold cell count overflow"));
      t.axes.push_back(a);
      t.shape.push_back(static_cast<std::uint32_t>(extent));
      t.bin_to_cell.push_back(std::move(map));
    }
    VOSTREL_CHECK(try_resize(t.values, static_cast<std::size_t>(cells), "correction table", 0.0));
    bank.tables.push_back(std::move(t));
  }
  return bank;
}

}  // namespace

// The choice depends on the indices alone, so refits of the same rows are
// reproducible; the hash is a bijection, so there are no ties.
Result<std::vector<std::uint32_t>> cell_refit_fit_rows(std::span<const double> weight, std::uint64_t max_rows) {
  if (weight.size() > std::numeric_limits<std::uint32_t>::max())
    return fail(CoreError::shape_mismatch(str_cat("cell-refit row count ", weight.size(), " exceeds u32")));
  std::vector<std::uint32_t> rows;
  std::size_t active = 0;
  // Counting first settles whether the cap applies and gives the exact size to reserve; a NaN
  // weight compares false and is not counted.
  for (const double v : weight) active += v > 0.0 ? 1 : 0;
  if (active <= max_rows) {
    VOSTREL_CHECK(try_reserve(rows, active, "cell_refit fit row"));
    for (std::size_t r = 0; r < weight.size(); ++r)
      if (weight[r] > 0.0) rows.push_back(static_cast<std::uint32_t>(r));
    return rows;
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  VOSTREL_CHECK(try_reserve(keyed, active, "cell_refit fit row"));
  // The hash takes the row's own index, not its rank among the active rows, so a change in another
  // row's weight never alters this row's key.
  for (std::size_t r = 0; r < weight.size(); ++r)
    if (weight[r] > 0.0) keyed.emplace_back(rng::splitmix_output(r), static_cast<std::uint32_t>(r));
  const auto keep = static_cast<std::ptrdiff_t>(max_rows);
  // Moves the `keep` smallest keys to the front in no particular order, without a full sort. More
  // rows than max_rows are active here, so the position lies inside the vector.
  std::nth_element(keyed.begin(), keyed.begin() + keep, keyed.end());
  VOSTREL_CHECK(try_reserve(rows, static_cast<std::size_t>(max_rows), "cell_refit fit row"));
  for (std::ptrdiff_t i = 0; i < keep; ++i) rows.push_back(keyed[static_cast<std::size_t>(i)].second);
  // Back to ascending row order, the same order the uncapped branch gives.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Works in two passes: the first fixes each table's groups and offset, the second encodes the
// rows. The try around the whole body turns a bad_alloc from the plain vectors, such as the group
// maps and look-ups, into the same kind of error the checked reserves return.
Result<CellRefitDesign> cell_refit_design(const CorrectionBank& bank, std::span<const std::vector<std::uint8_t>> columns,
                                          std::span<const std::uint32_t> rows, std::uint32_t coarse_width) try {
  CellRefitDesign design;
  VOSTREL_CHECK(try_reserve(design.terms, bank.tables.size(), "cell_refit design"));
  std::uint64_t total = 0;
  for (const CorrectionTable& t : bank.tables) {
    CellRefitTerm term;
    VOSTREL_CHECK(try_reserve(term.groups, t.shape.size(), "cell_refit design"));
    VOSTREL_CHECK(try_reserve(term.group_of, t.shape.size(), "cell_refit design"));
    std::uint64_t n_cols = 1;
    for (const std::uint32_t n : t.shape) {
      // A single-axis table keeps one group per cell; with more axes each is limited to
      // coarse_width, and to its own cell count. Shape 10 by 3 at width 4 gives 4 and 3 groups, so
      // 12 columns. The two zero tests keep at least one group.
      std::uint32_t g = t.shape.size() < 2 ? n : coarse_width;
      if (g == 0) g = 1;
      g = std::min(g, n);
      if (g == 0) g = 1;
      if (__builtin_mul_overflow(n_cols, std::uint64_t{g}, &n_cols))
        return fail(internal_error("cell-refit coarse term column count overflow"));
      term.groups.push_back(g);
      term.group_of.push_back(coarse_group_map(n, g));
    }
    if (n_cols > kMaxTermColumns)
      return fail(internal_error(str_cat("cell-refit support coarse width ", n_cols, " exceeds u16")));
    // Tested before the narrowing cast below; the total itself may pass the limit once the last
    // table has been added.
    if (total >= kColumnOffsetLimit) return fail(internal_error("cell-refit column offset exceeded u32"));
    term.offset = static_cast<std::uint32_t>(total);
    term.n_columns = static_cast<std::uint32_t>(n_cols);
    if (__builtin_add_overflow(total, n_cols, &total)) return fail(internal_error("cell-refit column count overflow"));
    design.terms.push_back(std::move(term));
  }
  design.n_columns = total;
  VOSTREL_CHECK(try_reserve(design.column_term, static_cast<std::size_t>(total), "cell_refit design"));
  for (std::size_t t = 0; t < design.terms.size(); ++t)
    design.column_term.insert(design.column_term.end(), design.terms[t].n_columns, static_cast<std::uint32_t>(t));

  for (std::size_t t = 0; t < design.terms.size(); ++t) {
    // A table's codes are one pass over the fit rows: a step of a long call.
    VOSTREL_CHECK(parallel::check_interrupt());
    const CorrectionTable& table = bank.tables[t];
    CellRefitTerm& term = design.terms[t];
    const std::size_t order = table.axes.size();
    // Model bin -> coarse group per axis, with the two failures kept as markers.
    std::vector<std::array<std::uint32_t, 256>> lut(order);
    for (std::size_t k = 0; k < order; ++k) {
      for (std::size_t b = 0; b < 256; ++b) {
        if (b >= table.bin_to_cell[k].size()) {
          lut[k][b] = kBinOutside;
          continue;
        }
        const std::uint32_t cell = table.bin_to_cell[k][b];
        lut[k][b] = cell < term.group_of[k].size() ? term.group_of[k][cell] : kCellEscaped;
      }
    }
    VOSTREL_CHECK(try_resize(term.codes, rows.size(), "cell_refit design", std::uint16_t{0}));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint32_t row = rows[i];
      std::uint32_t code = 0;
      for (std::size_t k = 0; k < order; ++k) {
        const std::uint32_t a = table.axes[k];
        // Column presence and length are tested only for rows being encoded, so a column may be
        // shorter than the data if it still covers every fit row.
        if (a >= columns.size()) return fail(CoreError::shape_mismatch(str_cat("cell-refit: data has no axis ", a)));
        if (columns[a].size() <= row)
          return fail(CoreError::shape_mismatch(str_cat("cell-refit: axis ", a, " column shorter than rows")));
        const std::uint8_t b = columns[a][row];
        const std::uint32_t group = lut[k][b];
        if (group == kBinOutside)
          return fail(CoreError::invalid_input(
              str_cat("cell-refit: bin ", static_cast<unsigned>(b), " outside bin_to_cell axis ", a)));
        if (group == kCellEscaped) return fail(internal_error("cell-refit: merged cell escaped coarse groups"));
        // Row-major numbering: with 4 and 3 groups, group 2 on the first axis and 1 on the second
        // give 2 * 3 + 1 = 7. The write-back in cell_refit must number groups the same way.
        code = code * term.groups[k] + group;
      }
      term.codes[i] = static_cast<std::uint16_t>(code);
    }
  }
  return design;
} catch (const std::bad_alloc&) {
  return fail(allocation_failed("cell_refit design"));
}

namespace {

// G_c: the fit-row weight in every column; tables in parallel, each on its own slice.
Result<std::vector<double>> column_weights(const CellRefitDesign& design, std::span<const double> w) {
  std::vector<double> g;
  VOSTREL_CHECK(try_resize(g, static_cast<std::size_t>(design.n_columns), "cell_refit column weight", 0.0));
  // The slices do not overlap, so no locking is needed, and each table is summed in row order by
  // one task, which keeps the sums independent of the thread count.
  parallel::for_range(0, design.terms.size(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t t = lo; t < hi; ++t) {
      const CellRefitTerm& term = design.terms[t];
      double* slice = g.data() + term.offset;
      for (std::size_t i = 0; i < term.codes.size(); ++i) slice[term.codes[i]] += w[i];
    }
  });
  return g;
}

// s_t from the pilot coefficients, normalised by their mean (all 1 when the
// mean is not positive).
std::vector<double> support_scales(const CellRefitDesign& design, std::span<const double> beta, double gamma) {
  // A table's scale is the root mean square of its coefficients raised to gamma. With gamma 1,
  // values of 1 and 3 have mean 2 and become 0.5 and 1.5.
  std::vector<double> s(design.terms.size(), 0.0);
  double sum = 0.0;
  for (std::size_t t = 0; t < design.terms.size(); ++t) {
    const CellRefitTerm& term = design.terms[t];
    double sq = 0.0;
    for (std::uint32_t c = 0; c < term.n_columns; ++c) sq += beta[term.offset + c] * beta[term.offset + c];
    const double rms = term.n_columns > 0 ? std::sqrt(sq / static_cast<double>(term.n_columns)) : 0.0;
    s[t] = std::pow(rms, gamma);
    sum += s[t];
  }
  const double m = s.empty() ? 0.0 : sum / static_cast<double>(s.size());
  // A NaN mean fails the comparison as well, so it too resets every scale to 1.
  for (double& v : s) v = m > 0.0 ? v / m : 1.0;
  return s;
}

}  // namespace

// Ten cells in four groups map to 0 0 0 1 1 2 2 2 3 3. The 64-bit counter keeps c * n_groups from
// wrapping at 32 bits, and zero cells give an empty map without dividing.
std::vector<std::uint32_t> coarse_group_map(std::uint32_t n_cells, std::uint32_t n_groups) {
  std::vector<std::uint32_t> map(n_cells);
  for (std::uint64_t c = 0; c < n_cells; ++c) map[c] = static_cast<std::uint32_t>(c * n_groups / n_cells);
  return map;
}

// Each row falls in exactly one column of a table, so the columns of a block do not interact and
// each has a closed-form solution given the other tables. The result does not tell whether the
// tolerance or max_sweeps ended the loop; zero sweeps return the starting coefficients.
Result<std::vector<double>> solve_cell_refit(const CellRefitDesign& design, std::span<const double> w,
                                             std::span<const double> y, std::span<const double> column_weight,
                                             std::span<const double> penalty, std::optional<std::span<const double>> start,
                                             std::uint64_t max_sweeps, double tol) {
  const std::size_t n = y.size();
  const auto n_cols = static_cast<std::size_t>(design.n_columns);
  if (w.size() != n || column_weight.size() != n_cols || penalty.size() != n_cols)
    return fail(internal_error("cell-refit solve inputs disagree with the design"));
  std::size_t widest = 0;
  for (const CellRefitTerm& term : design.terms) {
    if (term.codes.size() != n) return fail(internal_error("cell-refit solve inputs disagree with the design"));
    widest = std::max<std::size_t>(widest, term.n_columns);
  }
  std::vector<double> beta;
  VOSTREL_CHECK(try_resize(beta, n_cols, "cell_refit coefficient", 0.0));
  std::vector<double> r;
  VOSTREL_CHECK(try_resize(r, n, "cell_refit residual", 0.0));
  if (start.has_value()) {
    // A start shorter than the column count leaves the remaining coefficients at zero, and any
    // excess is ignored.
    std::copy_n(start->begin(), std::min(start->size(), n_cols), beta.begin());
    VOSTREL_CHECK(parallel::chunked_for(n, kFittedChunk, [&](std::size_t lo, std::size_t hi) -> Result<void> {
      for (std::size_t i = lo; i < hi; ++i) {
        double fitted = 0.0;
        for (const CellRefitTerm& term : design.terms) fitted += beta[term.offset + term.codes[i]];
        r[i] = y[i] - fitted;
      }
      return {};
    }));
  } else {
    // With all coefficients zero the residual is the target itself.
    std::copy(y.begin(), y.end(), r.begin());
  }
  std::vector<double> acc, delta, pending_delta;
  VOSTREL_CHECK(try_resize(acc, widest, "cell_refit column sum", 0.0));
  VOSTREL_CHECK(try_resize(delta, widest, "cell_refit column sum", 0.0));
  VOSTREL_CHECK(try_resize(pending_delta, widest, "cell_refit column sum", 0.0));
  // Sequential, so the bits do not depend on the pool. The previous table's
  // residual update is fused into the next table's accumulation pass; every
  // table still sees all earlier updates.
  const CellRefitTerm* pending = nullptr;
  for (std::uint64_t sweep = 0; sweep < max_sweeps; ++sweep) {
    double max_delta = 0.0;
    double max_beta = 1e-30;
    for (const CellRefitTerm& term : design.terms) {
      // A table's block is one pass over the fit rows: a step of the long
      // call (the sweeps of a large book run for seconds).
      VOSTREL_CHECK(parallel::check_interrupt());
      // The scratch vectors are as long as the widest table, so only this table's part is cleared
      // and read.
      std::fill_n(acc.begin(), term.n_columns, 0.0);
      const std::uint16_t* codes = term.codes.data();
      const std::uint16_t* prev = pending != nullptr ? pending->codes.data() : nullptr;
      if (prev != nullptr) {
        for (std::size_t i = 0; i < n; ++i) {
          // The earlier step must come off r[i] before r[i] is added up, or this table would fit a
          // residual that is one block out of date. With a single table, `prev` is that table's
          // own step from the previous sweep.
          r[i] -= pending_delta[prev[i]];
          acc[codes[i]] += w[i] * r[i];
        }
      } else {
        for (std::size_t i = 0; i < n; ++i) acc[codes[i]] += w[i] * r[i];
      }
      for (std::uint32_t c = 0; c < term.n_columns; ++c) {
        const std::size_t col = term.offset + c;
        const double g = column_weight[col];
        const double d = g + penalty[col];
        // The residual already excludes this column's coefficient, so g * beta puts its share back
        // before the penalised mean is taken. With g 4, beta 0.5, acc 2 and penalty 1, next is (2
        // + 2) / 5 = 0.8, a step of 0.3. A column with neither weight nor penalty gets 0 instead
        // of 0 / 0.
        const double next = d > 0.0 ? (g * beta[col] + acc[c]) / d : 0.0;
        delta[c] = next - beta[col];
        beta[col] = next;
        const double ad = std::fabs(delta[c]);
        const double ab = std::fabs(next);
        // NaN values stay out of both maxima, so the stopping test rests on the other columns.
        if (!std::isnan(ad)) max_delta = std::max(max_delta, ad);
        if (!std::isnan(ab)) max_beta = std::max(max_beta, ab);
      }
      // Hands the new steps to the next pass and reuses the old buffer. The last step before the
      // loop ends is never taken off r, which does no harm as only beta is returned.
      std::swap(delta, pending_delta);
      pending = &term;
    }
    // Relative test: at tol 0.001 and a largest coefficient of 2, the sweeps stop once no step
    // exceeds 0.002. The tiny initial max_beta keeps the threshold above zero for a positive tol
    // even when all coefficients are zero.
    if (max_beta * tol >= max_delta) break;
  }
  return beta;
}

Result<CorrectionBank> cell_refit(const Model& model, std::span<const std::vector<std::uint8_t>> columns,
                                  std::span<const double> residual, std::span<const double> weight,
                                  std::span<const std::vector<std::uint32_t>> supports, const CellRefitSpec& spec) {
  if (spec.max_fit_rows == 0) {
    return fail(CoreError::invalid_config(
        "CellRefitSpec::max_fit_rows must be >= 1 (0 is not an 'unlimited' sentinel; omit the cell-refit correction "
        "entirely to skip it)"));
  }
  if (weight.size() != residual.size()) {
    return fail(CoreError::shape_mismatch(
        str_cat("cell-refit sample_weight len ", weight.size(), " != residual len ", residual.size())));
  }
  const MergedGrids merged = VOSTREL_TRY(merge_model_grids(model));
  CorrectionBank bank = VOSTREL_TRY(correction_scaffold(model, merged, supports));
  // The scaffold is built first, so invalid axes are reported even for data without fit rows, and
  // both early returns give well-formed tables of zeros, or no tables at all.
  if (supports.empty()) return bank;
  const std::vector<std::uint32_t> rows = VOSTREL_TRY(cell_refit_fit_rows(weight, spec.max_fit_rows));
  if (rows.empty()) return bank;

  std::vector<double> w, y;
  VOSTREL_CHECK(try_reserve(w, rows.size(), "cell_refit fit row"));
  VOSTREL_CHECK(try_reserve(y, rows.size(), "cell_refit fit row"));
  // From here on, w and y are indexed by position in `rows`, matching the codes; the full-length
  // inputs are no longer read for the fit.
  for (const std::uint32_t r : rows) {
    w.push_back(weight[r]);
    y.push_back(residual[r]);
  }
  // Terms are made in table order, so design.terms[t] belongs to bank.tables[t]; the write-back
  // relies on this.
  const CellRefitDesign design = VOSTREL_TRY(cell_refit_design(bank, columns, rows, spec.coarse_width));
  const std::vector<double> g = VOSTREL_TRY(column_weights(design, w));

  std::vector<double> penalty;
  VOSTREL_CHECK(try_resize(penalty, g.size(), "cell_refit penalty", spec.base));
  std::vector<double> beta = VOSTREL_TRY(solve_cell_refit(design, w, y, g, penalty, std::nullopt, spec.pilot_sweeps, spec.tol));
  if (spec.gamma != 0.0) {
    const std::vector<double> s = support_scales(design, beta, spec.gamma);
    for (std::size_t col = 0; col < penalty.size(); ++col) {
      const double scale = s[design.column_term[col]];
      // A scale of 0.5 quadruples the base penalty and 2 cuts it to a quarter, so tables with weak
      // pilot coefficients shrink harder. NaN is tested separately to send it to the floor.
      const double floored = std::isnan(scale) ? kScaleFloor : std::max(scale, kScaleFloor);
      penalty[col] = spec.base / (floored * floored);
    }
    // Starts from the pilot coefficients, so the solver first rebuilds the residual they leave;
    // only the penalties differ between the stages.
    beta = VOSTREL_TRY(solve_cell_refit(design, w, y, g, penalty, std::span<const double>(beta), spec.final_sweeps,
                                        spec.tol));
  }

  // Every merged cell takes its group's coefficient; cells run row-major.
  for (std::size_t t = 0; t < bank.tables.size(); ++t) {
    CorrectionTable& table = bank.tables[t];
    const CellRefitTerm& term = design.terms[t];
    const std::size_t order = table.shape.size();
    // Cell position per axis, advanced in step with the loop over the flat values.
    std::vector<std::uint32_t> at(order, 0);
    for (double& v : table.values) {
      std::uint32_t code = 0;
      for (std::size_t k = 0; k < order; ++k) code = code * term.groups[k] + term.group_of[k][at[k]];
      v = beta[term.offset + code];
      // Counts up with the last axis fastest: in shape 2 by 3, position (0, 2) resets its last
      // axis and carries to (1, 0).
      for (std::size_t k = order; k-- > 0;) {
        if (++at[k] < table.shape[k]) break;
        at[k] = 0;
      }
    }
  }
  return bank;
}

}  // namespace vostrel
