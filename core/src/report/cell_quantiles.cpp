#include "report/cell_quantiles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "parallel/parallel.hpp"
#include "report/cell_grid.hpp"
#include "util/alloc.hpp"
#include "util/float_key.hpp"

namespace vostrel::report {
namespace {

constexpr const char* kResultLabel = "cell_quantiles result";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One accepted row of a feature.
struct Entry {
  double value;
  std::uint32_t cell;
  double weight;
};

Result<CellQuantiles> empty_result(std::uint32_t n, std::size_t nq) {
  // n * (2 + nq) entries in all; a size that overflows is the same failure as
  // a refused reservation.
  std::size_t flat = 0;
  std::size_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(n), nq, &flat) ||
      __builtin_add_overflow(flat, 2 * static_cast<std::size_t>(n), &total))
    return fail(internal_error(str_cat(kResultLabel, " allocation failed")));
  CellQuantiles q;
  VOSTREL_CHECK(try_resize(q.weight, n, kResultLabel, 0.0));
  VOSTREL_CHECK(try_resize(q.mean, n, kResultLabel, kNaN));
  VOSTREL_CHECK(try_resize(q.quantiles, flat, kResultLabel, kNaN));
  return q;
}

// One feature, serially: gather, stable sort by (cell, value), then one run
// per cell. The sort's stability fixes the summation order of equal values.
Result<CellQuantiles> feature_quantiles(std::span<const std::uint32_t> cells, std::span<const double> values,
                                        std::span<const double> weight, std::span<const double> qs,
                                        std::size_t n_raw, std::size_t j, std::uint32_t n) {
  const std::size_t n_rows = weight.size();
  std::vector<Entry> entries;
  VOSTREL_CHECK(try_reserve(entries, n_rows, "cell_quantiles entries"));
  for (std::size_t i = 0; i < n_rows; ++i) {
    const std::size_t at = i * n_raw + j;
    const std::uint32_t c = cells[at];
    // Checked on every row, also those left out below.
    if (c >= n) return fail(cell_out_of_range(c, j, n));
    const double v = values[at];
    const double w = weight[i];
    if (std::isfinite(w) && w > 0.0 && std::isfinite(v)) entries.push_back(Entry{v, c, w});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.cell != b.cell) return a.cell < b.cell;
    return total_less(a.value, b.value);
  });

  CellQuantiles out = VOSTREL_TRY(empty_result(n, qs.size()));
  std::vector<double> cumulative;  // reused from run to run
  const std::size_t nq = qs.size();
  for (std::size_t lo = 0; lo < entries.size();) {
    const std::uint32_t c = entries[lo].cell;
    std::size_t hi = lo;
    while (hi < entries.size() && entries[hi].cell == c) ++hi;
    const std::size_t m = hi - lo;
    VOSTREL_CHECK(try_resize(cumulative, m, "cell_quantiles entries"));
    double acc = 0.0;
    double total = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
      const Entry& e = entries[lo + k];
      acc += e.weight;
      cumulative[k] = acc;
      total += e.value * e.weight;
    }
    out.weight[c] = acc;
    out.mean[c] = total / acc;
    for (std::size_t k = 0; k < nq; ++k) {
      // The first entry whose cumulative weight reaches the target; a NaN
      // target compares false everywhere and gives the first entry.
      const double target = qs[k] * acc;
      const auto p = static_cast<std::size_t>(
          std::lower_bound(cumulative.begin(), cumulative.end(), target) - cumulative.begin());
      out.quantiles[static_cast<std::size_t>(c) * nq + k] = entries[lo + std::min(p, m - 1)].value;
    }
    lo = hi;
  }
  return out;
}

}  // namespace

Result<std::vector<CellQuantiles>> cell_quantiles(std::span<const std::uint32_t> cells,
                                                  std::span<const std::uint32_t> n_cells,
                                                  std::span<const double> values, std::span<const double> weight,
                                                  std::span<const double> qs) {
  const std::size_t n_rows = weight.size();
  const std::size_t n_raw = n_cells.size();
  const std::optional<std::uint64_t> entries = cell_entry_count(n_rows, n_raw);
  if (!entries || *entries != cells.size() || *entries != values.size()) {
    return fail(CoreError::shape_mismatch(str_cat("cell_quantiles: ", cells.size(), " cell indices and ",
                                                  values.size(), " values for ", n_rows, " rows x ", n_raw,
                                                  " features")));
  }
  for (const double q : qs) {
    if (!(q >= 0.0 && q <= 1.0))
      return fail(CoreError::invalid_input(str_cat("cell_quantiles: quantile ", fmt_float(q), " is outside [0, 1]")));
  }
  return parallel::collect(n_raw, [&](std::size_t j) -> Result<CellQuantiles> {
    return feature_quantiles(cells, values, weight, qs, n_raw, j, n_cells[j]);
  });
}

}  // namespace vostrel::report
