#include "report/cell_quantiles.hpp"

#include <algorithm>
#include <array>
#include <utility>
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

// One accepted row of a feature, placed in its cell's run: the value's
// total-order key and the row's weight.
struct Entry {
  std::uint64_t key;
  double weight;
};

bool accepted(double v, double w) { return std::isfinite(w) && w > 0.0 && std::isfinite(v); }

// Stable sort of one run by key: least-significant-digit radix sort over the
// key's eight bytes (all counted in one pass; a byte that every key shares
// is skipped), insertion-based std::stable_sort for short runs. Both keep
// entries of equal keys in their order.
Result<void> sort_run(std::span<Entry> run, std::vector<Entry>& scratch) {
  constexpr std::size_t kShortRun = 64;
  if (run.size() < kShortRun) {
    std::stable_sort(run.begin(), run.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return {};
  }
  std::array<std::array<std::size_t, 256>, 8> counts{};
  for (const Entry& e : run)
    for (std::size_t d = 0; d < 8; ++d) ++counts[d][(e.key >> (8 * d)) & 0xFF];
  VOSTREL_CHECK(try_resize(scratch, run.size(), "cell_quantiles entries", Entry{0, 0.0}));
  Entry* from = run.data();
  Entry* to = scratch.data();
  for (std::size_t d = 0; d < 8; ++d) {
    std::array<std::size_t, 256>& count = counts[d];
    if (count[(from[0].key >> (8 * d)) & 0xFF] == run.size()) continue;
    std::size_t offset = 0;
    for (std::size_t& c : count) offset += std::exchange(c, offset);
    for (std::size_t k = 0; k < run.size(); ++k) to[count[(from[k].key >> (8 * d)) & 0xFF]++] = from[k];
    std::swap(from, to);
  }
  if (from != run.data()) std::copy(from, from + run.size(), run.data());
  return {};
}

Result<CellQuantiles> empty_result(std::uint32_t n, std::size_t nq) {
  // n * (2 + nq) entries in all; a size that overflows is the same failure as
  // a refused reservation.
  std::size_t flat = 0;
  std::size_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(n), nq, &flat) ||
      __builtin_add_overflow(flat, 2 * static_cast<std::size_t>(n), &total))
    return fail(allocation_failed(kResultLabel));
  CellQuantiles q;
  VOSTREL_CHECK(try_resize(q.weight, n, kResultLabel, 0.0));
  VOSTREL_CHECK(try_resize(q.mean, n, kResultLabel, kNaN));
  VOSTREL_CHECK(try_resize(q.quantiles, flat, kResultLabel, kNaN));
  return q;
}

// One feature, serially. The entries are ordered stably by (cell, value):
// a counting pass places each accepted row in its cell's run in row order,
// then each run is sorted stably by the value's total-order key. That is the order of one stable
// sort by (cell, value), and it fixes the summation order of equal values.
Result<CellQuantiles> feature_quantiles(std::span<const std::uint32_t> cells, std::span<const double> values,
                                        std::span<const double> weight, std::span<const double> qs,
                                        std::size_t n_raw, std::size_t j, std::uint32_t n) {
  const std::size_t n_rows = weight.size();
  CellQuantiles out = VOSTREL_TRY(empty_result(n, qs.size()));
  // Room for every row of each cell, so the first pass reads only the cells;
  // the accepted entries of cell c fill [start[c], end[c]).
  std::vector<std::size_t> start;
  VOSTREL_CHECK(try_resize(start, static_cast<std::size_t>(n) + 1, "cell_quantiles entries", std::size_t{0}));
  for (std::size_t i = 0; i < n_rows; ++i) {
    const std::uint32_t c = cells[i * n_raw + j];
    // Checked on every row, also those left out.
    if (c >= n) return fail(cell_out_of_range(c, j, n));
    ++start[static_cast<std::size_t>(c) + 1];
  }
  for (std::size_t c = 0; c < n; ++c) start[c + 1] += start[c];
  std::vector<Entry> entries;
  VOSTREL_CHECK(try_resize(entries, n_rows, "cell_quantiles entries", Entry{0, 0.0}));
  std::vector<std::size_t> end;
  VOSTREL_CHECK(try_reserve(end, n, "cell_quantiles entries"));
  end.assign(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < n_rows; ++i) {
    const std::size_t at = i * n_raw + j;
    const double v = values[at];
    const double w = weight[i];
    if (accepted(v, w)) entries[end[cells[at]]++] = Entry{total_key(v), w};
  }

  std::vector<double> cumulative;  // both reused from run to run
  std::vector<Entry> scratch;
  const std::size_t nq = qs.size();
  for (std::uint32_t c = 0; c < n; ++c) {
    const std::size_t lo = start[c];
    const std::size_t m = end[c] - lo;
    if (m == 0) continue;
    const std::span<Entry> run(entries.data() + lo, m);
    VOSTREL_CHECK(sort_run(run, scratch));
    VOSTREL_CHECK(try_resize(cumulative, m, "cell_quantiles entries"));
    double acc = 0.0;
    double total = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
      acc += run[k].weight;
      cumulative[k] = acc;
      total += from_total_key(run[k].key) * run[k].weight;
    }
    out.weight[c] = acc;
    out.mean[c] = total / acc;
    for (std::size_t k = 0; k < nq; ++k) {
      // The first entry whose cumulative weight reaches the target; a NaN
      // target compares false everywhere and gives the first entry.
      const double target = qs[k] * acc;
      const auto p = static_cast<std::size_t>(
          std::lower_bound(cumulative.begin(), cumulative.end(), target) - cumulative.begin());
      out.quantiles[static_cast<std::size_t>(c) * nq + k] = from_total_key(run[std::min(p, m - 1)].key);
    }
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
  const std::uint64_t total = VOSTREL_TRY(checked_report_cells(n_cells));
  VOSTREL_CHECK(check_report_quantiles(total, qs.size()));
  return parallel::collect(n_raw, [&](std::size_t j) -> Result<CellQuantiles> {
    return feature_quantiles(cells, values, weight, qs, n_raw, j, n_cells[j]);
  });
}

}  // namespace vostrel::report
