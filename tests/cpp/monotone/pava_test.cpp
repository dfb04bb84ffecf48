// Shifted pool-adjacent-violators: fixed cases, errors and a brute-force check.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "monotone/monotone.hpp"
#include "monotone_fixtures.hpp"

namespace vostrel::test {
namespace VOSTREL_TEST_SCOPE {

using Floors = std::vector<std::optional<double>>;
// An absent floor frees its pair: no constraint binds the two positions and no pool may reach
// across them, so it splits the sequence into segments that are fitted separately.
constexpr auto kNone = std::nullopt;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// floors has one entry per neighbouring pair: floors[i] is the least step from position i to i +
// 1, measured downwards when increasing is false. For values {1, 1} and floor 0.5 the running
// shifts are 0 and 0.5, the shifted values 1 and 0.5 pool at 0.75, and adding the shifts back
// gives {0.75, 1.25}.
struct PavaCase {
  const char* name;
  std::vector<double> values;
  std::vector<double> weights;
  Floors floors;
  bool increasing;
  std::vector<double> want;
};

TEST(ShiftedPava, FixedCases) {
  const std::vector<PavaCase> cases = {
      {"rising pair pools", {1, 0}, {1, 1}, {0.0}, true, {0.5, 0.5}},
      {"weighted pool", {1, 0}, {1, 3}, {0.0}, true, {0.25, 0.25}},
      {"falling pair pools", {0, 1}, {1, 1}, {0.0}, false, {0.5, 0.5}},
      {"floor shifts the pool", {1, 1}, {1, 1}, {0.5}, true, {0.75, 1.25}},
      {"absent floor cuts", {3, 2, 1}, {1, 1, 1}, {kNone, 0.0}, true, {3, 1.5, 1.5}},
      {"single value", {-2.5}, {4}, {}, true, {-2.5}},
      {"every floor absent", {3, 1, 2, -7}, {1, 2, 3, 4}, {kNone, kNone, kNone}, true, {3, 1, 2, -7}},
      {"empty", {}, {}, {}, false, {}},
      {"equal means stay apart", {1, 1, 1}, {1, 2, 3}, {0.0, 0.0}, true, {1, 1, 1}},
      {"already rising by the floors", {0, 0.5, 1.5}, {1, 1, 1}, {0.5, 1.0}, true, {0, 0.5, 1.5}},
      {"falling with a floor", {0, 0}, {1, 1}, {1.0}, false, {0.5, -0.5}},
      // A later violator pools back across a merged block: (4, 0) -> 2, then 2 > 1 pools again.
      {"cascade", {4, 0, 1}, {1, 1, 2}, {0.0, 0.0}, true, {1.5, 1.5, 1.5}},
      // Segments fit independently: the cut sits after position 1, not before it.
      {"cut after position one", {2, 1, 5, 4}, {1, 1, 1, 1}, {0.0, kNone, 0.0}, true, {1.5, 1.5, 4.5, 4.5}},
      {"negative floor allows a fall", {1, 0.5}, {1, 1}, {-1.0}, true, {1, 0.5}},
  };
  for (const PavaCase& c : cases) {
    // A falling fit is a rising fit of the negated values. {0, 0} with floor 1 shifts to 0 and -1,
    // pools at -0.5, becomes {-0.5, 0.5} with the shifts back, and negated {0.5, -0.5}.
    auto got = shifted_pava(c.values, c.weights, c.floors, c.increasing);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << to_string(got.error());
    ASSERT_EQ(got->size(), c.want.size()) << c.name;
    // Exact equality works because the wanted numbers are short binary fractions; a new case with,
    // say, a third as its mean would need a tolerance.
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ((*got)[i], c.want[i]) << c.name << " at " << i;
  }
}

TEST(ShiftedPava, ShapeAndWeightErrors) {
  // kind and message are both compared, so the wording and the counts in the text are part of what
  // these cases fix. Two counts can agree and the shape still be wrong: two values take one floor,
  // not two.
  struct ErrCase {
    std::vector<double> values;
    std::vector<double> weights;
    Floors floors;
    ErrorKind kind;
    std::string message;
  };
  const std::string bad_weight = "shifted_pava weights must be finite and positive";
  // The smallest positive double marks the accepting side of the weight bound: zero and negative
  // zero are refused, this is not.
  const double subnormal = std::numeric_limits<double>::denorm_min();
  const std::vector<ErrCase> cases = {
      {{}, {}, {0.0}, ErrorKind::ShapeMismatch, "shifted_pava: 0 values, 0 weights, 1 floors"},
      {{1, 2, 3}, {1, 1}, {0.0, 0.0}, ErrorKind::ShapeMismatch, "shifted_pava: 3 values, 2 weights, 2 floors"},
      {{1, 2}, {1, 1}, {0.0, 0.0}, ErrorKind::ShapeMismatch, "shifted_pava: 2 values, 2 weights, 2 floors"},
      // Shape is checked before the weights.
      {{1, 2}, {0.0}, {}, ErrorKind::ShapeMismatch, "shifted_pava: 2 values, 1 weights, 0 floors"},
      {{1, 2, 3}, {1, 0.0, 1}, {0.0, 0.0}, ErrorKind::InvalidInput, bad_weight},
      {{1, 2, 3}, {1, 1, -0.0}, {0.0, 0.0}, ErrorKind::InvalidInput, bad_weight},
      {{1, 2, 3}, {-1, 1, 1}, {0.0, 0.0}, ErrorKind::InvalidInput, bad_weight},
      {{1, 2, 3}, {1, kNaN, 1}, {0.0, 0.0}, ErrorKind::InvalidInput, bad_weight},
      {{1, 2, 3}, {1, 1, kInf}, {0.0, 0.0}, ErrorKind::InvalidInput, bad_weight},
      // Already monotone and cut everywhere: no pooling would touch the bad weight.
      {{1, 2, 3}, {1, 1, 0.0}, {kNone, kNone}, ErrorKind::InvalidInput, bad_weight},
      {{5}, {-kInf}, {}, ErrorKind::InvalidInput, bad_weight},
  };
  for (const ErrCase& c : cases) {
    auto got = shifted_pava(c.values, c.weights, c.floors, true);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().kind, c.kind) << c.message;
    EXPECT_EQ(got.error().message, c.message);
  }
  // 2 before 1 breaks the zero floor, so both positions share one pool and must carry the
  // identical mean. Only their equality is checked, since the value itself depends on rounding
  // with so small a weight.
  auto ok = shifted_pava(std::vector<double>{2, 1}, std::vector<double>{subnormal, 1}, Floors{0.0}, true);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0], (*ok)[1]);
}

// Comparisons with NaN are false, so whether a NaN block merges depends on which way round the
// violation test is written. The fit has to treat it as a violation: the NaN then reaches
// positions 0 to 2, while 0 and 9 behind the absent floor stay as they are.
TEST(ShiftedPava, NaNValueSpreadsOverItsPoolOnly) {
  const std::vector<double> values = {1, kNaN, 5, 0, 9};
  const std::vector<double> weights = {1, 1, 1, 1, 1};
  // The NaN block merges with its neighbour below; the cut keeps the last two apart.
  auto got = shifted_pava(values, weights, Floors{0.0, 0.0, kNone, 0.0}, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::isnan((*got)[0]));
  EXPECT_TRUE(std::isnan((*got)[1]));
  EXPECT_TRUE(std::isnan((*got)[2]));
  EXPECT_EQ((*got)[3], 0.0);
  EXPECT_EQ((*got)[4], 9.0);
}

// The weighted loss of the best fit among every partition of a segment into
// consecutive pools, each pool at its shifted weighted mean; the exact optimum
// when it satisfies the constraints.
double reference_loss(const std::vector<double>& v, const std::vector<double>& w, const Floors& floors, double s) {
  const std::size_t n = v.size();
  double best = kInf;
  // Each of the n - 1 boundaries is either joined or cut, which makes 64 masks for n = 7. The test
  // for n > 0 keeps n - 1 from wrapping into an invalid shift count; an empty sequence gets one
  // mask and loss 0.
  for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << (n > 0 ? n - 1 : 0)); ++mask) {
    // Bit j set: positions j and j + 1 share a pool (only allowed where the floor is present).
    bool allowed = true;
    for (std::size_t j = 0; j + 1 < n; ++j) {
      if ((mask >> j & 1) && !floors[j]) allowed = false;
    }
    if (!allowed) continue;
    std::vector<double> shift(n, 0.0);
    std::vector<double> fit(n, 0.0);
    // The running sum of floors restarts at 0 behind an absent floor: floors {0.5, none, 1.0} give
    // shifts 0, 0.5, 0, 1.0. The restart is harmless because no allowed pool spans that boundary.
    for (std::size_t k = 1; k < n; ++k) shift[k] = floors[k - 1] ? shift[k - 1] + *floors[k - 1] : 0.0;
    std::size_t start = 0;
    for (std::size_t k = 0; k < n; ++k) {
      // A pool ends at the last position or where bit k is clear, so for n = 3 the mask with only
      // bit 0 set gives the pools {0, 1} and {2}.
      if (k + 1 == n || !(mask >> k & 1)) {
        double num = 0, den = 0;
        for (std::size_t i = start; i <= k; ++i) {
          num += w[i] * (s * v[i] - shift[i]);
          den += w[i];
        }
        // s is 1 or -1 and so its own inverse: multiplying again brings the fit back to the
        // original direction.
        for (std::size_t i = start; i <= k; ++i) fit[i] = (num / den + shift[i]) * s;
        start = k + 1;
      }
    }
    bool feasible = true;
    for (std::size_t j = 0; j + 1 < n; ++j) {
      // Neighbours inside a pool differ by exactly their floor apart from rounding. Without the
      // slack, rounding could discard the best partition and leave a weaker bound.
      if (floors[j] && s * fit[j + 1] - s * fit[j] < *floors[j] - 1e-9) feasible = false;
    }
    if (!feasible) continue;
    double loss = 0;
    for (std::size_t i = 0; i < n; ++i) loss += w[i] * (fit[i] - v[i]) * (fit[i] - v[i]);
    best = std::min(best, loss);
  }
  return best;
}

// Length, direction and kind of floor follow trial modulo 7, 2 and 3. These are coprime, so any 42
// trials in a row cover every combination, and the fixed seed repeats the same draws on a given
// library.
TEST(ShiftedPava, RandomSequencesMeetTheirFloorsAtLeastCost) {
  std::mt19937_64 gen(41);
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  std::uniform_real_distribution<double> weight(0.1, 4.0);
  std::uniform_real_distribution<double> floor_value(-0.5, 1.0);
  std::bernoulli_distribution present(0.8);
  for (int trial = 0; trial < 2000; ++trial) {
    const std::size_t n = 1 + trial % 7;
    const bool increasing = trial % 2 == 0;
    const double s = increasing ? 1.0 : -1.0;
    std::vector<double> v(n), w(n);
    // n is at least 1, so n - 1 cannot wrap; a single value has no floors.
    Floors floors(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
      v[i] = value(gen);
      w[i] = weight(gen);
    }
    for (auto& f : floors) {
      if (present(gen)) f = trial % 3 == 0 ? 0.0 : floor_value(gen);
    }
    auto got = shifted_pava(v, w, floors, increasing);
    ASSERT_TRUE(got.has_value());
    double loss = 0;
    for (std::size_t i = 0; i < n; ++i) loss += w[i] * ((*got)[i] - v[i]) * ((*got)[i] - v[i]);
    for (std::size_t j = 0; j + 1 < n; ++j) {
      if (floors[j]) {
        // Multiplying by s lets one inequality serve both directions.
        EXPECT_GE(s * (*got)[j + 1] - s * (*got)[j], *floors[j] - 1e-12) << trial << " pair " << j;
      }
    }
    // Meeting the floors alone would not show a good fit. The weighted squared loss is strictly
    // convex and has a single minimiser under the floors, so feasibility and least cost together
    // pin the fit down.
    EXPECT_LE(loss, reference_loss(v, w, floors, s) + 1e-9) << trial;
  }
}

}  // namespace
}  // namespace vostrel::test
