// The ranking report: filtering, the total-order grouping, the Lorenz curve
// and its sampling walk, the lift bands and the length check.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "report/ranking.hpp"
#include "report/report_fixtures.hpp"

namespace vostrel::report {
namespace VOSTREL_TEST_SCOPE {

using Vec = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

RankingReport run(const Vec& rate, const Vec& y, const Vec& mass, std::uint64_t bands, std::uint64_t points,
                  const std::optional<Vec>& variance = std::nullopt) {
  std::optional<std::span<const double>> v;
  if (variance) v = std::span<const double>(*variance);
  auto r = ranking(rate, y, mass, v, bands, points);
  EXPECT_TRUE(r.has_value()) << to_string(r.error());
  return r ? *r : RankingReport{};
}

void expect_near_all(const Vec& got, const Vec& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-15) << "at " << i;
}

struct Case {
  const char* name;
  Vec rate, y, mass;
  std::uint64_t bands, points;
  std::uint64_t rows;
  double gini, gini_perfect;
  std::vector<LiftBand> lift;
  Vec lorenz;
};

class RankingCases : public ::testing::TestWithParam<Case> {};

TEST_P(RankingCases, ReportMatches) {
  const Case& c = GetParam();
  const RankingReport r = run(c.rate, c.y, c.mass, c.bands, c.points);
  EXPECT_EQ(r.rows, c.rows);
  EXPECT_NEAR(r.gini, c.gini, 1e-15);
  EXPECT_NEAR(r.gini_perfect, c.gini_perfect, 1e-15);
  ASSERT_EQ(r.lift.size(), c.lift.size());
  for (std::size_t b = 0; b < c.lift.size(); ++b) {
    const LiftBand& g = r.lift[b];
    const LiftBand& w = c.lift[b];
    EXPECT_EQ(g.rows, w.rows) << "band " << b;
    EXPECT_DOUBLE_EQ(g.mass, w.mass) << "band " << b;
    EXPECT_DOUBLE_EQ(g.actual, w.actual) << "band " << b;
    EXPECT_DOUBLE_EQ(g.predicted, w.predicted) << "band " << b;
    EXPECT_EQ(g.rate_min, w.rate_min) << "band " << b;
    EXPECT_EQ(g.rate_max, w.rate_max) << "band " << b;
    EXPECT_EQ(g.variance, w.variance) << "band " << b;
  }
  expect_near_all(r.lorenz, c.lorenz);
}

const Vec k1234{1, 2, 3, 4};

INSTANTIATE_TEST_SUITE_P(
    Table, RankingCases,
    ::testing::Values(
        Case{"four_bands", k1234, k1234, {1, 1, 1, 1}, 4, 5, 4, 0.25, 0.25,
             {{1, 1, 1, 1, 1, 1, 0}, {1, 1, 2, 2, 2, 2, 0}, {1, 1, 3, 3, 3, 3, 0}, {1, 1, 4, 4, 4, 4, 0}},
             {0.0, 0.4, 0.7, 0.9, 1.0}},
        Case{"two_bands", k1234, k1234, {1, 1, 1, 1}, 2, 5, 4, 0.25, 0.25,
             {{2, 2, 3, 3, 1, 2, 0}, {2, 2, 7, 7, 3, 4, 0}}, {0.0, 0.4, 0.7, 0.9, 1.0}},
        Case{"reversed", {4, 3, 2, 1}, k1234, {1, 1, 1, 1}, 1, 0, 4, -0.25, 0.25, {{4, 4, 10, 10, 1, 4, 0}}, {}},
        Case{"all_tied", {5, 5, 5}, {1, 2, 3}, {1, 1, 1}, 10, 5, 3, 0.0, 1.0 / 3 - 1.0 / 9, {{3, 3, 6, 15, 5, 5, 0}},
             {0.0, 0.25, 0.5, 0.75, 1.0}},
        Case{"all_tied_no_bands", {5, 5, 5}, {1, 2, 3}, {1, 1, 1}, 0, 2, 3, 0.0, 1.0 / 3 - 1.0 / 9,
             {{3, 3, 6, 15, 5, 5, 0}}, {0.0, 1.0}},
        Case{"no_mass", k1234, k1234, {0, -0.0, 0, 0}, 4, 5, 0, 0, 0, {}, {}},
        Case{"no_positive_actual", k1234, {0, -1, 0, -2}, {1, 1, 1, 1}, 1, 5, 4, 0, 0, {{4, 4, -3, 10, 1, 4, 0}}, {}},
        Case{"one_point", k1234, k1234, {1, 1, 1, 1}, 1, 1, 4, 0.25, 0.25, {{4, 4, 10, 10, 1, 4, 0}}, {0.0}},
        Case{"bad_rows_dropped", {1, kNaN, 2, 3, 4, 5}, {1, 1, kInf, 1, 1, 1}, {1, 1, 1, -1, kNaN, 5e-324}, 1, 0, 2,
             0.0, 0.0, {{2, 1 + 5e-324, 1 + 5e-324, 1 + 5 * 5e-324, 1, 5, 0}}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Tied runs: -0.0 and +0.0 differ in bits and form two runs; ordering is the
// total order of the key, then the row index, so within a run rows are added
// in ascending row order.
TEST(RankingOrder, GroupsByKeyBitsInTotalOrder) {
  const Vec key{0.0, -0.0, 2.0, -1.0, 2.0, 0.0};
  const Vec y{1, 2, 3, 4, 5, 6};
  const Vec mass{1, 1, 0.5, 1, 0.25, 1};
  const Vec var{10, 20, 30, 40, 50, 60};
  const std::vector<std::uint64_t> kept{0, 1, 2, 3, 4, 5};
  auto groups = ranking_order(kept, key, RankingRows{key, y, mass, std::span<const double>(var)});
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 4u);
  const std::vector<std::pair<double, std::uint64_t>> want{{-1.0, 1}, {-0.0, 1}, {0.0, 2}, {2.0, 2}};
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*groups)[k].key), std::bit_cast<std::uint64_t>(want[k].first));
    EXPECT_EQ((*groups)[k].rows, want[k].second);
  }
  const RankGroup& zero = (*groups)[2];
  EXPECT_EQ(zero.mass, 2.0);
  EXPECT_EQ(zero.actual, 7.0);
  EXPECT_EQ(zero.variance, 70.0);
  const RankGroup& two = (*groups)[3];
  EXPECT_EQ(two.actual, 0.5 * 3 + 0.25 * 5);
  EXPECT_EQ(two.predicted, 0.5 * 2 + 0.25 * 2);

  // Through the report: two runs give a curve of two points.
  const RankingReport r = run({-0.0, 0.0}, {1, 2}, {1, 1}, 10, 3);
  ASSERT_EQ(r.lift.size(), 2u);
  EXPECT_TRUE(std::signbit(r.lift[0].rate_min));
  EXPECT_FALSE(std::signbit(r.lift[1].rate_min));
}

// An unstable sort of bare keys would scramble the order of the rows in a
// run, and so the rounding of its sums: the order must follow the row index.
TEST(RankingOrder, RunSumsFollowRowOrderWhateverTheInputOrder) {
  const std::size_t n = 5000;
  Vec key(n), y(n), mass(n);
  for (std::size_t i = 0; i < n; ++i) {
    key[i] = static_cast<double>((i * 7919) % 3);
    y[i] = std::ldexp(1.0, static_cast<int>((i * 31) % 60) - 30);
    mass[i] = 1.0 + static_cast<double>(i % 13) / 7.0;
  }
  std::vector<std::uint64_t> kept(n);
  for (std::size_t i = 0; i < n; ++i) kept[i] = i;
  auto groups = ranking_order(kept, key, RankingRows{key, y, mass, std::nullopt});
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 3u);
  for (std::size_t g = 0; g < 3; ++g) {
    double actual = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      if (key[i] == static_cast<double>(g)) actual += mass[i] * y[i];
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*groups)[g].actual), std::bit_cast<std::uint64_t>(actual));
  }
}

// The walk from the origin: interpolation between neighbours, a point at the
// sample's own abscissa, the abscissa past the last point, and a current
// point that does not lie right of the previous one.
TEST(SampleLorenz, WalksTheCurveOnce) {
  struct SampleCase {
    Vec x, y;
    std::uint64_t points;
    Vec want;
  };
  const std::vector<SampleCase> cases{
      {{0.25, 0.5, 0.75, 1.0}, {0.4, 0.7, 0.9, 1.0}, 5, {0.0, 0.4, 0.7, 0.9, 1.0}},
      {{0.5, 1.0}, {0.8, 1.0}, 3, {0.0, 0.8, 1.0}},
      {{0.5, 1.0}, {0.8, 1.0}, 5, {0.0, 0.4, 0.8, 0.9, 1.0}},
      {{0.5, 1.0}, {0.8, 1.0}, 0, {}},
      {{0.5, 1.0}, {0.8, 1.0}, 1, {0.0}},
      {{0.5, 1.0}, {0.8, 1.0}, 2, {0.0, 1.0}},
      // The last abscissa short of 1 by rounding: later samples take the last y.
      {{0.5, 0.875}, {0.8, 0.96875}, 3, {0.0, 0.8, 0.96875}},
      // A first point at x = 0 (a mass share that underflowed): its own y.
      {{0.0, 1.0}, {0.3, 1.0}, 3, {0.3, 0.65, 1.0}},
      // Two points at one abscissa: the walk passes both.
      {{0.5, 0.5, 1.0}, {0.2, 0.6, 1.0}, 5, {0.0, 0.1, 0.2, 0.8, 1.0}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const SampleCase& c = cases[k];
    auto s = sample_lorenz(LorenzCurve{0.0, c.x, c.y}, c.points);
    ASSERT_TRUE(s.has_value());
    SCOPED_TRACE(k);
    expect_near_all(*s, c.want);
  }
}

TEST(LorenzCurve, NoCurveWithoutRunsMassOrPositiveActual) {
  EXPECT_FALSE(lorenz_curve({}).value().has_value());
  const std::vector<RankGroup> zero_actual{{1.0, 1, 1.0, -1.0, 0.0, 1.0, 0.0}};
  EXPECT_FALSE(lorenz_curve(zero_actual).value().has_value());
  const std::vector<RankGroup> one{{1.0, 2, 2.0, 3.0, 3.0, 2.0, 0.0}};
  auto c = lorenz_curve(one).value();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->gini, 0.0);
  EXPECT_EQ(c->x, Vec{1.0});
  EXPECT_EQ(c->y, Vec{1.0});
  // A Gini that is not finite is reported as 0.
  const std::vector<RankGroup> overflow{{1.0, 2, kInf, 1.0, 1.0, 1.0, 0.0}};
  auto o = lorenz_curve(overflow).value();
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->gini, 0.0);
}

// Band indices: a run at the midpoint of its mass; the conversion saturates
// at 2^64 and gives 0 for NaN, and the cap keeps it below `bands`.
TEST(LiftBands, IndexSaturatesAndCaps) {
  // The second run's midpoint rounds to the whole mass: its index is 2^64
  // (saturated) before the cap, so with every band available it opens its own.
  const Vec rate{1, 2};
  const Vec y{1, 1};
  const Vec mass{1, 1e-17};
  const RankingReport wide = run(rate, y, mass, std::numeric_limits<std::uint64_t>::max(), 0);
  ASSERT_EQ(wide.lift.size(), 2u);
  EXPECT_EQ(wide.lift[1].rate_min, 2.0);
  const RankingReport two = run(rate, y, mass, 2, 0);
  ASSERT_EQ(two.lift.size(), 1u);
  EXPECT_EQ(two.lift[0].rows, 2u);
  EXPECT_EQ(two.lift[0].rate_max, 2.0);
  // A total mass that overflows makes every position 0 or NaN: one band.
  const RankingReport inf = run({1, 2, 3}, {1, 1, 1}, {1e308, 1e308, 1e308}, 10, 0);
  ASSERT_EQ(inf.lift.size(), 1u);
  EXPECT_EQ(inf.lift[0].rows, 3u);
  // Large tied runs span several nominal bands and leave them empty.
  const RankingReport tied = run({1, 1, 1, 2}, {1, 1, 1, 1}, {1, 1, 1, 1}, 4, 0);
  ASSERT_EQ(tied.lift.size(), 2u);
  EXPECT_EQ(tied.lift[0].rows, 3u);
}

TEST(Ranking, VarianceIsSummedPerBandAndIgnoredByTheFilter) {
  const Vec rate{1, 2, 3, kNaN};
  const Vec y{1, 2, 3, 4};
  const Vec mass{1, 1, 1, 1};
  const RankingReport r = run(rate, y, mass, 1, 0, Vec{0.5, 0.25, kNaN, 7});
  ASSERT_EQ(r.lift.size(), 1u);
  EXPECT_TRUE(std::isnan(r.lift[0].variance));
  const RankingReport s = run(rate, y, mass, 1, 0, Vec{0.5, 0.25, 1, kNaN});
  EXPECT_EQ(s.rows, 3u);
  EXPECT_EQ(s.lift[0].variance, 1.75);
  // Without variances the band variance is 0.
  EXPECT_EQ(run(rate, y, mass, 1, 0).lift[0].variance, 0.0);
}

TEST(Ranking, LengthMismatchNamesAllFourLengths) {
  const Vec five(5, 1.0), four(4, 1.0), three(3, 1.0);
  struct LenCase {
    const Vec* rate;
    const Vec* y;
    const Vec* mass;
    const Vec* variance;
    const char* text;
  };
  const std::vector<LenCase> cases{
      {&five, &four, &five, nullptr, "shape mismatch: ranking: 5 rates, 4 actual rates, 5 masses, 5 variances"},
      {&five, &five, &three, nullptr, "shape mismatch: ranking: 5 rates, 5 actual rates, 3 masses, 5 variances"},
      {&five, &five, &five, &four, "shape mismatch: ranking: 5 rates, 5 actual rates, 5 masses, 4 variances"},
  };
  for (const LenCase& c : cases) {
    std::optional<std::span<const double>> v;
    if (c.variance) v = std::span<const double>(*c.variance);
    auto r = ranking(*c.rate, *c.y, *c.mass, v, 10, 101);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::ShapeMismatch);
    EXPECT_EQ(to_string(r.error()), c.text);
  }
}

// A sample count above the ceiling is the caller's mistake, refused after
// the length check whether or not there is a curve to sample.
TEST(Ranking, SampleCountsAboveTheCeilingAreRefused) {
  struct PointsCase {
    Vec y;
    std::size_t mass_len;
    std::uint64_t points;
    const char* text;  // nullptr: accepted
  };
  const Vec zeros{0, 0, 0, 0};
  const std::vector<PointsCase> cases{
      {k1234, 4, kMaxLorenzPoints, nullptr},
      {k1234, 4, kMaxLorenzPoints + 1, "invalid input: points 1048577 exceeds the largest Lorenz sample count 1048576"},
      {zeros, 4, std::uint64_t{1} << 62,
       "invalid input: points 4611686018427387904 exceeds the largest Lorenz sample count 1048576"},
      {k1234, 3, std::uint64_t{1} << 62, "shape mismatch: ranking: 4 rates, 4 actual rates, 3 masses, 4 variances"},
  };
  for (const PointsCase& c : cases) {
    auto r = ranking(k1234, c.y, Vec(c.mass_len, 1.0), std::nullopt, 10, c.points);
    if (c.text == nullptr) {
      ASSERT_TRUE(r.has_value()) << to_string(r.error());
      EXPECT_EQ(r->lorenz.size(), c.points);
      EXPECT_NEAR(r->lorenz.back(), 1.0, 1e-12);
    } else {
      ASSERT_FALSE(r.has_value()) << c.points;
      EXPECT_EQ(to_string(r.error()), c.text);
    }
  }
}

// On the scores of a real fit: the perfect ordering never ranks worse, the
// fit ranks better than chance, and the bands partition the kept rows.
TEST(Ranking, FittedPoissonScores) {
  const test::ScoredRows& s = test::scored_rows();
  const RankingReport r = run(s.rate, s.y, s.exposure, 10, 101);
  EXPECT_EQ(r.rows, s.n_rows);
  EXPECT_GT(r.gini, 0.05);
  EXPECT_GE(r.gini_perfect + 1e-12, r.gini);
  ASSERT_EQ(r.lorenz.size(), 101u);
  EXPECT_EQ(r.lorenz.front(), 0.0);
  EXPECT_NEAR(r.lorenz.back(), 1.0, 1e-12);
  for (std::size_t j = 1; j < r.lorenz.size(); ++j) EXPECT_GE(r.lorenz[j], r.lorenz[j - 1]);
  EXPECT_LE(r.lift.size(), 10u);
  std::uint64_t rows = 0;
  for (std::size_t b = 0; b < r.lift.size(); ++b) {
    rows += r.lift[b].rows;
    EXPECT_LE(r.lift[b].rate_min, r.lift[b].rate_max);
    if (b > 0) {
      EXPECT_LT(r.lift[b - 1].rate_max, r.lift[b].rate_min);
    }
  }
  EXPECT_EQ(rows, s.n_rows);
}

}  // namespace
}  // namespace vostrel::report
