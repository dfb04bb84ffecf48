// The weighted multinomial deviance: its value on hand-checked rows and the
// order of its two refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "table_model/multinomial_deviance.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct DevianceCase {
  const char* name;
  std::vector<std::vector<double>> logits;  // one column per class
  std::vector<std::uint32_t> labels;
  std::vector<float> weight;
  double expected;  // NaN: the result must be NaN
};

TEST(MultinomialDeviance, ValuesOnHandCheckedRows) {
  const double ln3 = std::log(3.0);
  // log(exp(0) + exp(-50)) - (-50), times 2w.
  const double far = (std::log1p(std::exp(-50.0)) + 50.0) * 2.0 * 1.5;
  const DevianceCase cases[] = {
      {"no labels", {{1.0}, {2.0}}, {}, {1.0f}, 0.0},
      {"no weights", {{1.0}, {2.0}}, {0}, {}, 0.0},
      {"equal logits give ln K", {{0.5, -2.0}, {0.5, -2.0}, {0.5, -2.0}}, {0, 2}, {1.0f, 3.0f}, 2.0 * ln3 * 4.0},
      {"true class far below", {{-50.0}, {0.0}}, {0}, {1.5f}, far},
      {"zero weight drops the row", {{0.0, 0.0}, {9.0, 0.0}}, {0, 1}, {0.0f, 1.0f}, 2.0 * std::log(2.0)},
      {"negative weight subtracts", {{0.0}, {0.0}}, {1}, {-1.0f}, -2.0 * std::log(2.0)},
      {"NaN in another class", {{0.0}, {kNaN}, {1.0}}, {0}, {1.0f}, kNaN},
      // Only the first min(len labels, len weight) rows count; the rest may be short.
      {"longer labels", {{0.0, 0.0}, {0.0}}, {0, 1, 7}, {1.0f}, 2.0 * std::log(2.0)},
      {"longer weights", {{0.0}, {0.0}}, {1}, {1.0f, 5.0f, 9.0f}, 2.0 * std::log(2.0)},
  };
  for (const DevianceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<double> d = multinomial_deviance(c.logits, c.labels, c.weight);
    ASSERT_TRUE(d) << to_string(d.error());
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(*d)) << *d;
    } else {
      EXPECT_NEAR(*d, c.expected, 1e-12 * std::max(1.0, std::abs(c.expected)));
    }
  }
}

TEST(MultinomialDeviance, LogSumExpAroundTheRowMaximum) {
  // Logits of 1000 would overflow a plain exp; around the maximum they are finite.
  const std::vector<std::vector<double>> logits = {{1000.0}, {1000.0}};
  const Result<double> d = multinomial_deviance(logits, std::vector<std::uint32_t>{0}, std::vector<float>{1.0f});
  ASSERT_TRUE(d);
  EXPECT_NEAR(*d, 2.0 * std::log(2.0), 1e-9);
}

TEST(MultinomialDeviance, Refusals) {
  struct Refusal {
    const char* name;
    std::vector<std::vector<double>> logits;
    std::vector<std::uint32_t> labels;
    std::string error;
  };
  const Refusal cases[] = {
      {"label not below K", {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}}, {0, 3},
       "invalid input: multinomial deviance: label 3 has no class"},
      {"no classes", {}, {0}, "invalid input: multinomial deviance: label 0 has no class"},
      // Row 1: class 1 is short and the label is bad; the short column is reported.
      {"short column before bad label", {{0.0, 0.0}, {0.0}}, {0, 9},
       "shape mismatch: multinomial deviance: a class has no logit for row 1"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> weight(c.labels.size(), 1.0f);
    const Result<double> d = multinomial_deviance(c.logits, c.labels, weight);
    ASSERT_FALSE(d);
    EXPECT_EQ(to_string(d.error()), c.error);
  }
}

}  // namespace
}  // namespace vostrel
