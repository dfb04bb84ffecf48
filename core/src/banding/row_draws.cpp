/*
 * Draws a run's selection rows and pseudo rows from one generator, so the order of its calls is
 * part of the result. draw_rows shuffles all rows, cuts the list, gathers cells and curvatures in
 * that order, and sums the weights per half and overall. Those sums must exist before the pseudo
 * rows can be weighted. check_pseudo_rows is a separate step for the caller, to be run before
 * draw_rows.
 */
#include "banding/row_draws.hpp"

#include <algorithm>
#include <utility>

#include "banding/master_cuts.hpp"
#include "util/alloc.hpp"

namespace vostrel::banding {

Result<std::vector<std::uint64_t>> shuffled_rows(std::uint64_t n_rows, rng::Pcg64& gen) {
  std::vector<std::uint64_t> rows;
  VOSTREL_CHECK(try_resize(rows, static_cast<std::size_t>(n_rows), "selection rows", std::uint64_t{0}));
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  // The test reads m before the decrement, so four rows swap at m = 3, 2, 1 and the loop stops
  // before 0.
  for (std::size_t m = rows.size(); m-- > 1;) std::swap(rows[m], rows[gen.uniform_inclusive(m)]);
  return rows;
}

Result<void> check_pseudo_rows(std::uint64_t pseudo_rows) {
  if (pseudo_rows > kMaxPseudoRows)
    return fail(CoreError::invalid_input(
        str_cat("pseudo_rows ", pseudo_rows, " exceeds the largest pseudo-row count ", kMaxPseudoRows)));
  return {};
}

// With cdf {0.2, 0.5, 1.0}, u = 0.5 gives cell 1 and u = 0.6 gives cell 2. Rounding can leave the
// last sum just below 1, and a u above it would land past the end without the cap. n_cells must be
// at least 1, or n_cells - 1u wraps.
std::uint32_t pseudo_cell(std::span<const double> cdf, std::uint32_t n_cells, double u) {
  const auto t = static_cast<std::uint64_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n_cells - 1u, t));
}

namespace {

// The running sums of a prior measure, one per merged cell.
Result<std::vector<double>> cumulative_prior(std::span<const double> measure) {
  std::vector<double> cdf;
  VOSTREL_CHECK(try_reserve(cdf, measure.size(), "measure cdf"));
  double sum = 0.0;
  // Measure {0.2, 0.3, 0.5} becomes {0.2, 0.5, 1.0}. A cell without mass repeats the previous sum,
  // and the search then stops at the earlier cell.
  for (const double m : measure) cdf.push_back(sum += m);
  return cdf;
}

}  // namespace

Result<RowDraws> draw_rows(const BandingInputs& rows, std::uint64_t n_rows, std::span<const std::uint64_t> cell_counts,
                           std::span<const std::vector<double>> measures, const BandingOptions& options) {
  rng::Pcg64 gen = rng::Pcg64::from_seed(options.seed);
  RowDraws out;
  out.rows = VOSTREL_TRY(shuffled_rows(n_rows, gen));
  // Cut only after the full shuffle, so max_select_rows does not affect where in the stream the
  // pseudo draws begin.
  const std::uint64_t n_select = std::min(n_rows, options.max_select_rows);
  out.rows.resize(static_cast<std::size_t>(n_select));
  // Asks for the memory of the full permutation back, as only its head is kept.
  out.rows.shrink_to_fit();

  const std::size_t n_raw = rows.cells.size();
  VOSTREL_CHECK(try_resize(out.selection.cells, n_raw, "selection cells"));
  for (std::size_t r = 0; r < n_raw; ++r) out.selection.cells[r] = VOSTREL_TRY(gather_row_cells(rows.cells[r], out.rows));
  VOSTREL_CHECK(try_reserve(out.selection.weights, out.rows.size(), "selection weights"));
  for (const std::uint64_t row : out.rows)
    out.selection.weights.push_back(VOSTREL_TRY(banding_index(rows.h, row, "row curvature")).get());
  VOSTREL_CHECK(try_resize(out.half_of, out.rows.size(), "half ids", std::uint8_t{0}));
  // With five rows the halves are 0, 0, 1, 1, 1: the odd row goes to half 1. The rows are already
  // shuffled, so a split by position is a random one.
  std::fill(out.half_of.begin() + static_cast<std::ptrdiff_t>(n_select / 2), out.half_of.end(), std::uint8_t{1});
  const auto weights = pass_weights(out.half_of, out.selection.weights);
  out.w0 = weights[0];
  out.w1 = weights[1];
  out.w = weights[2];

  // Drawn after the shuffle from the same stream: all rows of raw 0, then raw 1, ...
  const std::uint64_t n_pseudo = options.pseudo_rows;
  VOSTREL_CHECK(try_resize(out.pseudo.cells, n_raw, "pseudo cells"));
  for (std::size_t r = 0; r < n_raw; ++r) {
    const std::vector<double>& measure = VOSTREL_TRY(banding_index(measures, r, "measure cdf")).get();
    const std::uint64_t n_cells = VOSTREL_TRY(banding_index(cell_counts, r, kCellCountName)).get();
    // Every raw feature has a merged cell; a count of 0 or beyond 32 bits has no valid cell to draw.
    if (n_cells == 0 || n_cells > UINT32_MAX) return fail(banding_index_error(kCellCountName));
    const std::vector<double> cdf = VOSTREL_TRY(cumulative_prior(measure));
    std::vector<std::uint32_t>& column = out.pseudo.cells[r];
    VOSTREL_CHECK(try_resize(column, static_cast<std::size_t>(n_pseudo), "pseudo cells", std::uint32_t{0}));
    for (std::uint32_t& cell : column)
      cell = pseudo_cell(cdf, static_cast<std::uint32_t>(n_cells), rng::unit_open53(gen.next_u64()));
  }
  // With W = 1000, share 0.01 and 100 pseudo rows each weighs 0.1, together 10. With no pseudo
  // rows the columns and weights are empty, and the divisor is 1 instead of 0.
  VOSTREL_CHECK(try_resize(out.pseudo.weights, static_cast<std::size_t>(n_pseudo), "pseudo weights",
                           pass_pseudo_weight(out.w, options.pseudo_share, n_pseudo)));
  // The same row count with each half's own weight, so the pseudo rows keep the same share in a
  // pass over one half.
  out.pseudo_weight = {pass_pseudo_weight(out.w0, options.pseudo_share, n_pseudo),
                       pass_pseudo_weight(out.w1, options.pseudo_share, n_pseudo)};
  return out;
}

}  // namespace vostrel::banding
