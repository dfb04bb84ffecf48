/*
 * Adds up, for each raw feature and each cell of its grid, the weighted actual, expected, exposure
 * and variance totals and the number of rows. The entry point checks the array lengths and the
 * total cell count, then gives parallel::collect one task per feature. Each task fills its own
 * result and only reads the shared inputs, so the tasks need no locking.
 */
#include "report/cell_sums.hpp"

#include "parallel/parallel.hpp"
#include "report/cell_grid.hpp"
#include "util/alloc.hpp"

namespace vostrel::report {
namespace {

constexpr const char* kResultLabel = "cell_sums result";

Result<CellSums> zeroed_sums(std::uint32_t n) {
  CellSums s;
  VOSTREL_CHECK(try_resize(s.actual, n, kResultLabel, 0.0));
  VOSTREL_CHECK(try_resize(s.expected, n, kResultLabel, 0.0));
  VOSTREL_CHECK(try_resize(s.mass, n, kResultLabel, 0.0));
  VOSTREL_CHECK(try_resize(s.rows, n, kResultLabel, std::uint64_t{0}));
  VOSTREL_CHECK(try_resize(s.variance, n, kResultLabel, 0.0));
  return s;
}

// One feature, serially in row order: that order fixes the rounding of every
// sum, so the result does not depend on the pool.
template <bool kVariance>
Result<CellSums> feature_sums(std::span<const std::uint32_t> cells, std::size_t n_raw, std::size_t j,
                              std::uint32_t n, const CellSumRows& rows) {
  CellSums s = VOSTREL_TRY(zeroed_sums(n));
  const std::size_t n_rows = rows.y.size();
  // The optional is dereferenced only in the instantiation picked when variances are present; in
  // the other the pointer stays null and the loop never reads it.
  const double* variance = kVariance ? rows.variance->data() : nullptr;
  for (std::size_t i = 0; i < n_rows; ++i) {
    const std::uint32_t c = cells[i * n_raw + j];
    // Keeps the writes below in bounds: cells run from 0 to n - 1, so with n = 4 an index of 4
    // already fails the feature.
    if (c >= n) return fail(cell_out_of_range(c, j, n));
    // Weights are used as given: a row of weight 0 still adds 1 to the row count, and a NaN weight
    // turns its cell's sums NaN.
    const double w = rows.weight[i];
    s.actual[c] += w * rows.y[i];
    s.expected[c] += w * rows.pred[i];
    s.mass[c] += w * rows.exposure[i];
    s.rows[c] += 1;
    if constexpr (kVariance) s.variance[c] += w * variance[i];
  }
  return s;
}

}  // namespace

Result<std::vector<CellSums>> cell_sums(std::span<const std::uint32_t> cells, std::span<const std::uint32_t> n_cells,
                                        const CellSumRows& rows) {
  const std::size_t n_rows = rows.y.size();
  const std::size_t n_raw = n_cells.size();
  // Absent variances count as the right length, so they pass the test below.
  const std::size_t n_variance = rows.variance ? rows.variance->size() : n_rows;
  const std::optional<std::uint64_t> entries = cell_entry_count(n_rows, n_raw);
  if (rows.pred.size() != n_rows || rows.weight.size() != n_rows || rows.exposure.size() != n_rows ||
      n_variance != n_rows || !entries || *entries != cells.size()) {
    return fail(CoreError::shape_mismatch(str_cat("cell_sums: ", cells.size(), " cell indices for ", n_rows,
                                                  " rows x ", n_raw, " features, and per-row arrays of ",
                                                  rows.pred.size(), "/", rows.weight.size(), "/",
                                                  rows.exposure.size(), "/", n_variance, " values")));
  }
  // Only the refusal matters here; the total itself is dropped.
  VOSTREL_CHECK(checked_report_cells(n_cells));
  return parallel::collect(n_raw, [&](std::size_t j) -> Result<CellSums> {
    return rows.variance ? feature_sums<true>(cells, n_raw, j, n_cells[j], rows)
                         : feature_sums<false>(cells, n_raw, j, n_cells[j], rows);
  });
}

}  // namespace vostrel::report
