// Formula cases with hand-checked values, constants of the five losses and the
// selection table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "loss_test_util.hpp"

namespace vostrel::test {
namespace VOSTREL_TEST_SCOPE {

using V = std::vector<float>;

// Checks the numbers the objectives return against values worked out by hand: gradients, Hessians,
// deviances, starting scores, inverse links and constants. The const objects here are shared by
// the tests; the case tables keep pointers to them, so they must outlive those tables.
// Table-driven cases go through parameterised fixtures, while errors, clamps and buffer reuse have
// tests of their own. Comparisons are exact unless a tolerance is given, so a change in rounding
// or in the order of operations can fail a test even when the formula is still right.
const SquaredError se;
const Logistic lg;
const Poisson po;
const Gamma ga;
// At rho 1.5 the exponents 2 - rho and 1 - rho are 0.5 and -0.5, both exact in binary, so the
// expected values below need no tolerance.
const Tweedie tw(1.5f);

// One row through grad_hess and through deviance.
struct RowCase {
  const char* name;
  const Objective* obj;
  float y, raw, w;
  // Both already include the row weight, and h also includes the floor, which is why a zero-weight
  // row expects 1e-16 and not 0.
  float g, h;  // expected, exact
  float dev;   // expected deviance term, exact
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in a
// failure; without it the struct would be dumped as raw bytes.
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

// Worked by hand: se_basic has g = 2 * (1 - 3) = -4, h = 2 and deviance 2 * (1 - 3)^2 / 2 = 4. For
// tweedie_y0_raw0, mu = 1, so g = 1, h = 0.5 * 1 and the deviance is 2 * 1 / 0.5 = 4.
const RowCase kRowCases[] = {
    {"se_basic", &se, 3, 1, 2, -4, 2, 4},
    {"se_zero_weight", &se, 3, 1, 0, 0, 1e-16f, 0},  // deviance of this row alone fails; see below
    {"logistic_raw0_y0", &lg, 0, 0, 1, 0.5f, 0.25f, static_cast<float>(2.0 * std::log(2.0))},
    {"logistic_raw0_y1_w4", &lg, 1, 0, 4, -2, 1, static_cast<float>(8.0 * std::log(2.0))},
    {"poisson_raw0_y0", &po, 0, 0, 2, 2, 2, 4},
    {"poisson_raw0_y1", &po, 1, 0, 2, 0, 2, 0},
    {"gamma_y1_raw0", &ga, 1, 0, 3, 0, 3, 0},
    {"tweedie_y0_raw0", &tw, 0, 0, 1, 1, 0.5f, 4},
    {"tweedie_y1_raw0", &tw, 1, 0, 1, 0, 1, 0},
};

class RowValueTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowValueTest, GradHessAndDeviance) {
  const RowCase& c = GetParam();
  GradHess out;
  ASSERT_TRUE(c.obj->grad_hess(V{c.y}, V{c.raw}, V{c.w}, out).has_value());
  ASSERT_EQ(out.g.size(), 1u);
  EXPECT_EQ(out.g[0], c.g);
  EXPECT_EQ(out.h[0], c.h);
  // A lone zero-weight row has no defined deviance here, so that case checks only the gradient and
  // the floored Hessian.
  if (c.w > 0) {
    auto d = c.obj->deviance(V{c.y}, V{c.raw}, V{c.w});
    ASSERT_TRUE(d.has_value()) << outcome(d);
    EXPECT_EQ(*d, c.dev);
  }
}

INSTANTIATE_TEST_SUITE_P(Objectives, RowValueTest, ::testing::ValuesIn(kRowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A zero-weight row adds nothing to the deviance, next to a weighted one.
TEST(Deviance, IsAWeightedSumNotAMean) {
  // Only the first row counts: 2 * (1 - 3)^2 / 2 = 4. Dividing by the total weight of 2 would give
  // 2. The third row has a weight of negative zero, which must be accepted like plain zero.
  auto d = se.deviance(V{3, 3, 5}, V{1, 1, 5}, V{2, 0, -0.0f});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, 4.0f);
  // Each row gives 2 * 2 * exp(0) = 4, so the sum is 8; a weighted mean would be 2.
  auto p = po.deviance(V{0, 0}, V{0, 0}, V{2, 2});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, 8.0f);
}

TEST(Deviance, SubnormalAndNegativeZeroWeightsAccepted) {
  // The smallest positive float. In the deviance call below it is the whole total weight, so
  // treating it as zero would leave no weighted row at all.
  const float tiny = std::numeric_limits<float>::denorm_min();
  // The casts give the braced list one element type; pointers to five different classes would not
  // deduce an initializer_list. The target 0.5 and raw score 0 suit all five losses.
  for (const Objective* o : {static_cast<const Objective*>(&se), static_cast<const Objective*>(&lg),
                             static_cast<const Objective*>(&po), static_cast<const Objective*>(&ga),
                             static_cast<const Objective*>(&tw)}) {
    GradHess out;
    EXPECT_TRUE(o->grad_hess(V{0.5f, 0.5f}, V{0, 0}, V{tiny, -0.0f}, out).has_value());
    // Weight -0.0 makes the raw Hessian zero in magnitude, so the floor must replace it.
    EXPECT_EQ(out.h[1], kHessianFloor);
    EXPECT_TRUE(o->deviance(V{0.5f, 0.5f}, V{0, 0}, V{tiny, -0.0f}).has_value());
  }
}

TEST(GradHess, ResizesToExactlyN) {
  GradHess out;
  // Wrong lengths on both sides, one too long and one too short, filled with 7 so that a stale
  // element would show up in the comparisons.
  out.g.assign(10, 7.0f);
  out.h.assign(3, 7.0f);
  ASSERT_TRUE(po.grad_hess(V{1, 1}, V{0, 0}, V{1, 1}, out).has_value());
  EXPECT_EQ(out.g, (V{0, 0}));
  EXPECT_EQ(out.h, (V{1, 1}));
  // Empty input is a success, and it must also clear what the previous call left behind.
  ASSERT_TRUE(po.grad_hess(V{}, V{}, V{}, out).has_value());
  EXPECT_TRUE(out.g.empty());
  EXPECT_TRUE(out.h.empty());
}

// Rows before the first bad one stay written; rows after it are not touched.
TEST(GradHess, PartialResultsAfterError) {
  GradHess out;
  ASSERT_FALSE(lg.grad_hess(V{0, 0, 0}, V{0, NAN, 0}, V{1, 1, 1}, out).has_value());
  // The buffers get their full length before the row loop, so even a failed call leaves three
  // elements; the last one still holds the zero that the resize gave it.
  ASSERT_EQ(out.g.size(), 3u);
  EXPECT_EQ(out.g[0], 0.5f);
  EXPECT_EQ(out.g[2], 0.0f);
  // Gamma's default fused pass writes g and h before its deviance refuses y = 0.
  ASSERT_FALSE(ga.grad_hess_and_deviance(V{0}, V{0}, V{1}, out).has_value());
  // With y = 0 and mu = 1 the gradient is 1 - 0 / 1 = 1 and the Hessian 0 / 1 is raised to the
  // floor.
  EXPECT_EQ(out.g[0], 1.0f);
  EXPECT_EQ(out.h[0], kHessianFloor);
}

TEST(SquaredError, GradOnlyKeepsHessiansOfEqualLength) {
  GradHess out;
  // Deliberately not the weights {2, 5}: if grad_only rewrote the Hessians, the comparison below
  // would see it. Only the length decides whether they are kept, so a caller must not reuse a
  // buffer of equal length after the weights change.
  out.h = V{9, 8};
  ASSERT_TRUE(se.grad_only(V{3, 1}, V{1, 1}, V{2, 5}, out).has_value());
  EXPECT_EQ(out.g, (V{-4, 0}));
  EXPECT_EQ(out.h, (V{9, 8}));
  // Any other length recomputes both, exactly as grad_hess.
  out.h = V{9};
  ASSERT_TRUE(se.grad_only(V{3, 1}, V{1, 1}, V{2, 5}, out).has_value());
  EXPECT_EQ(out.h, (V{2, 5}));
  GradHess fresh;
  // An empty h also differs in length from the two rows, so a first call fills it, floor included.
  ASSERT_TRUE(se.grad_only(V{3, 1}, V{1, 1}, V{0, 5}, fresh).has_value());
  EXPECT_EQ(fresh.g, (V{0, 0}));
  EXPECT_EQ(fresh.h, (V{1e-16f, 5}));
}

struct InitCase {
  const char* name;
  const Objective* obj;
  // The test turns an empty offset into std::nullopt, so a case cannot express an offset that is
  // present but has no elements.
  V y, w, offset;  // offset empty: none
  double expected;
  double tol;  // 0: exact
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

// Rounded to float32 because offsets are stored that way; the cases that use these logs therefore
// need a small tolerance. They stand before kInitCases since globals in one translation unit are
// initialised in order.
const float kLn2 = std::log(2.0f);
const float kLn3 = std::log(3.0f);

// The mean case is (1 * 1 + 3 * 3) / 4 = 2.5, and se_offset averages 4 - 1 and 4 - 3 to 2. With
// exposure two, the Poisson score is ln(3 / 6) = -0.693. An all-zero target has its mean raised to
// 1e-12, which keeps the log finite.
const InitCase kInitCases[] = {
    {"se_weighted_mean", &se, {1, 3}, {1, 3}, {}, 2.5, 0},
    {"se_offset_equal_y", &se, {1.5f, -2}, {1, 2}, {1.5f, -2}, 0.0, 0},
    {"se_offset", &se, {4, 4}, {1, 1}, {1, 3}, 2.0, 0},
    {"logistic_three_to_one", &lg, {0.75f, 0.75f}, {1, 2}, {}, std::log(3.0), 0},
    {"logistic_ignores_offset", &lg, {1, 0, 0, 0}, {1, 1, 1, 1}, {5, -5, 0, 7}, std::log(1.0 / 3.0), 0},
    {"poisson_exposure_two", &po, {1, 1, 1}, {1, 1, 1}, {kLn2, kLn2, kLn2}, -0.6931472, 1e-6},
    {"poisson_all_zero_y", &po, {0, 0}, {1, 2}, {}, std::log(1e-12), 0},
    {"poisson_no_offset", &po, {1, 4}, {3, 1}, {}, std::log(7.0 / 4.0), 0},
    {"gamma_two", &ga, {2, 2, 2}, {1, 1, 1}, {}, std::log(2.0), 0},
    {"gamma_offset_ln3", &ga, {2, 2, 2}, {1, 1, 1}, {kLn3, kLn3, kLn3}, std::log(2.0 / 3.0), 1e-7},
    {"tweedie_mean", &tw, {1, 3}, {1, 1}, {}, std::log(2.0), 0},
    {"tweedie_all_zero_y", &tw, {0, 0}, {1, 1}, {}, std::log(1e-12), 0},
    {"tweedie_constant_offset", &tw, {1, 3}, {1, 1}, {0.5f, 0.5f}, std::log(2.0) - 0.5, 1e-12},
};

class InitTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitTest, Value) {
  const InitCase& c = GetParam();
  auto r = c.offset.empty() ? c.obj->init_score(c.y, c.w, std::nullopt)
                            : c.obj->init_score(c.y, c.w, FloatSpan(c.offset));
  ASSERT_TRUE(r.has_value()) << outcome(r);
  if (c.tol == 0)
    EXPECT_EQ(*r, c.expected);
  else
    EXPECT_NEAR(*r, c.expected, c.tol);
}

INSTANTIATE_TEST_SUITE_P(Objectives, InitTest, ::testing::ValuesIn(kInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The exponent clamps: raw itself for Poisson, gamma and logistic; the scaled
// raw score for Tweedie (rho 1.5 first bites at |raw| = 60).
TEST(Clamp, BitesWhereItShould) {
  // Returns gradient and Hessian of one row of weight 1. It uses EXPECT because the fatal ASSERT
  // macros only work in functions returning void.
  auto g_of = [](const Objective& o, float y, float raw) {
    GradHess out;
    EXPECT_TRUE(o.grad_hess(V{y}, V{raw}, V{1}, out).has_value());
    return std::pair{out.g[0], out.h[0]};
  };
  EXPECT_EQ(g_of(po, 0, 100), g_of(po, 0, 30));
  EXPECT_EQ(g_of(po, 0, 100).first, std::exp(30.0f));
  EXPECT_EQ(g_of(ga, 1, 50), g_of(ga, 1, 30));
  // The Hessian carries this difference: in float32 the gradient 1 - exp(-raw) rounds to 1 at both
  // scores, while exp(-29) and exp(-30) stay apart and above the floor.
  EXPECT_NE(g_of(ga, 1, 29), g_of(ga, 1, 30));
  // Half of 70 is 35 and clamps to 30, the same exponent that 60 gives unclamped.
  EXPECT_EQ(g_of(tw, 1, 70), g_of(tw, 1, 60));
  EXPECT_NE(g_of(tw, 1, 59), g_of(tw, 1, 60));
  EXPECT_EQ(g_of(tw, 1, -70), g_of(tw, 1, -60));
  // Logistic at raw 40: p rounds to 1, h falls to the floor, the deviance stays finite.
  auto lg40 = g_of(lg, 1, 40);
  EXPECT_EQ(lg40.second, kHessianFloor);
  auto d = lg.deviance(V{0}, V{40}, V{1});
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(std::isfinite(*d));
  // The probability is held at 0.999999999999 before the log, so the deviance is about -2 *
  // ln(1e-12) = 55.26 and not infinite.
  EXPECT_NEAR(*d, 2.0 * -std::log(1.0 - 0.999999999999), 1e-3);
  // Gamma deviance at raw 50 uses mu = exp(30).
  EXPECT_EQ(*ga.deviance(V{1}, V{50}, V{1}), *ga.deviance(V{1}, V{30}, V{1}));
}

TEST(IncrementalMu, RefreshAndCachedClamp) {
  // Filled with -1, which no exponential can produce, so an element left unwritten is caught.
  std::vector<double> mu(4, -1.0);
  ASSERT_TRUE(po.refresh_mu(V{0, 100, -100, NAN}, mu).has_value());
  EXPECT_EQ(mu[0], 1.0);
  // The exponential is taken in float32 and then widened; a float64 exp(30) would not compare
  // equal.
  EXPECT_EQ(mu[1], static_cast<double>(std::exp(30.0f)));
  EXPECT_EQ(mu[2], static_cast<double>(std::exp(-30.0f)));
  EXPECT_TRUE(std::isnan(mu[3]));
  EXPECT_EQ(kPoissonMuMax, static_cast<double>(std::exp(30.0f)));
  EXPECT_EQ(kPoissonMuMin, static_cast<double>(std::exp(-30.0f)));

  GradHess out;
  // Cached means far outside the range are clamped again on use. With y = 0 and weight 1 the
  // gradient is mu itself, so it shows the bound directly.
  ASSERT_TRUE(po.grad_hess_from_mu(V{0, 0}, std::vector<double>{1e300, 1e-300}, V{1, 1}, out).has_value());
  EXPECT_EQ(out.g[0], 10686474223616.0f);
  EXPECT_EQ(out.h[0], 10686474223616.0f);
  EXPECT_EQ(out.g[1], std::exp(-30.0f));
}

TEST(InverseLink, Float32Forms) {
  EXPECT_EQ(se.inverse_link(-3.5f), -3.5f);
  EXPECT_EQ(po.inverse_link(100.0f), std::exp(30.0f));
  EXPECT_EQ(ga.inverse_link(-100.0f), std::exp(-30.0f));
  EXPECT_EQ(tw.inverse_link(1.0f), std::exp(1.0f));
  EXPECT_EQ(lg.inverse_link(0.0f), 0.5f);
  EXPECT_EQ(lg.inverse_link(100.0f), 1.0f / (1.0f + std::exp(-30.0f)));
  EXPECT_EQ(lg.inverse_link(-100.0f), std::exp(-30.0f) / (1.0f + std::exp(-30.0f)));
  // Sign-safe: p(r) + p(-r) is 1 up to one rounding, and small negative raw keeps precision.
  for (float r : {0.1f, 1.0f, 7.5f, 29.0f}) EXPECT_NEAR(lg.inverse_link(r) + lg.inverse_link(-r), 1.0f, 1e-7f);
  // Taken as 1 - p(29) this would be 0 in float32, since p(29) rounds to 1; the separate form for
  // negative scores keeps about 2.5e-13.
  EXPECT_GT(lg.inverse_link(-29.0f), 0.0f);
  // NaN has to survive the clamp, so that a bad score is not turned into a plausible prediction.
  EXPECT_TRUE(std::isnan(inverse_link(Link::Log, NAN)));
  EXPECT_TRUE(std::isnan(inverse_link(Link::Logit, NAN)));
}

struct ConstCase {
  const char* name;
  const Objective* obj;
  ObjectiveTag tag;
  bool varies, mu;
  std::optional<float> max_delta;
  std::optional<DeltaStepGate> gate;
};

void PrintTo(const ConstCase& c, std::ostream* os) { *os << c.name; }

// One float step above 1.5, so a rho that is rounded or reformatted on its way into the tag no
// longer matches.
const Tweedie tw_odd(std::nextafter(1.5f, 2.0f));

const ConstCase kConstCases[] = {
    {"se", &se, {Link::Identity, Loss::SquaredError, std::nullopt}, false, false, std::nullopt, std::nullopt},
    {"logistic", &lg, {Link::Logit, Loss::Logistic, std::nullopt}, true, false, std::nullopt, std::nullopt},
    {"poisson", &po, {Link::Log, Loss::Poisson, std::nullopt}, true, true, 0.7f, std::nullopt},
    {"gamma", &ga, {Link::Log, Loss::Gamma, std::nullopt}, true, false, 0.7f, std::nullopt},
    {"tweedie", &tw_odd, {Link::Log, Loss::Tweedie, std::nextafter(1.5f, 2.0f)}, true, false, 0.7f,
     DeltaStepGate{0.001f, 0.3f}},
};

class ConstTest : public ::testing::TestWithParam<ConstCase> {};

TEST_P(ConstTest, Constants) {
  const ConstCase& c = GetParam();
  const ObjectiveTag tag = c.obj->objective_tag();
  EXPECT_EQ(tag, c.tag);
  if (tag.tweedie_rho) {
    EXPECT_TRUE(same_bits(*tag.tweedie_rho, *c.tag.tweedie_rho));
  }
  EXPECT_EQ(c.obj->link(), c.tag.link);
  EXPECT_EQ(c.obj->loss_kind(), (LossKind{c.tag.loss, c.tag.tweedie_rho}));
  EXPECT_EQ(c.obj->hessian_varies(), c.varies);
  EXPECT_EQ(c.obj->supports_incremental_mu(), c.mu);
  EXPECT_EQ(c.obj->hessian_floor(), 1e-16f);
  EXPECT_EQ(c.obj->default_max_delta_step(), c.max_delta);
  EXPECT_EQ(c.obj->default_delta_step_gate(), c.gate);
}

INSTANTIATE_TEST_SUITE_P(Objectives, ConstTest, ::testing::ValuesIn(kConstCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Selection, TableByLossValue) {
  const float rho = 1.25f;
  const ObjectiveTable table(rho);
  for (std::uint8_t v = 0; v < 6; ++v) {
    const Loss loss = static_cast<Loss>(v);
    const auto single = single_output_loss(loss);
    // Softmax has no single-output counterpart, so the conversion gives an empty result and there
    // is nothing to select.
    if (loss == Loss::Softmax) {
      EXPECT_FALSE(single.has_value());
      continue;
    }
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(to_loss(*single), loss);
    const Objective& o = table.select(*single);
    EXPECT_EQ(o.loss_kind().loss, loss);
    EXPECT_EQ(o.objective_tag().tweedie_rho.has_value(), loss == Loss::Tweedie);
  }
  EXPECT_EQ(table.select(SingleOutputLoss::Tweedie).objective_tag().tweedie_rho, rho);
  // A number outside the enumerators gives an empty result too, not some default loss.
  EXPECT_FALSE(single_output_loss(static_cast<Loss>(9)).has_value());
}

TEST(Names, PersistedVariantNames) {
  EXPECT_EQ(link_name(Link::Identity), "Identity");
  EXPECT_EQ(link_name(Link::Log), "Log");
  EXPECT_EQ(link_name(Link::Logit), "Logit");
  // Indexed by the numeric value of the enumerator, so reordering Loss fails here as well as
  // renaming.
  const char* losses[] = {"SquaredError", "Logistic", "Poisson", "Gamma", "Tweedie", "Softmax"};
  for (std::uint8_t v = 0; v < 6; ++v) EXPECT_EQ(loss_name(static_cast<Loss>(v)), losses[v]);
  EXPECT_EQ(static_cast<int>(Loss::Softmax), 5);
}

// The default aggregate sums the loss's own gradients over the paired prefix;
// squared error's direct form gives the same sums without a GradHess.
TEST(Aggregate, SumsByBinOverPairedPrefix) {
  const V y{1, 2, 0, 3}, raw{0.5f, -1, 2, 0}, w{1, 2, 3, 0.5f};
  // Five rows meet four bins, which gives the pairs (3, 7), (0, 7), (2, 255) and (0, 0). Row 0
  // counts twice, in bins 7 and 0. For squared error, bin 7 gets -1.5 - 0.5 = -2 and bin 255 gets
  // 2 * 3 = 6.
  const std::vector<std::uint32_t> rows{3, 0, 2, 0, 1};
  const std::vector<std::uint8_t> bins{7, 7, 255, 0};  // row 1 is unpaired
  for (const Objective* o : {static_cast<const Objective*>(&se), static_cast<const Objective*>(&po),
                             static_cast<const Objective*>(&tw)}) {
    GradHess full;
    ASSERT_TRUE(o->grad_hess(y, raw, w, full).has_value());
    GradHess scratch;
    auto agg = o->grad_hess_aggregate(y, raw, w, rows, bins, scratch);
    ASSERT_TRUE(agg.has_value()) << outcome(agg);
    BinGradHess expected;
    // Adds in the same order as the pairs are listed, since the sums are compared exactly and
    // float addition depends on order.
    for (std::size_t k = 0; k < 4; ++k) {
      expected.g[bins[k]] += full.g[rows[k]];
      expected.h[bins[k]] += full.h[rows[k]];
    }
    EXPECT_EQ(agg->g, expected.g);
    EXPECT_EQ(agg->h, expected.h);
  }
  GradHess untouched;
  ASSERT_TRUE(se.grad_hess_aggregate(y, raw, w, rows, bins, untouched).has_value());
  EXPECT_TRUE(untouched.g.empty());
}

}  // namespace
}  // namespace vostrel::test

namespace vostrel::test {
namespace VOSTREL_TEST_SCOPE {

TEST(RoundToF32, OverflowBoundary) {
  const float max = std::numeric_limits<float>::max();
  EXPECT_EQ(round_to_f32(static_cast<double>(max)), max);
  EXPECT_EQ(round_to_f32(0x1.fffffefffffffp+127), max);  // just below half an ulp past max
  // Exactly halfway between max and the next step, 2^128. The last bit of max is odd, so the tie
  // rounds away from it to infinity.
  EXPECT_EQ(round_to_f32(0x1.ffffffp+127), std::numeric_limits<float>::infinity());
  EXPECT_EQ(round_to_f32(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(round_to_f32(std::nan(""))));
  EXPECT_EQ(round_to_f32(1.0 + 0x1p-24), 1.0f);  // tie to even
}

// A deviance sum just past the float32 range fails although it is a finite float64.
TEST(Deviance, JustPastFloat32RangeFails) {
  const float big = 1.3e19f;  // (2^64-ish)^2 / 2 ~ 8.5e37 per row
  auto ok = SquaredError().deviance(std::vector<float>{0}, std::vector<float>{big}, std::vector<float>{1});
  ASSERT_TRUE(ok.has_value());
  // Five rows of about 8.45e37 sum to 4.2e38, past the float32 limit of 3.4e38; four rows would
  // still fit.
  auto over = SquaredError().deviance(std::vector<float>{0, 0, 0, 0, 0}, std::vector<float>(5, big),
                                      std::vector<float>(5, 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().message.starts_with("squared-error deviance is not finite/representable as f32: "));
}

}  // namespace
}  // namespace vostrel::test
