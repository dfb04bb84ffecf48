#pragma once
// The seeded row draws of a banding run: one PCG-64 stream seeded by the
// caller's seed itself, first a Fisher-Yates shuffle of every training row (the
// selection rows are its head, split into two halves by position), then the
// pseudo rows' cells, raw feature by raw feature, from the prior measure.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "banding/records.hpp"
#include "error/error.hpp"
#include "util/rng.hpp"

namespace vostrel::banding {

// The row indices 0 .. n-1 after the shuffle: for m = n-1 down to 1, swap m
// with a uniform j in [0, m]. Nothing is drawn for n < 2.
Result<std::vector<std::uint64_t>> shuffled_rows(std::uint64_t n_rows, rng::Pcg64& gen);

// The first cell whose cumulative prior reaches u, capped at the last cell.
std::uint32_t pseudo_cell(std::span<const double> cdf, std::uint32_t n_cells, double u);

struct RowDraws {
  std::vector<std::uint64_t> rows;  // the training row of every selection row
  BandRows selection;               // weights: the drawn rows' curvature
  std::vector<std::uint8_t> half_of;
  double w0 = 0.0, w1 = 0.0, w = 0.0;  // selection weight of half 0, half 1, all
  BandRows pseudo;                     // every row weighs pseudo_share * W / max(P, 1)
  std::array<double, 2> pseudo_weight = {0.0, 0.0};  // per half: pseudo_share * W_k / max(P, 1)
};

// The most pseudo rows a run draws. They carry a fixed share of the weight
// whatever their count, so a count beyond this adds memory, not accuracy; a
// larger request is refused before anything is allocated.
inline constexpr std::uint64_t kMaxPseudoRows = std::uint64_t{1} << 20;  // 1,048,576

// Invalid input naming pseudo_rows when it exceeds kMaxPseudoRows.
Result<void> check_pseudo_rows(std::uint64_t pseudo_rows);

// Every draw of one run over the n_rows training rows of `rows` (their cells and
// curvatures), in the one order that makes a seed reproduce it. Per raw feature
// of `rows.cells`: its merged-cell count and prior measure (summing to 1).
Result<RowDraws> draw_rows(const BandingInputs& rows, std::uint64_t n_rows, std::span<const std::uint64_t> cell_counts,
                           std::span<const std::vector<double>> measures, const BandingOptions& options);

}  // namespace vostrel::banding
