/*
 * Measures how well predicted rates order the rows, as a Lorenz curve with its Gini, the Gini of
 * an ordering by the actual rates, and lift bands. Unusable rows are dropped first; ranking_order
 * then sorts the rest and merges rows with bit-identical keys into runs. The curve and the bands
 * are computed from runs alone, so tied rows are never separated. Runs ascend by key: lift_bands
 * walks them forwards, lorenz_curve backwards.
 */
#include "report/ranking.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "util/alloc.hpp"
#include "util/float_key.hpp"

namespace vostrel::report {
namespace {

// Variance is not tested, so a non-finite one keeps its row and shows up only in the variance
// sums.
bool kept_row(double rate, double y_rate, double mass) {
  // A positive subnormal mass counts; zero, negative and non-finite do not.
  return std::isfinite(rate) && std::isfinite(y_rate) && std::isfinite(mass) && mass > 0.0;
}

// trunc(x) into u64: NaN and negatives give 0, values at or above 2^64 saturate.
std::uint64_t saturating_u64(double x) {
  // Written negated because NaN fails every comparison. Both guards are needed: converting a
  // double outside the target's range is undefined behaviour.
  if (!(x >= 0.0)) return 0;
  constexpr double two_64 = 18446744073709551616.0;
  if (x >= two_64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// The band of every run: the band holding the midpoint of its mass along the
// cumulative mass. Runs are never split between bands.
Result<std::vector<LiftBand>> lift_bands(std::span<const RankGroup> groups, std::uint64_t bands) {
  double total = 0.0;
  for (const RankGroup& g : groups) total += g.mass;
  // Zero bands would wrap to the largest integer when 1 is subtracted; instead every run lands in
  // band 0.
  const std::uint64_t last_band = bands == 0 ? 0 : bands - 1;
  const double nominal = static_cast<double>(bands);

  std::vector<LiftBand> lift;
  // Band numbers never fall from one run to the next, so neither the run count nor the band count
  // can be exceeded and push_back does not reallocate.
  VOSTREL_CHECK(try_reserve(lift, std::min<std::uint64_t>(groups.size(), std::max<std::uint64_t>(bands, 1)),
                            "ranking lift"));
  double cumulative = 0.0;
  std::uint64_t prev_band = 0;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const RankGroup& g = groups[k];
    std::uint64_t b = 0;
    // Masses 1, 1, 2 in 2 bands have midpoints 0.5, 1.5 and 3 of 4, giving 0.25, 0.75 and 1.5, so
    // bands 0, 0 and 1. The min catches a last midpoint that rounds up to the total.
    if (total > 0.0) b = std::min(saturating_u64(((g.mass * 0.5 + cumulative) / total) * nominal), last_band);
    cumulative += g.mass;
    // A band that receives no run gets no entry: masses 1, 8, 1 in 5 bands fill bands 0, 2 and 4,
    // so the result has three entries.
    if (k == 0 || b != prev_band) {
      lift.push_back(LiftBand{g.rows, g.mass, g.actual, g.predicted, g.key, g.key, g.variance});
    } else {
      LiftBand& band = lift.back();
      band.rows += g.rows;
      band.mass += g.mass;
      band.actual += g.actual;
      band.predicted += g.predicted;
      band.variance += g.variance;
      // Keys ascend, so the latest run always holds the band's maximum; the minimum was set by its
      // first run.
      band.rate_max = g.key;
    }
    prev_band = b;
  }
  return lift;
}

}  // namespace

// `kept` holds row numbers that index both `key` and the arrays in `rows`. Rows with equal keys
// are summed in row order, which fixes the rounding.
Result<std::vector<RankGroup>> ranking_order(std::span<const std::uint64_t> kept, std::span<const double> key,
                                             const RankingRows& rows) {
  // (total-order key, row) pairs are all distinct, so an unstable sort gives
  // one fixed order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> order;
  VOSTREL_CHECK(try_reserve(order, kept.size(), "ranking order"));
  for (const std::uint64_t i : kept) order.emplace_back(total_key(key[i]), i);
  std::sort(order.begin(), order.end());

  std::vector<RankGroup> groups;
  std::uint64_t last_bits = 0;
  for (const auto& [k, i] : order) {
    const double v = key[i];
    const auto bits = std::bit_cast<std::uint64_t>(v);
    // The empty test must come first: last_bits starts at 0, which is also the bit pattern of 0.0.
    // Comparing bits puts -0.0 and 0.0 in separate runs.
    if (groups.empty() || bits != last_bits) {
      if (groups.size() == groups.capacity()) {
        // Grow geometrically but fallibly; the run count is at most the row count.
        VOSTREL_CHECK(try_reserve(groups, std::max<std::size_t>(16, groups.size() * 2), "ranking order"));
      }
      groups.push_back(RankGroup{v, 0, 0.0, 0.0, 0.0, 0.0, 0.0});
      last_bits = bits;
    }
    RankGroup& g = groups.back();
    const double m = rows.mass[i];
    const double y = rows.y_rate[i];
    g.rows += 1;
    g.mass += m;
    g.actual += m * y;
    // Negative actual rates count as 0 here, so the Lorenz curve built from this sum never
    // descends.
    g.actual_clipped += m * std::max(y, 0.0);
    g.predicted += m * rows.rate[i];
    // Added as given, without the mass factor of the sums above.
    g.variance += rows.variance ? (*rows.variance)[i] : 0.0;
  }
  return groups;
}

Result<std::optional<LorenzCurve>> lorenz_curve(std::span<const RankGroup> groups) {
  double total_mass = 0.0;
  double total_actual = 0.0;
  for (const RankGroup& g : groups) {
    total_mass += g.mass;
    total_actual += g.actual_clipped;
  }
  // Both totals are divisors below, so without a positive mass and a positive clipped actual there
  // is no curve.
  if (groups.empty() || !(total_mass > 0.0) || !(total_actual > 0.0)) return std::optional<LorenzCurve>{};

  LorenzCurve curve;
  VOSTREL_CHECK(try_reserve(curve.x, groups.size(), "ranking lorenz"));
  VOSTREL_CHECK(try_reserve(curve.y, groups.size(), "ranking lorenz"));
  double x = 0.0;
  double y = 0.0;
  double area = 0.0;
  // From the highest key down: the rows the ranking puts first come first.
  for (std::size_t k = groups.size(); k-- > 0;) {
    const double nx = x + groups[k].mass / total_mass;
    const double ny = y + groups[k].actual_clipped / total_actual;
    // Trapezoid between two neighbouring points. With two runs of equal mass and all actuals in
    // the higher one, the points are (0.5, 1) and (1, 1), the area is 0.25 + 0.5 = 0.75 and the
    // Gini 0.5; the diagonal would give 0.
    area += (ny + y) * (nx - x) * 0.5;
    curve.x.push_back(nx);
    curve.y.push_back(ny);
    x = nx;
    y = ny;
  }
  const double gini = (area + area) - 1.0;
  curve.gini = std::isfinite(gini) ? gini : 0.0;
  return std::optional<LorenzCurve>(std::move(curve));
}

Result<std::vector<double>> sample_lorenz(const LorenzCurve& curve, std::uint64_t points) {
  std::vector<double> out;
  // `ranking` bounds the count; here a size the vector cannot hold is the
  // same failure as a refused reservation.
  VOSTREL_CHECK(try_reserve(out, points, "ranking lorenz"));
  if (points == 0 || curve.x.empty()) return out;
  // The floor of 1 avoids 0 / 0 when a single point is asked for; that point is then the sample at
  // 0.
  const double denom = static_cast<double>(std::max<std::uint64_t>(points - 1, 1));
  const std::size_t n = curve.x.size();
  double m = 0.0;  // previous point, the origin first
  double l = 0.0;
  // Sample positions only increase, so this index never moves back and one pass over the curve
  // serves them all.
  std::size_t cur = 0;
  for (std::uint64_t j = 0; j < points; ++j) {
    const double t = static_cast<double>(j) / denom;
    while (curve.x[cur] < t) {
      // Summed mass shares can end slightly below 1 through rounding, so the sample at 1 may lie
      // beyond the last point.
      if (cur + 1 == n) {
        // Past the last point: this sample and every later one is its y.
        out.resize(points, curve.y[cur]);
        return out;
      }
      m = curve.x[cur];
      l = curve.y[cur];
      ++cur;
    }
    const double v = curve.x[cur];
    const double w = curve.y[cur];
    // Linear between the previous point and this one: from the origin to (0.5, 1), a sample at
    // 0.25 gives 0.5. When two points share an x the division would be by zero, so the later y is
    // taken.
    out.push_back(v > m ? ((t - m) * (w - l)) / (v - m) + l : w);
  }
  return out;
}

Result<RankingReport> ranking(std::span<const double> rate, std::span<const double> y_rate,
                              std::span<const double> mass, std::optional<std::span<const double>> variance,
                              std::uint64_t bands, std::uint64_t points) {
  const std::size_t n = rate.size();
  if (y_rate.size() != n || mass.size() != n || (variance && variance->size() != y_rate.size())) {
    return fail(CoreError::shape_mismatch(str_cat("ranking: ", n, " rates, ", y_rate.size(), " actual rates, ",
                                                  mass.size(), " masses, ", variance ? variance->size() : n,
                                                  " variances")));
  }
  if (points > kMaxLorenzPoints)
    return fail(CoreError::invalid_input(
        str_cat("points ", points, " exceeds the largest Lorenz sample count ", kMaxLorenzPoints)));
  const RankingRows rows{rate, y_rate, mass, variance};
  std::vector<std::uint64_t> kept;
  // Counting first lets the list be reserved once at its exact size, through the call that can
  // report failure.
  std::size_t n_kept = 0;
  for (std::size_t i = 0; i < n; ++i) n_kept += kept_row(rate[i], y_rate[i], mass[i]) ? 1 : 0;
  VOSTREL_CHECK(try_reserve(kept, n_kept, "ranking order"));
  for (std::size_t i = 0; i < n; ++i)
    if (kept_row(rate[i], y_rate[i], mass[i])) kept.push_back(i);

  RankingReport report;
  report.rows = kept.size();
  const std::vector<RankGroup> predicted = VOSTREL_TRY(ranking_order(kept, rate, rows));
  {
    const std::optional<LorenzCurve> curve = VOSTREL_TRY(lorenz_curve(predicted));
    // Without a curve the report's Gini and samples keep their initial values, while the lift is
    // still computed.
    if (curve) {
      report.gini = curve->gini;
      report.lorenz = VOSTREL_TRY(sample_lorenz(*curve, points));
    }
  }
  {
    // Same rows, now sorted by their actual rates: this is the Gini a ranking in perfect order
    // would reach, to compare with the one above.
    const std::vector<RankGroup> perfect = VOSTREL_TRY(ranking_order(kept, y_rate, rows));
    const std::optional<LorenzCurve> curve = VOSTREL_TRY(lorenz_curve(perfect));
    if (curve) report.gini_perfect = curve->gini;
  }
  report.lift = VOSTREL_TRY(lift_bands(predicted, bands));
  return report;
}

}  // namespace vostrel::report
