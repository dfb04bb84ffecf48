#pragma once
// Ranking report: Gini of the Lorenz curve of a predicted rate, the same Gini
// for the perfect ordering, equal-mass lift bands and the sampled curve.
// Runs on the calling thread.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace vostrel::report {

// A maximal run of kept rows adjacent in the sorted order that share the
// bits of one ordering key.
struct RankGroup {
  double key = 0.0;
  std::uint64_t rows = 0;
  double mass = 0.0;
  double actual = 0.0;          // sum of mass * y_rate
  double actual_clipped = 0.0;  // sum of mass * max(y_rate, 0)
  double predicted = 0.0;       // sum of mass * rate
  double variance = 0.0;        // sum of variance, 0 without variances
};

// One band of the predicted order; totals, not rates.
struct LiftBand {
  std::uint64_t rows = 0;
  double mass = 0.0;
  double actual = 0.0;
  double predicted = 0.0;
  double rate_min = 0.0;  // key of the band's first run
  double rate_max = 0.0;  // key of the band's last run
  double variance = 0.0;
};

struct RankingReport {
  std::uint64_t rows = 0;  // surviving rows
  double gini = 0.0;
  double gini_perfect = 0.0;
  std::vector<LiftBand> lift;   // ascending predicted rate
  std::vector<double> lorenz;   // `points` samples, or none without a curve
};

// The per-row inputs of one ranking, all of one length.
struct RankingRows {
  std::span<const double> rate;
  std::span<const double> y_rate;
  std::span<const double> mass;
  std::optional<std::span<const double>> variance;
};

// The Lorenz curve of one ordering: one point per run, walked from the
// highest key, without the origin.
struct LorenzCurve {
  double gini = 0.0;
  std::vector<double> x;
  std::vector<double> y;
};

// Runs of the kept rows (ascending indices) ordered by `key`: IEEE total
// order of the key, then row index.
Result<std::vector<RankGroup>> ranking_order(std::span<const std::uint64_t> kept, std::span<const double> key,
                                             const RankingRows& rows);

// Nothing when there is no run or the total mass or clipped actual is <= 0.
Result<std::optional<LorenzCurve>> lorenz_curve(std::span<const RankGroup> groups);

// Samples the curve at t_j = j / max(points - 1, 1), j < points, by linear
// interpolation from the origin.
Result<std::vector<double>> sample_lorenz(const LorenzCurve& curve, std::uint64_t points);

// The most Lorenz samples a caller may ask for; more are refused before
// anything is allocated.
inline constexpr std::uint64_t kMaxLorenzPoints = std::uint64_t{1} << 20;  // 1,048,576

// Shape mismatch when the lengths differ, then invalid input when `points`
// exceeds kMaxLorenzPoints; bad rows are left out, not refused.
Result<RankingReport> ranking(std::span<const double> rate, std::span<const double> y_rate,
                              std::span<const double> mass, std::optional<std::span<const double>> variance,
                              std::uint64_t bands, std::uint64_t points);

}  // namespace vostrel::report
