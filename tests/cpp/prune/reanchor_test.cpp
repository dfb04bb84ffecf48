// The closed-form intercept shift of a re-anchoring.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "loss/loss.hpp"
#include "prune/reanchor.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

const Objective& poisson() {
  static const ObjectiveTable table(1.5f);
  return table.select(SingleOutputLoss::Poisson);
}

TEST(ReanchorShift, LogOfObservedOverPredicted) {
  // 100 rows at raw 0 (mu = 1), weight 1, observing 120 in all.
  const std::vector<double> raw(100, 0.0);
  std::vector<float> y(100, 1.0f);
  for (std::size_t i = 0; i < 20; ++i) y[i] = 2.0f;
  const std::vector<float> w(100, 1.0f);
  const double shift = reanchor_shift(raw, y, w, std::nullopt, poisson()).value();
  EXPECT_NEAR(shift, 0.1823216, 1e-7);
  EXPECT_EQ(shift, std::log(120.0 / 100.0));

  // Weights and offsets enter the sums: w = 2 and an offset ln 2 on every row
  // give observed 240 and predicted 400.
  const std::vector<float> w2(100, 2.0f);
  const std::vector<float> off(100, std::log(2.0f));
  const double mu = static_cast<double>(std::exp(std::log(2.0f)));
  EXPECT_EQ(reanchor_shift(raw, y, w2, off, poisson()).value(), std::log(240.0 / (200.0 * mu)));
  // An offset list shorter than the rows: the rest read 0.
  const std::vector<float> short_off(50, std::log(2.0f));
  EXPECT_EQ(reanchor_shift(raw, y, w, short_off, poisson()).value(), std::log(120.0 / (50.0 * mu + 50.0)));
}

TEST(ReanchorShift, NoShiftWithoutPositiveSums) {
  const std::vector<double> raw(4, 0.0);
  const std::vector<float> w(4, 1.0f);
  struct Case {
    std::vector<float> y;
  };
  for (const Case& c : {Case{{0, 0, 0, 0}}, Case{{-1, 0, 0, 0}}, Case{{NAN, 1, 1, 1}}}) {
    EXPECT_EQ(reanchor_shift(raw, c.y, w, std::nullopt, poisson()).value(), 0.0);
  }
  EXPECT_EQ(reanchor_shift({}, {}, {}, std::nullopt, poisson()).value(), 0.0);
  // A saturated inverse link still gives a finite shift.
  const std::vector<double> huge(4, 1000.0);
  EXPECT_TRUE(std::isfinite(reanchor_shift(huge, std::vector<float>(4, 1.0f), w, std::nullopt, poisson()).value()));
}

TEST(ReanchorShift, ShortListsFailWeightFirst) {
  const std::vector<double> raw(3, 0.0);
  const std::vector<float> three(3, 1.0f);
  const std::vector<float> two(2, 1.0f);
  const auto w_short = reanchor_shift(raw, two, two, std::nullopt, poisson());
  ASSERT_FALSE(w_short.has_value());
  EXPECT_EQ(to_string(w_short.error()), "invalid input: reanchor w out of range");
  const auto y_short = reanchor_shift(raw, two, three, std::nullopt, poisson());
  ASSERT_FALSE(y_short.has_value());
  EXPECT_EQ(to_string(y_short.error()), "invalid input: reanchor y out of range");
  // Longer lists are allowed: only the scored rows count.
  EXPECT_EQ(reanchor_shift(std::vector<double>(2, 0.0), three, three, std::nullopt, poisson()).value(), 0.0);
}

}  // namespace
}  // namespace vostrel
