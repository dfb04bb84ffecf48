// Leaf refinement on small hand-built trees: the step rule, the line search,
// the routes, the closed-form conditions and fold, and width independence.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "engine/boost/sample_refine/leaf_refine.hpp"
#include "engine/profile/profile.hpp"
#include "support/fit_fixtures.hpp"
#include "loss/poisson.hpp"
#include "parallel/parallel.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::objective;

// One axis; bins alternate 1 (left, leaf 1) and 2 (right, leaf 0) by row.
BinnedMatrix one_axis(std::size_t n, std::size_t period = 2) {
  BinnedMatrix m;
  m.n_rows = static_cast<std::uint32_t>(n);
  m.columns.emplace_back(n);
  // Codes run from 1 to period, and bin 0 does not occur. A period of 3 gives bins 1, 2 and 3, of
  // which the split in depth1 sends 1 left and the other two right. The period must be between 1
  // and 255 for the code to fit its byte.
  for (std::size_t r = 0; r < n; ++r) m.columns[0][r] = static_cast<std::uint8_t>(1 + (r % period));
  return m;
}

// Takes left first but stores right first, because going left sets the index bit: left is slot 1,
// right slot 0. The marks in slots 2 to 7 let a test see a write outside the two live leaves.
ObliviousTree depth1(float left, float right) {
  ObliviousTree t;
  t.depth = 1;
  t.splits = {Split{0, 1, false}};
  t.leaves = {right, left, 7.5f, -3.25f, 1e30f, 0.0f, -0.0f, 2.0f};  // spare slots carry marks
  return t;
}

std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<std::uint32_t>(i);
  return r;
}

BoostConfig refine_config(std::uint8_t steps, std::uint8_t backtracks = 4) {
  BoostConfig c;
  c.leaf_refine_steps = steps;
  c.leaf_refine_backtracks = backtracks;
  return c;
}

// With mds unset there is no cap on the step, and that alone also rules out the closed-form route.
// lambda is added to the hessian in the denominator of the step.
GrowParams params(double lr, std::optional<double> mds = std::nullopt, double lambda = 0.0) {
  GrowParams p;
  p.learning_rate = lr;
  p.lambda = lambda;
  p.max_delta_step = mds;
  return p;
}

struct SeRows {
  BinnedMatrix m;
  std::vector<float> y, w, raw;
};
SeRows se_rows(std::size_t n) {
  SeRows s{one_axis(n), {}, std::vector<float>(n, 1.0f), std::vector<float>(n, 0.0f)};
  // Even rows have bin 1 and target -1, odd rows bin 2 and targets from 3 to 3.04. Over 20 rows
  // the leaf means are -1 for slot 1 and 3.02 for slot 0.
  for (std::size_t r = 0; r < n; ++r) s.y.push_back(r % 2 ? 3.0f + 0.01f * static_cast<float>(r % 5) : -1.0f);
  return s;
}

// short_raw has 3 scores for 10 rows, which would be a length error further on. Success proves
// that zero steps and an empty row list return before that check.
TEST(RefineLeaves, ReturnsAtOnceWithoutStepsOrRows) {
  SeRows s = se_rows(10);
  ObliviousTree t = depth1(0.0f, 0.0f);
  const ObliviousTree before = t;
  std::vector<float> short_raw(3, 0.0f);
  ASSERT_TRUE(refine_leaves(refine_config(0), objective(SingleOutputLoss::SquaredError), s.y, s.w, short_raw, s.m,
                            all_rows(10), std::nullopt, t, params(1.0), std::nullopt, std::nullopt));
  ASSERT_TRUE(refine_leaves(refine_config(3), objective(SingleOutputLoss::SquaredError), s.y, s.w, short_raw, s.m,
                            {}, std::nullopt, t, params(1.0), std::nullopt, std::nullopt));
  EXPECT_EQ(t, before);
}

TEST(RefineLeaves, RawLengthIsCheckedFirst) {
  SeRows s = se_rows(10);
  ObliviousTree t = depth1(0.0f, 0.0f);
  std::vector<float> raw(9, 0.0f);
  auto r = refine_leaves(refine_config(2), objective(SingleOutputLoss::SquaredError), s.y, s.w, raw, s.m,
                         all_rows(10), std::nullopt, t, params(1.0), std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), to_string(CoreError::shape_mismatch("leaf refinement base_raw len 9 != n_rows 10")));
}

// Every route lowers the deviance and keeps the spare slots bit for bit.
struct RouteCase {
  SingleOutputLoss loss;
  std::optional<double> mds;
  // Chooses the source of gradients on the capped route: true takes them from the folded
  // coefficients, false from the rows.
  bool tier2;
};
class Routes : public ::testing::TestWithParam<RouteCase> {};
TEST_P(Routes, LowersDevianceAndKeepsSpareSlots) {
  const auto& c = GetParam();
  const std::size_t n = 400;
  BinnedMatrix m = one_axis(n, 3);
  std::vector<float> y(n), w(n, 1.0f), raw(n);
  for (std::size_t r = 0; r < n; ++r) {
    // 7919 leaves remainder 2 when divided by 3, so pos holds exactly for rows divisible by 3,
    // which are the bin 1 rows. The left leaf thus has the high targets but starts at -0.2, and
    // refinement has room to improve it.
    const bool pos = (r * 7919) % 3 == 0;
    y[r] = c.loss == SingleOutputLoss::Logistic ? (pos ? 1.0f : 0.0f) : (pos ? 3.0f : 0.5f + (r % 2));
    raw[r] = 0.05f * static_cast<float>(r % 4);
  }
  ObliviousTree t = depth1(-0.2f, 0.1f);
  const ObliviousTree before = t;
  const Objective& obj = objective(c.loss);
  BoostConfig cfg = refine_config(4);
  cfg.refine_closed_form_tier2 = c.tier2;
  auto dev = [&](const ObliviousTree& tr) {
    std::vector<float> rr(n);
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint8_t b = m.columns[0][r];
      rr[r] = static_cast<float>(static_cast<double>(raw[r]) + tr.leaves[b == 1 ? 1 : 0]);
    }
    return *obj.deviance(y, rr, w);
  };
  ASSERT_TRUE(refine_leaves(cfg, obj, y, w, raw, m, all_rows(n), std::nullopt, t, params(1.0, c.mds, 1.0),
                            std::nullopt, std::nullopt));
  EXPECT_LT(dev(t), dev(before));
  // Compares bit patterns, because == on floats would take the 0.0 and -0.0 in slots 5 and 6 for
  // the same value.
  for (std::size_t i = 2; i < 8; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(t.leaves[i]),
                                                std::bit_cast<std::uint32_t>(before.leaves[i]));
}
// The cap decides the route. Poisson, gamma and Tweedie with 0.7 can use the closed form; without
// a cap they cannot, and logistic has no coefficients for it. The third field matters for the
// capped Poisson pair, which runs once with coefficient gradients and once with row gradients.
INSTANTIATE_TEST_SUITE_P(Table, Routes,
                         ::testing::Values(RouteCase{SingleOutputLoss::SquaredError, std::nullopt, true},
                                           RouteCase{SingleOutputLoss::Logistic, std::nullopt, true},
                                           RouteCase{SingleOutputLoss::Poisson, std::nullopt, true},
                                           RouteCase{SingleOutputLoss::Poisson, 0.7, true},
                                           RouteCase{SingleOutputLoss::Poisson, 0.7, false},
                                           RouteCase{SingleOutputLoss::Gamma, 0.7, true},
                                           RouteCase{SingleOutputLoss::Gamma, std::nullopt, true},
                                           RouteCase{SingleOutputLoss::Tweedie, 0.7, true},
                                           RouteCase{SingleOutputLoss::Tweedie, std::nullopt, true}));

// With rate 1, lambda 0 and no cap, one Newton step on a squared loss lands on the leaf mean, from
// 0 to 3.02 and -1. The later steps have nothing left to gain.
TEST(RefineLeaves, SquaredErrorFromGrownValuesReachesTheLeafMeans) {
  SeRows s = se_rows(20);
  ObliviousTree t = depth1(0.0f, 0.0f);
  ASSERT_TRUE(refine_leaves(refine_config(3), objective(SingleOutputLoss::SquaredError), s.y, s.w, s.raw, s.m,
                            all_rows(20), std::nullopt, t, params(1.0), std::nullopt, std::nullopt));
  double ml = 0.0;
  for (std::size_t r = 1; r < 20; r += 2) ml += s.y[r];
  EXPECT_NEAR(t.leaves[0], ml / 10.0, 1e-6);  // odd rows: bin 2, right
  EXPECT_NEAR(t.leaves[1], -1.0, 1e-6);
}

TEST(RefineLeaves, InsignificantStepsLeaveTheTreeUnchanged) {
  SeRows s = se_rows(20);
  // Already at the leaf means with lambda 0: every step is 0.
  double ml = 0.0;
  for (std::size_t r = 1; r < 20; r += 2) ml += s.y[r];
  ObliviousTree t = depth1(-1.0f, static_cast<float>(ml / 10.0));
  const ObliviousTree before = t;
  ASSERT_TRUE(refine_leaves(refine_config(3), objective(SingleOutputLoss::SquaredError), s.y, s.w, s.raw, s.m,
                            all_rows(20), std::nullopt, t, params(1.0), std::nullopt, std::nullopt));
  EXPECT_EQ(t, before);
}

TEST(RefineLeaves, L1AboveTheGradientGivesZeroSteps) {
  SeRows s = se_rows(20);
  ObliviousTree t = depth1(0.0f, 0.0f);
  const ObliviousTree before = t;
  GrowParams p = params(1.0);
  // The L1 term shrinks the gradient sum toward 0 and stops there. With 20 rows and residuals near
  // 3 that sum is far below 1e6, so both steps are 0.
  p.l1_leaf = 1e6;
  ASSERT_TRUE(refine_leaves(refine_config(3), objective(SingleOutputLoss::SquaredError), s.y, s.w, s.raw, s.m,
                            all_rows(20), std::nullopt, t, p, std::nullopt, std::nullopt));
  EXPECT_EQ(t, before);
}

TEST(RefineLeaves, MaxDeltaStepBoundsEveryStepTimesTheRate) {
  SeRows s = se_rows(20);
  ObliviousTree t = depth1(0.0f, 0.0f);
  // The uncapped steps would be about 3.02 and -1. Both are cut to 0.1 in size and then multiplied
  // by the rate 0.5, giving 0.05 and -0.05; capping after the rate would give 0.1 instead. One
  // step with one try keeps halving and later steps out of the result.
  ASSERT_TRUE(refine_leaves(refine_config(1, 1), objective(SingleOutputLoss::SquaredError), s.y, s.w, s.raw, s.m,
                            all_rows(20), std::nullopt, t, params(0.5, 0.1), std::nullopt, std::nullopt));
  EXPECT_EQ(t.leaves[0], static_cast<float>(0.1 * 0.5));
  EXPECT_EQ(t.leaves[1], static_cast<float>(-0.1 * 0.5));
}

// Neighbouring float32 values near 1000 lie about 6e-5 apart, so adding a step of 1e-6 returns the
// same leaf. A candidate must be strictly better, and equality counts as a failed try.
TEST(RefineLeaves, EqualFloat32DevianceIsRejectedAndEndsRefinement) {
  SeRows s = se_rows(20);
  // Steps of about 1e-6 at a leaf of 1000 vanish in float32: the candidate's
  // deviance equals the current one, every try is rejected.
  ObliviousTree t = depth1(1000.0f, 1000.0f);
  const ObliviousTree before = t;
  ASSERT_TRUE(refine_leaves(refine_config(5), objective(SingleOutputLoss::SquaredError), s.y, s.w, s.raw, s.m,
                            all_rows(20), std::nullopt, t, params(1e-9), std::nullopt, std::nullopt));
  EXPECT_EQ(t, before);
}

// A gamma objective whose deviance never improves: records each candidate
// leaf value from the raw scores it is asked about (base raw 0).
class Stubborn final : public test::ForwardingObjective {
 public:
  Stubborn() : ForwardingObjective(SingleOutputLoss::Gamma) {}
  mutable std::vector<float> seen;
  Result<float> deviance(FloatSpan, FloatSpan raw, FloatSpan) const override {
    // Row 1 has bin 2 and so leaf 0. With base scores of 0 its raw score is the candidate leaf
    // value itself.
    seen.push_back(raw[1]);
    // A constant is no improvement on itself, so the line search rejects whatever it tries.
    return 1.0f;
  }
};

class Backtracks : public ::testing::TestWithParam<int> {};
TEST_P(Backtracks, TriesHalvingScalesThenStops) {
  const int bt = GetParam();
  const std::size_t n = 10;
  BinnedMatrix m = one_axis(n);
  std::vector<float> y(n, 2.0f), w(n, 1.0f), raw(n, 0.0f);
  Stubborn obj;
  ObliviousTree t = depth1(0.0f, 0.0f);
  // Three steps are allowed, but the first one fails in its tries and ends the refinement, so the
  // count stays at 1 + bt. Targets of 2 against a mean of exp(0) = 1 make the full step positive.
  ASSERT_TRUE(refine_leaves(refine_config(3, static_cast<std::uint8_t>(bt)), obj, y, w, raw, m, all_rows(n),
                            std::nullopt, t, params(1.0), std::nullopt, std::nullopt));
  // The initial deviance, then one evaluation per try of the first step only.
  ASSERT_EQ(obj.seen.size(), static_cast<std::size_t>(1 + bt));
  const float full = obj.seen[1];
  EXPECT_GT(full, 0.0f);
  float scale = 1.0f;
  // With bt = 4 the scales are 1, 0.5, 0.25 and 0.125. Halving a float of this size is exact, so
  // equality can be asked for.
  for (int i = 0; i < bt; ++i, scale *= 0.5f) EXPECT_EQ(obj.seen[1 + i], full * scale);
  EXPECT_EQ(t, depth1(0.0f, 0.0f));
}
INSTANTIATE_TEST_SUITE_P(Table, Backtracks, ::testing::Values(1, 4));

// The arguments are gradient sum, hessian sum, lambda, L1, step cap and rate. The step is -G / (H
// + lambda), capped, then times the rate. First call: -2 / (3 + 1) = -0.5, times 0.5 is -0.25.
// Second call: cut to -0.1, times 0.5 is -0.05.
TEST(LeafNewtonStep, RuleAndItsFailure) {
  EXPECT_EQ(*leaf_newton_step(2.0, 3.0, 1.0, 0.0, std::nullopt, 0.5), static_cast<float>(-0.5 * 0.5));
  EXPECT_EQ(*leaf_newton_step(2.0, 3.0, 1.0, 0.0, 0.1, 0.5), static_cast<float>(-0.1 * 0.5));
  // H + lambda is -1 + 1 = 0 here; the rule answers with a step of 0.
  EXPECT_EQ(*leaf_newton_step(2.0, -1.0, 1.0, 0.0, std::nullopt, 1.0), 0.0f);
  EXPECT_EQ(*leaf_newton_step(-2.0, 3.0, 1.0, 5.0, std::nullopt, 1.0), 0.0f);
  // L1 takes 2 off the size of -6, leaving -4, and 4 / (3 + 1) = 1. In the call before, an L1 of 5
  // is more than the gradient's 2, so the step is 0.
  EXPECT_EQ(*leaf_newton_step(-6.0, 3.0, 1.0, 2.0, std::nullopt, 1.0), 1.0f);
  auto r = leaf_newton_step(std::nan(""), 3.0, 1.0, 0.0, std::nullopt, 1.0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "leaf refinement step is not finite/representable");
  r = leaf_newton_step(-1e300, 1.0, 0.0, 0.0, std::nullopt, 1.0);
  ASSERT_FALSE(r.has_value());
}

TEST(RefineSupport, MembershipAndCountsAndFills) {
  BinnedMatrix m = one_axis(6);
  ObliviousTree t = depth1(0.0f, 0.0f);
  const std::vector<std::uint32_t> rows{0, 3, 5};
  EXPECT_EQ(*gather_leaf_membership(std::nullopt, rows, 2, t, m), (std::vector<std::uint8_t>{1, 0, 0}));
  // The map says leaf 1 for row 5 while the tree would say 0. The result 1, 0, 1 shows that a
  // given map is read in place of walking the tree.
  const std::vector<std::uint8_t> map{1, 1, 1, 0, 0, 1};
  EXPECT_EQ(*gather_leaf_membership(std::span<const std::uint8_t>(map), rows, 2, t, m),
            (std::vector<std::uint8_t>{1, 0, 1}));
  const std::vector<std::uint8_t> bad{2, 0, 0, 0, 0, 0};
  auto e = gather_leaf_membership(std::span<const std::uint8_t>(bad), rows, 2, t, m);
  EXPECT_EQ(e.error().message, "leaf refinement precomputed membership escaped depth");
  e = gather_leaf_membership(std::span<const std::uint8_t>(map).first(4), rows, 2, t, m);
  EXPECT_EQ(e.error().message, "leaf refinement precomputed membership row escaped");
  auto c = leaf_row_counts(std::vector<std::uint8_t>{1, 0, 1, 3}, 2);
  EXPECT_EQ(c.error().message, "leaf membership 3 outside 0..2 in leaf_row_counts");
  std::vector<float> out(2);
  auto f = fill_leaf_raw(out, std::vector<float>{1.0f, 2.0f}, std::vector<std::uint8_t>{0}, t.leaves);
  EXPECT_EQ(f.error().message, "leaf refinement contiguous fill length mismatch");
  f = fill_leaf_raw(out, std::vector<float>{std::numeric_limits<float>::infinity(), 2.0f}, std::vector<std::uint8_t>{0, 0}, t.leaves);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message, "leaf refinement raw is not finite/representable");
  auto g = gather_refine_rows(std::vector<float>{1.0f}, std::vector<std::uint32_t>{1});
  EXPECT_EQ(g.error().message, "leaf refinement subset gather row escaped");
}

// Closed-form route.
TEST(ClosedForm, BoundDeclinesAboveThirty) {
  const std::vector<float> y{1.0f, 0.0f, 2.0f, 1.0f}, w(4, 1.0f), base{29.0f, 0.0f, 0.5f, -1.0f};
  const std::vector<std::uint8_t> mem{0, 1, 0, 1};
  const Objective& obj = objective(SingleOutputLoss::Poisson);
  ObliviousTree t = depth1(0.0f, 0.0f);
  // The route asks how far a score could move before it starts. Two steps capped at 0.7 could take
  // the base of 29 to 30.4, over 30, so it declines; one step reaches at most 29.7 and runs.
  // Declining is a false value, not an error, and leaves the tree as it was, so another route can
  // start from it.
  auto r = refine_leaf_coefficients(refine_config(2), obj, y, w, base, mem, std::nullopt, t, params(1.0, 0.7), 2);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_FALSE(*r);
  EXPECT_EQ(t, depth1(0.0f, 0.0f));
  r = refine_leaf_coefficients(refine_config(1), obj, y, w, base, mem, std::nullopt, t, params(1.0, 0.7), 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  // Without a step cap, or for a loss without coefficients, it declines.
  EXPECT_FALSE(*refine_leaf_coefficients(refine_config(1), obj, y, w, base, mem, std::nullopt, t, params(1.0), 2));
  EXPECT_FALSE(*refine_leaf_coefficients(refine_config(1), objective(SingleOutputLoss::Logistic), y, w, base, mem,
                                         std::nullopt, t, params(1.0, 0.7), 2));
}

class ZeroWeights : public ::testing::TestWithParam<std::pair<SingleOutputLoss, const char*>> {};
// A decline is a normal outcome that leaves the work to another route, so a zero total weight has
// to come back as an error, with the deviance text of the loss.
TEST_P(ZeroWeights, AreAnErrorNotADecline) {
  const std::vector<float> y{1.0f, 2.0f}, w(2, 0.0f), base(2, 0.0f);
  const std::vector<std::uint8_t> mem{0, 1};
  ObliviousTree t = depth1(0.0f, 0.0f);
  auto r = refine_leaf_coefficients(refine_config(1), objective(GetParam().first), y, w, base, mem, std::nullopt, t,
                                    params(1.0, 0.7), 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), to_string(CoreError::invalid_input(GetParam().second)));
}
INSTANTIATE_TEST_SUITE_P(Table, ZeroWeights,
                         ::testing::Values(std::pair{SingleOutputLoss::Poisson, "poisson deviance: all-zero weights"},
                                           std::pair{SingleOutputLoss::Gamma, "gamma deviance: all-zero weights"},
                                           std::pair{SingleOutputLoss::Tweedie, "tweedie deviance: all-zero weights"}));

TEST(ClosedForm, ZeroTargetLeafHasGradientEqualToHessianAndMovesDown) {
  const std::size_t n = 40;
  BinnedMatrix m = one_axis(n);
  std::vector<float> y(n), w(n, 1.0f), raw(n, 0.0f);
  // Even rows have target 1 against exp(0) = 1 and are already fitted. Odd rows have target 0 and
  // sit in leaf 0, so that leaf alone has a gradient.
  for (std::size_t r = 0; r < n; ++r) y[r] = r % 2 ? 0.0f : 1.0f;  // leaf 1 rows all zero
  const std::vector<std::uint8_t> mem = *gather_leaf_membership(std::nullopt, all_rows(n), 2, depth1(0, 0), m);
  const auto c = refine_leaves_closed_form(objective(SingleOutputLoss::Poisson).objective_tag(), y, w, raw, mem);
  ASSERT_TRUE(c.has_value());
  const auto& k = std::get<ClosedFormCoeffs>(*c);
  EXPECT_EQ(k.lin_coeff[0], 0.0);  // odd rows: leaf 0, all y = 0
  // With lin_coeff 0 the gradient, scale * h - 0.5 * lin_coeff, comes down to scale * h and must
  // equal the hessian h. The Newton step is then -1, cut to -0.7 by the cap below.
  const double h = 0.5 * k.exp_coeff[0];
  EXPECT_EQ(k.scale * h - 0.5 * k.lin_coeff[0], h);
  ObliviousTree t = depth1(0.0f, 0.0f);
  ASSERT_TRUE(refine_leaves(refine_config(1), objective(SingleOutputLoss::Poisson), y, w, raw, m, all_rows(n),
                            std::nullopt, t, params(1.0, 0.7), std::nullopt, std::nullopt));
  EXPECT_LT(t.leaves[0], 0.0f);
}

std::vector<std::string> phases_of_a_profiled_refine(bool tier2) {
  std::vector<std::string> labels;
  std::thread th([&] {
    // The variable belongs to the whole process. It is set before the refinement and removed after
    // join, so later tests run without it.
    setenv("VOSTREL_PROFILE", "1", 1);
    const std::size_t n = 40;
    BinnedMatrix m = one_axis(n);
    std::vector<float> y(n), w(n, 1.0f), raw(n, 0.0f);
    for (std::size_t r = 0; r < n; ++r) y[r] = static_cast<float>(r % 3);
    ObliviousTree t = depth1(0.0f, 0.0f);
    BoostConfig cfg = refine_config(2);
    cfg.refine_closed_form_tier2 = tier2;
    clear_phase_table();
    (void)refine_leaves(cfg, objective(SingleOutputLoss::Poisson), y, w, raw, m, all_rows(n), std::nullopt, t,
                        params(1.0, 0.7), std::nullopt, std::nullopt);
    for (const auto& e : phase_table()) labels.push_back(e.label);
  });
  th.join();
  unsetenv("VOSTREL_PROFILE");
  return labels;
}

TEST(ClosedForm, TierTwoOffReadsRowGradients) {
  auto has = [](const std::vector<std::string>& v, const char* s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  // The coefficient fold runs in both settings. With tier2 off the gradients still come from rows,
  // seen in the two extra phases; with it on those phases must be absent.
  const auto off = phases_of_a_profiled_refine(false);
  EXPECT_TRUE(has(off, "refine.members"));
  EXPECT_TRUE(has(off, "refine.coeff_fold"));
  EXPECT_TRUE(has(off, "refine.grad_hess"));
  EXPECT_TRUE(has(off, "refine.aggregate"));
  const auto on = phases_of_a_profiled_refine(true);
  EXPECT_TRUE(has(on, "refine.coeff_fold"));
  EXPECT_FALSE(has(on, "refine.grad_hess"));
  EXPECT_FALSE(has(on, "refine.aggregate"));
}

template <class F>
auto at_width(std::size_t n, F&& f) {
  auto pool = parallel::build_pool(n);
  EXPECT_TRUE(pool.has_value());
  return parallel::install(**pool, f);
}

struct FoldRows {
  std::vector<float> y, w, base;
  std::vector<std::uint8_t> mem;
};
FoldRows fold_rows(std::size_t n) {
  FoldRows f;
  std::mt19937_64 gen(n);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    f.y.push_back(std::floor(u(gen) * 4.0f));
    f.w.push_back(0.5f + u(gen));
    f.base.push_back(u(gen) * 2.0f - 1.0f);
    f.mem.push_back(static_cast<std::uint8_t>(i % 8));
  }
  return f;
}

class FoldRegimes : public ::testing::TestWithParam<std::size_t> {};
// Floating-point sums depend on the order of addition. Fixed chunks added in chunk order give the
// same bits whatever the number of threads, which is what the three widths compare.
TEST_P(FoldRegimes, ChunkOrderFoldIsWidthIndependent) {
  const FoldRows f = fold_rows(GetParam());
  const ObjectiveTag tag = objective(SingleOutputLoss::Poisson).objective_tag();
  auto fold = [&] { return refine_leaves_closed_form(tag, f.y, f.w, f.base, f.mem); };
  const auto w1 = at_width(1, fold);
  ASSERT_TRUE(w1.has_value());
  for (std::size_t width : {2u, 4u}) {
    const auto wn = at_width(width, fold);
    ASSERT_TRUE(wn.has_value());
    const auto& a = std::get<ClosedFormCoeffs>(*w1);
    const auto& b = std::get<ClosedFormCoeffs>(*wn);
    // memcmp is stricter than ==: it would also tell 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  }
  // The chunked regime is the chunk-order sum of 8192-row folds.
  if (GetParam() >= kClosedFormParallelRows) {
    ClosedFormCoeffs acc;
    for (std::size_t lo = 0; lo < GetParam(); lo += 8192) {
      const std::size_t len = std::min<std::size_t>(8192, GetParam() - lo);
      auto part = Poisson::closed_form_coeff(std::span(f.y).subspan(lo, len), std::span(f.w).subspan(lo, len),
                                             std::span(f.base).subspan(lo, len), std::span(f.mem).subspan(lo, len));
      add_coeffs(acc, *part);
    }
    const auto& a = std::get<ClosedFormCoeffs>(*w1);
    EXPECT_EQ(a.constant, acc.constant);
    EXPECT_EQ(a.exp_coeff, acc.exp_coeff);
    EXPECT_EQ(a.lin_coeff, acc.lin_coeff);
    EXPECT_EQ(a.weight_total, acc.weight_total);
  } else {
    auto one = Poisson::closed_form_coeff(f.y, f.w, f.base, f.mem);
    EXPECT_EQ(std::get<ClosedFormCoeffs>(*w1).constant, one->constant);
  }
}
// One row below the threshold and exactly at it: the first size is folded in one piece, the second
// in chunks.
INSTANTIATE_TEST_SUITE_P(Table, FoldRegimes, ::testing::Values(kClosedFormParallelRows - 1, kClosedFormParallelRows));

// Real rows: refined leaves are identical at every pool width, per route.
class WidthIndependence : public ::testing::TestWithParam<RouteCase> {};
TEST_P(WidthIndependence, SameLeavesAtWidthsOneTwoFour) {
  const auto& c = GetParam();
  static const test::Data d = test::make_data(30000, 3, 77);
  const Objective& obj = objective(c.loss);
  const std::size_t n = d.design.n_rows;
  std::vector<float> y = c.loss == SingleOutputLoss::SquaredError ? d.y : d.yp;
  if (c.loss == SingleOutputLoss::Logistic)
    for (auto& v : y) v = v > 0.0f ? 1.0f : 0.0f;
  // Gamma refuses a target of 0, so the targets are shifted up by 0.5.
  if (c.loss == SingleOutputLoss::Gamma)
    for (auto& v : y) v += 0.5f;
  std::vector<float> w(n, 1.0f), raw(n, 0.1f);
  ObliviousTree t0;
  t0.depth = 3;
  t0.splits = {Split{0, 100, false}, Split{1, 60, true}, Split{2, 200, false}};
  t0.leaves = {0.1f, -0.1f, 0.2f, 0.0f, -0.3f, 0.05f, 0.0f, 0.4f};
  auto run = [&] {
    ObliviousTree t = t0;
    BoostConfig cfg = refine_config(4);
    cfg.refine_closed_form_tier2 = c.tier2;
    auto r = refine_leaves(cfg, obj, y, w, raw, d.design, all_rows(n), std::nullopt, t, params(0.3, c.mds, 1.0),
                           std::nullopt, std::nullopt);
    EXPECT_TRUE(r.has_value());
    return t;
  };
  const ObliviousTree a = at_width(1, run);
  // If nothing had been refined, the widths would agree without having been tested.
  EXPECT_NE(a, t0);
  for (std::size_t width : {2u, 4u}) EXPECT_EQ(at_width(width, run), a);
}
INSTANTIATE_TEST_SUITE_P(Table, WidthIndependence,
                         ::testing::Values(RouteCase{SingleOutputLoss::SquaredError, std::nullopt, true},
                                           RouteCase{SingleOutputLoss::Logistic, std::nullopt, true},
                                           RouteCase{SingleOutputLoss::Poisson, 0.7, false},
                                           RouteCase{SingleOutputLoss::Gamma, std::nullopt, true}));

}  // namespace
}  // namespace vostrel
