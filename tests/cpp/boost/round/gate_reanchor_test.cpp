// The rate-collapse gate's arming and observation, and the reanchoring
// corrections on hand-built rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/boost/round/delta_step_gate.hpp"
#include "engine/boost/round/reanchor.hpp"
#include "support/fit_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::objective;
// The expected value of an untouched minimum. Since the gate tracks a running minimum, any finite
// ratio replaces it, and a fit that saw no usable row still compares above every threshold.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One row of the arming table. When armed is false the test returns before it reads capped, so the
// 0.0 in those rows is a filler and not an expected cap.
struct ArmCase {
  SingleOutputLoss loss;
  DeltaStepGateSetting setting;
  std::optional<float> explicit_mds;
  bool armed;
  double capped;
};
class GateArming : public ::testing::TestWithParam<ArmCase> {};
// The objective's own default step is a float, so it is widened to double before it is passed on.
// The report must exist exactly when the gate is armed, and a freshly armed gate must hold no
// trace of an observation: not engaged, no rounds checked and an infinite minimum.
TEST_P(GateArming, ArmsWithTheRightCap) {
  const auto& c = GetParam();
  const Objective& obj = objective(c.loss);
  std::optional<double> def;
  if (const auto d = obj.default_max_delta_step()) def = static_cast<double>(*d);
  const DeltaStepGateState s = arm_delta_step_gate(c.setting, c.explicit_mds, obj, def);
  EXPECT_EQ(s.armed, c.armed);
  EXPECT_EQ(delta_step_gate_report(s).has_value(), c.armed);
  if (!c.armed) return;
  EXPECT_EQ(s.capped_step, c.capped);
  EXPECT_FALSE(s.engaged);
  EXPECT_EQ(s.min_log_rate_ratio, kInf);
  EXPECT_EQ(s.rounds_checked, 0u);
}
// An explicit max delta step of 0.5f leaves the gate unarmed, even against an explicit gate
// setting. Where a gate asks for a cap of 2.0f, Tweedie ends at 0.7f while squared error keeps the
// full 2.0, and a NaN request on Poisson also ends at 0.7f. The caps are written as widened floats
// because the comparison is exact and the double 0.3 differs from 0.3f.
INSTANTIATE_TEST_SUITE_P(
    Table, GateArming,
    ::testing::Values(
        ArmCase{SingleOutputLoss::Tweedie, DeltaStepGateSetting::automatic(), std::nullopt, true,
                static_cast<double>(0.3f)},
        ArmCase{SingleOutputLoss::Tweedie, DeltaStepGateSetting::automatic(), 0.5f, false, 0.0},
        ArmCase{SingleOutputLoss::Tweedie, DeltaStepGateSetting::explicit_gate(0.01f, 0.2f), 0.5f, false, 0.0},
        ArmCase{SingleOutputLoss::Tweedie, DeltaStepGateSetting::off(), std::nullopt, false, 0.0},
        ArmCase{SingleOutputLoss::Poisson, DeltaStepGateSetting::automatic(), std::nullopt, false, 0.0},
        ArmCase{SingleOutputLoss::Tweedie, DeltaStepGateSetting::explicit_gate(0.01f, 2.0f), std::nullopt, true,
                static_cast<double>(0.7f)},
        ArmCase{SingleOutputLoss::SquaredError, DeltaStepGateSetting::explicit_gate(0.01f, 2.0f), std::nullopt,
                true, 2.0},
        ArmCase{SingleOutputLoss::Poisson,
                DeltaStepGateSetting::explicit_gate(0.01f, std::numeric_limits<float>::quiet_NaN()), std::nullopt,
                true, static_cast<double>(0.7f)}));

TEST(GateArming, ThresholdIsTheLogOfTheFloat32Value) {
  // The threshold starts as the float 0.001f and is widened before the log. The log of the double
  // 0.001 differs by about 5e-8, which the exact comparison would catch.
  const DeltaStepGateState s =
      arm_delta_step_gate(DeltaStepGateSetting::automatic(), std::nullopt, objective(SingleOutputLoss::Tweedie), 0.7);
  EXPECT_EQ(s.log_threshold, std::log(static_cast<double>(0.001f)));
}

TEST(GateObserve, EngagesOnceOnTrainingRowsOnly) {
  // The state is filled by hand, so this test depends on the observation rule alone and not on how
  // arming chooses its numbers. The threshold log(0.001) is about -6.91.
  DeltaStepGateState s;
  s.armed = true;
  s.log_threshold = std::log(0.001);
  s.capped_step = 0.3;
  // Row 2 would give 0.25 below -100 and engage the gate at once if it were read, so the first
  // call returning false proves that the held-out row is ignored. Row 3 is NaN and must not
  // disturb the minimum, and index 9 must be skipped and not read past the end.
  std::vector<float> raw{0.5f, 0.2f, -100.0f, std::nanf("")};
  const std::vector<float> off{0.0f, 0.1f, 0.0f, 0.0f};
  const std::vector<std::uint32_t> train{0, 1, 3, 9};  // row 2 is held out, 9 beyond raw
  const double f0 = 0.25;
  EXPECT_FALSE(delta_step_gate_observe(s, 0, raw, std::span<const float>(off), f0, train));
  EXPECT_EQ(s.rounds_checked, 1u);
  // The ratio is raw minus offset minus f0, with both floats widened first. Row 0 gives 0.25 and
  // row 1 about -0.15, so row 1 sets the minimum. The order of the subtractions matters because
  // the doubles are compared exactly.
  EXPECT_EQ(s.min_log_rate_ratio, static_cast<double>(0.2f) - static_cast<double>(0.1f) - 0.25);
  // Row 1 now gives about -20.35, below -6.91, so this call is the one that returns true. The
  // return value marks the change to engaged, not the engaged state itself.
  raw[1] = -20.0f;
  EXPECT_TRUE(delta_step_gate_observe(s, 1, raw, std::span<const float>(off), f0, train));
  EXPECT_TRUE(s.engaged);
  EXPECT_EQ(s.engaged_round, 1u);
  EXPECT_EQ(s.rounds_checked, 2u);
  // Once engaged, a later call does no work: it returns false, the round count stays at 2, and the
  // report below still shows -20.35 although row 0 would now give -1000.25.
  raw[0] = -1000.0f;
  EXPECT_FALSE(delta_step_gate_observe(s, 2, raw, std::span<const float>(off), f0, train));
  EXPECT_EQ(s.rounds_checked, 2u);
  const auto rep = delta_step_gate_report(s);
  ASSERT_TRUE(rep.has_value());
  EXPECT_TRUE(rep->engaged);
  EXPECT_EQ(rep->engaged_round, std::optional<std::uint32_t>(1u));
  // A single state reports itself as one bag out of one.
  EXPECT_EQ(rep->bags_engaged, 1u);
  EXPECT_EQ(rep->bags_total, 1u);
  EXPECT_EQ(rep->min_log_rate_ratio, static_cast<double>(-20.0f) - static_cast<double>(0.1f) - 0.25);
}

TEST(GateObserve, NoRowsOrOnlyNaNNeverEngage) {
  // A NaN score and an empty row list both leave the minimum at infinity, so nothing falls below
  // the threshold of -1. Both calls still count as checked rounds, hence the 2 at the end.
  DeltaStepGateState s;
  s.armed = true;
  s.log_threshold = -1.0;
  const std::vector<float> raw{std::nanf("")};
  EXPECT_FALSE(delta_step_gate_observe(s, 0, raw, std::nullopt, 0.0, std::vector<std::uint32_t>{0}));
  EXPECT_FALSE(delta_step_gate_observe(s, 1, raw, std::nullopt, 0.0, std::vector<std::uint32_t>{}));
  const auto rep = delta_step_gate_report(s);
  ASSERT_TRUE(rep.has_value());
  EXPECT_FALSE(rep->engaged);
  EXPECT_FALSE(rep->engaged_round.has_value());
  EXPECT_EQ(rep->min_log_rate_ratio, kInf);
  EXPECT_EQ(rep->rounds_checked, 2u);
}

TEST(LinkReanchor, MatchingRowsGiveZeroIdentityShift) {
  // Observed and predicted weighted totals are both 1 + 2 + 2*3 = 9, and every term is exact in
  // floating point, so the shift can be compared with zero exactly.
  const std::vector<float> y{1.0f, 2.0f, 3.0f}, w{1.0f, 1.0f, 2.0f}, raw{1.0f, 2.0f, 3.0f};
  auto s = link_reanchor(Link::Identity, y, w, raw, std::nullopt);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, 0.0);
}

TEST(LinkReanchor, ShiftMatchesTotalsUnderEveryLink) {
  // The weighted target total is 2 + 0.5 + 1.5 = 4 out of a total weight of 6. That is positive,
  // as the log link needs, and strictly between 0 and 6, as the logit link needs, so one data set
  // serves all three links.
  const std::vector<float> y{0.0f, 1.0f, 1.0f, 0.0f, 1.0f}, w{1.0f, 2.0f, 0.5f, 1.0f, 1.5f};
  const std::vector<float> raw{-0.3f, 0.8f, 0.1f, 1.2f, -0.5f}, off{0.1f, 0.0f, -0.2f, 0.3f, 0.0f};
  double Y = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) Y += static_cast<double>(y[i]) * w[i];
  for (Link link : {Link::Identity, Link::Log, Link::Logit}) {
    auto s = link_reanchor(link, y, w, raw, std::span<const float>(off));
    ASSERT_TRUE(s.has_value()) << to_string(s.error());
    EXPECT_LE(std::fabs(*s), 60.0);
    double P = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      // The predicted total is rebuilt independently through the inverse link. The shift is added
      // after the offset, so a reanchor that ignored offsets would miss the total here.
      const double eta = static_cast<double>(raw[i]) + off[i] + *s;
      const double mu = link == Link::Identity ? eta : (link == Link::Log ? std::exp(eta) : 1.0 / (1.0 + std::exp(-eta)));
      P += w[i] * mu;
    }
    EXPECT_NEAR(P, Y, 1e-9) << to_string(link);
  }
}

// The message is compared word for word, so changing an error text in the engine means changing
// this table too.
struct LinkFail {
  Link link;
  std::vector<float> y, w;
  std::string message;
};
class LinkReanchorFailures : public ::testing::TestWithParam<LinkFail> {};
TEST_P(LinkReanchorFailures, InvalidInputTexts) {
  const auto& c = GetParam();
  // Zero scores are finite under every link, which leaves the targets and weights as the cause of
  // each failure.
  const std::vector<float> raw(c.w.size(), 0.0f);
  auto s = link_reanchor(c.link, c.y, c.w, raw, std::nullopt);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, CoreError::invalid_input("").kind);
  EXPECT_EQ(s.error().message, c.message);
}
// The logit link refuses both ends of its range: 0 of 2 and 2 of 2 positives would each need an
// infinite shift. The identity rows check what every link depends on, a positive total weight and
// a finite observed total.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkReanchorFailures,
    ::testing::Values(
        LinkFail{Link::Log, {0.0f, 0.0f}, {1.0f, 1.0f}, "log-link reanchor requires positive observed total"},
        LinkFail{Link::Logit, {0.0f, 0.0f}, {1.0f, 1.0f},
                 "logit-link reanchor requires observed positives strictly inside (0, total_weight)"},
        LinkFail{Link::Logit, {1.0f, 1.0f}, {1.0f, 1.0f},
                 "logit-link reanchor requires observed positives strictly inside (0, total_weight)"},
        LinkFail{Link::Identity, {1.0f}, {0.0f}, "reanchor requires positive finite total weight"},
        LinkFail{Link::Identity, {std::numeric_limits<float>::infinity()}, {1.0f},
                 "reanchor observed total is not finite"}));

TEST(LinkReanchor, LogPredictedTotalMustBeFinite) {
  // The observed total is a valid 1, so the call gets past that check and fails on the NaN that
  // the score brings into the predicted total.
  const std::vector<float> y{1.0f}, w{1.0f}, raw{std::nanf("")};
  auto s = link_reanchor(Link::Log, y, w, raw, std::nullopt);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "log-link reanchor predicted total must be positive and finite");
}

// Affine corrections on squared error: targets 2.5x the scores.
struct AffineFixture {
  std::vector<float> y, raw, w;
  std::vector<std::uint64_t> rows;
};
// Scores follow 2*sin(0.37*i), so they stay within -2 and 2 and repeat from run to run. The target
// is computed from the unrounded score and narrowed once, so slope 1 with shift 0 gives targets
// equal to the scores bit for bit.
AffineFixture affine_rows(double slope, double shift, std::size_t n = 200) {
  AffineFixture f;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = std::sin(static_cast<double>(i) * 0.37) * 2.0;
    f.raw.push_back(static_cast<float>(s));
    f.y.push_back(static_cast<float>(slope * s + shift));
    f.w.push_back(1.0f);
    f.rows.push_back(i);
  }
  return f;
}

TEST(AffineReanchor, NoRowsOrNoHessianGiveNoCorrection) {
  const AffineFixture f = affine_rows(2.0, 0.0);
  // The result has two layers: the outer one reports failure, the inner one is empty when no
  // correction applies. An empty row list is a success without a correction.
  auto r = affine_reanchor(objective(SingleOutputLoss::SquaredError), f.y, f.raw, f.w, std::nullopt, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  // Saturated logistic rows: every hessian rounds to 0 in float32.
  const std::vector<float> sat_raw(f.raw.size(), 40.0f);
  std::vector<float> y01(f.raw.size());
  for (std::size_t i = 0; i < y01.size(); ++i) y01[i] = static_cast<float>(i % 2);
  r = affine_reanchor(objective(SingleOutputLoss::Logistic), y01, sat_raw, f.w, std::nullopt, f.rows);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_FALSE(r->has_value());
}

TEST(AffineReanchor, IdentityMapGivesNoCorrection) {
  const AffineFixture f = affine_rows(1.0, 0.0);
  auto r = affine_reanchor(objective(SingleOutputLoss::SquaredError), f.y, f.raw, f.w, std::nullopt, f.rows);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(AffineReanchor, ASteepSlopeIsClampedToFourWithItsShiftRecomputed) {
  // The data ask for a slope of 9, so the result must sit exactly on the limit of 4.0.
  const AffineFixture f = affine_rows(9.0, 0.0, 4000);
  auto r = affine_reanchor(objective(SingleOutputLoss::SquaredError), f.y, f.raw, f.w, std::nullopt, f.rows);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->a, 4.0);
  EXPECT_LT(std::fabs((*r)->b), 20.0);
}

TEST(AffineReanchor, ModerateSlopeMovesTowardTheTruthAndApplies) {
  const AffineFixture f = affine_rows(1.5, 0.2, 4000);
  auto r = affine_reanchor(objective(SingleOutputLoss::SquaredError), f.y, f.raw, f.w, std::nullopt, f.rows);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  // The slope stops short of the true 1.5, so the test brackets it and does not ask for equality.
  EXPECT_GT((*r)->a, 1.3);
  EXPECT_LT((*r)->a, 1.5);
  std::vector<WeightedTree> trees(2);
  trees[1].weight = 0.5f;
  std::vector<float> raw = f.raw;
  double intercept = 0.1;
  ASSERT_TRUE(apply_affine_reanchor(**r, trees, raw, std::nullopt, intercept, f.rows.size()).has_value());
  // The slope scales each tree weight and the intercept, while the shift goes into the intercept
  // alone. Adding it to the trees as well would count it more than once in the sum of intercept
  // and trees. The running scores get the same map, computed in double and narrowed once.
  EXPECT_EQ(trees[0].weight, static_cast<float>((*r)->a));
  EXPECT_EQ(trees[1].weight, static_cast<float>(0.5 * (*r)->a));
  EXPECT_EQ(intercept, 0.1 * (*r)->a + (*r)->b);
  EXPECT_EQ(raw[7], static_cast<float>(static_cast<double>(f.raw[7]) * (*r)->a + (*r)->b));
}

TEST(AffineReanchor, UnrepresentableTreeWeightFails) {
  std::vector<WeightedTree> trees(1);
  // 3e38 times 4 is 1.2e39, beyond the float maximum of about 3.4e38. With no scores and no rows,
  // the tree weight is the one value that can fail.
  trees[0].weight = 3e38f;
  std::vector<float> raw;
  double intercept = 0.0;
  auto r = apply_affine_reanchor(AffineReanchor{4.0, 0.0}, trees, raw, std::nullopt, intercept, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "affine-reanchored tree weight is not representable as f32");
}

}  // namespace
}  // namespace vostrel
