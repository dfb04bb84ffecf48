// The shared row-value check of the edits after a fit, and exposure under
// the identity link: the loss's own texts, the caller's row named, the first
// failing row and check reported.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/boost/fit.hpp"
#include "engine/boost/fit_checks.hpp"
#include "loss/loss.hpp"
#include "support/fit_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Success and failure become one string, so a table row or a comparison needs a single expected
// text; "ok" stands for success.
std::string err_text(const Result<void>& r) { return r ? std::string("ok") : to_string(r.error()); }
template <class T>
std::string err_text(const Result<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

// Eight rows of valid values; a case overwrites one entry of each list.
struct RowCase {
  const char* name;
  Loss loss;
  // Pairs of row and value, written over the valid defaults in the order given. The order of the
  // pairs does not decide which row is reported: first_row_wins lists row 2 before row 1 and
  // expects row 1.
  std::vector<std::pair<std::size_t, float>> y, weight, exposure, offset;
  // Separate switches, since an absent span and a span of valid defaults are different inputs, and
  // an empty list of pairs cannot tell them apart.
  bool with_exposure = false;
  bool with_offset = false;
  std::string text;
};

class RowValueChecks : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowValueChecks, FirstFailureByRowInTheLossTexts) {
  const RowCase& c = GetParam();
  std::vector<float> y{0.0f, 1.0f, 0.5f, 1.0f, 0.0f, 0.25f, 1.0f, 0.75f};
  // Gamma refuses a target of 0, which the shared defaults contain, so its rows start from 2 and a
  // failure can come just from the overwritten entry.
  if (c.loss == Loss::Gamma) y.assign(8, 2.0f);
  std::vector<float> w(8, 1.0f), e(8, 0.5f), o(8, -0.5f);
  for (auto [i, v] : c.y) y[i] = v;
  for (auto [i, v] : c.weight) w[i] = v;
  for (auto [i, v] : c.exposure) e[i] = v;
  for (auto [i, v] : c.offset) o[i] = v;
  RowValues rows{y, w, std::nullopt, std::nullopt};
  if (c.with_exposure) rows.exposure = std::span<const float>(e);
  if (c.with_offset) rows.offset = std::span<const float>(o);
  // Softmax is checked here without targets: the eight weights are still examined although y is
  // empty.
  if (c.loss == Loss::Softmax) rows.y = {};
  EXPECT_EQ(err_text(check_row_values(c.loss, rows)), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RowValueChecks,
    ::testing::Values(
        RowCase{"valid_poisson", Loss::Poisson, {}, {{3, -0.0f}, {4, 0.0f}}, {}, {}, true, true, "ok"},
        RowCase{"poisson_negative", Loss::Poisson, {{5, -1.0f}}, {}, {}, {}, false, false,
                "invalid input: poisson: y[5] must be >= 0, got -1"},
        RowCase{"poisson_huge_negative", Loss::Poisson, {{6, -3e38f}}, {}, {}, {}, false, false,
                "invalid input: poisson: y[6] must be >= 0, got -300000000000000000000000000000000000000"},
        RowCase{"first_row_wins", Loss::Poisson, {{2, kNaN}, {1, -1.0f}}, {}, {}, {}, false, false,
                "invalid input: poisson: y[1] must be >= 0, got -1"},
        RowCase{"poisson_nan", Loss::Poisson, {{2, kNaN}, {4, -1.0f}}, {}, {}, {}, false, false,
                "invalid input: poisson y[2] must be finite, got NaN"},
        RowCase{"weight_before_range_in_a_row", Loss::Poisson, {{3, -1.0f}}, {{3, kNaN}}, {}, {}, false, false,
                "invalid input: poisson weight[3] must be finite and >= 0, got NaN"},
        RowCase{"weight_negative", Loss::Tweedie, {}, {{7, -1e30f}}, {}, {}, false, false,
                "invalid input: tweedie weight[7] must be finite and >= 0, got -1000000000000000000000000000000"},
        RowCase{"weight_infinite", Loss::Gamma, {}, {{0, kInf}}, {}, {}, false, false,
                "invalid input: gamma weight[0] must be finite and >= 0, got inf"},
        RowCase{"tweedie_negative", Loss::Tweedie, {{4, -0.5f}}, {}, {}, {}, false, false,
                "invalid input: tweedie: y[4] must be >= 0, got -0.5"},
        RowCase{"gamma_zero", Loss::Gamma, {{1, 0.0f}}, {}, {}, {}, false, false,
                "invalid input: gamma: y[1] must be > 0, got 0"},
        RowCase{"logistic_above_one", Loss::Logistic, {{0, 1.5f}}, {}, {}, {}, false, false,
                "invalid input: logistic: y[0] must be in [0, 1], got 1.5"},
        RowCase{"logistic_negative", Loss::Logistic, {{3, -1.0f}}, {}, {}, {}, false, false,
                "invalid input: logistic: y[3] must be in [0, 1], got -1"},
        RowCase{"squared_error_takes_any_finite", Loss::SquaredError, {{0, -5.0f}, {1, 3e38f}}, {}, {}, {}, false,
                false, "ok"},
        RowCase{"squared_error_infinite", Loss::SquaredError, {{6, -kInf}}, {}, {}, {}, false, false,
                "invalid input: squared-error y[6] must be finite, got -inf"},
        RowCase{"offset_nan", Loss::Poisson, {}, {}, {}, {{2, kNaN}}, false, true,
                "invalid input: poisson offset[2] must be finite, got NaN"},
        RowCase{"exposure_before_every_row", Loss::Poisson, {{0, kNaN}}, {}, {{7, 0.0f}}, {}, true, false,
                "invalid input: exposure entries must be finite and > 0"},
        RowCase{"softmax_weights_only", Loss::Softmax, {}, {{7, -0.5f}}, {}, {}, false, false,
                "invalid input: multiclass weight[7] must be finite and >= 0, got -0.5"},
        RowCase{"softmax_valid", Loss::Softmax, {}, {{1, 0.0f}}, {}, {}, false, false, "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

// The row check is the loss's own: its deviance refuses the same target with
// the same text.
TEST(RowValueChecks, RangeTextIsTheDeviancesOwn) {
  struct Bad {
    SingleOutputLoss loss;
    float y;
  };
  // One target outside the range of each loss that restricts it: above 1 for logistic, negative
  // for Poisson and Tweedie, and 0 for gamma, which excludes it.
  for (const Bad b : {Bad{SingleOutputLoss::Logistic, 2.0f}, Bad{SingleOutputLoss::Poisson, -1.0f},
                      Bad{SingleOutputLoss::Gamma, 0.0f}, Bad{SingleOutputLoss::Tweedie, -2.0f}}) {
    const Objective& objective = test::objective(b.loss);
    std::vector<float> y(3, 0.5f), raw(3, 0.0f), w(3, 1.0f);
    // The other rows hold 0.5, valid for the four losses, so the text has to name row 2.
    y[2] = b.y;
    const std::string want = err_text(objective.deviance(y, raw, w));
    // Without this guard two results of "ok" would also agree.
    ASSERT_NE(want, "ok");
    EXPECT_EQ(err_text(check_row_values(objective.loss_kind().loss, RowValues{y, w, std::nullopt, std::nullopt})),
              want);
  }
}

// A softmax-tagged tables model's graduation measures (y - m)^2: its targets
// need only be finite.
TEST(RowValueChecks, SoftmaxTargetsWhenGivenAreOnlyFinite) {
  // The -4 would be refused by a loss with a range, logistic or Poisson for example. Here it
  // passes, and the NaN written later is what fails.
  std::vector<float> y{0.0f, -4.0f, 2.5f}, w(3, 1.0f);
  EXPECT_EQ(err_text(check_row_values(Loss::Softmax, RowValues{y, w, std::nullopt, std::nullopt})), "ok");
  y[2] = kNaN;
  EXPECT_EQ(err_text(check_row_values(Loss::Softmax, RowValues{y, w, std::nullopt, std::nullopt})),
            "invalid input: multiclass y[2] must be finite, got NaN");
}

// Exposure is an offset of the log and logit links only; its length and
// values are checked first, so their texts keep their order.
TEST(ExposureUnderIdentity, RefusedInEveryFitKeptForTheOtherLinks) {
  const test::Data& d = test::data1000();
  const std::string identity =
      "invalid input: exposure is a log-scale offset, which the identity link of squared_error, the default "
      "objective, does not take: fit a log-link objective with it (objective=\"poisson\" for claim counts, "
      "\"gamma\" or \"tweedie\" for amounts), or pass it as weight to stay with squared_error";
  std::vector<float> e(1000, 0.5f);
  BoostConfig cfg;
  cfg.n_trees = 2;
  FitInputs in = test::inputs_for(SingleOutputLoss::SquaredError);
  // The input stays a squared-error one through the plain, bagged and greedy fits, so the three
  // must give the same refusal whatever the ensemble mode.
  in.exposure = std::span<const float>(e);
  EXPECT_EQ(err_text(fit_ensemble(cfg, d.design, d.y, in, {})), identity);

  BoostConfig bagged = cfg;
  bagged.pipeline.ensemble = EnsembleMode::outer(OuterBag{3, 0.8f, std::nullopt});
  EXPECT_EQ(err_text(fit_ensemble(bagged, d.design, d.y, in, {})), identity);

  BoostConfig greedy = cfg;
  GreedySelect g;
  g.library_size = 2;
  g.selection_bags = 2;
  g.seed_top_n = 1;
  g.grid = HpGrid{{32}, {1.0f}, {0.3f}, {2}, {2}, {0.0f}};
  greedy.pipeline.ensemble = EnsembleMode::greedy(g);
  EXPECT_EQ(err_text(fit_ensemble(greedy, d.design, d.y, in, {})), identity);

  std::vector<float> bad = e;
  // The loss is still squared error, yet the bad value is reported in place of the link, and so is
  // the wrong length below: both are checked before the link.
  bad[9] = -1.0f;
  in.exposure = std::span<const float>(bad);
  EXPECT_EQ(err_text(fit_ensemble(cfg, d.design, d.y, in, {})), "invalid input: exposure entries must be finite and > 0");
  std::vector<float> short_e(999, 0.5f);
  in.exposure = std::span<const float>(short_e);
  EXPECT_EQ(err_text(fit_ensemble(cfg, d.design, d.y, in, {})), "shape mismatch: exposure len 999 != n_rows 1000");

  for (const SingleOutputLoss loss : {SingleOutputLoss::Poisson, SingleOutputLoss::Logistic}) {
    FitInputs other = test::inputs_for(loss);
    other.exposure = std::span<const float>(e);
    // Poisson can use these targets as they stand; logistic needs them in [0, 1], so they are
    // turned into 0 or 1. The fits then run to the end with the exposure that squared error
    // refused.
    std::vector<float> y = d.yp;
    if (loss == SingleOutputLoss::Logistic)
      for (float& v : y) v = v > 0.0f ? 1.0f : 0.0f;
    EXPECT_EQ(err_text(fit_ensemble(cfg, d.design, y, other, {})), "ok") << static_cast<int>(loss);
  }
  // The link check taken alone, without a fit: log and logit pass, identity gives the same long
  // text.
  EXPECT_EQ(err_text(check_exposure_link(Link::Log)), "ok");
  EXPECT_EQ(err_text(check_exposure_link(Link::Logit)), "ok");
  EXPECT_EQ(err_text(check_exposure_link(Link::Identity)), identity);
}

}  // namespace
}  // namespace vostrel
