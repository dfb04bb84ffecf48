// The joint re-anchoring of K class intercepts: its early exits, the Newton
// iteration that restores every class total, and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "prune/multiclass_reanchor.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using Columns = std::vector<std::vector<double>>;

// Rows 0..n-1 labelled i mod K, weights 1 + (i mod 3).
struct Rows {
  std::vector<std::uint32_t> labels;
  std::vector<float> weights;
};

// Four rows in three classes get labels 0, 1, 2, 0 and weights 1, 2, 3, 1. With k = 3 both cycles
// coincide, so class c has rows of weight c + 1 only, and 30 rows give class totals 10, 20 and 30.
Rows cyclic_rows(std::size_t n, std::uint32_t k) {
  Rows r;
  for (std::size_t i = 0; i < n; ++i) {
    r.labels.push_back(static_cast<std::uint32_t>(i % k));
    r.weights.push_back(1.0f + static_cast<float>(i % 3));
  }
  return r;
}

// Weighted total of each class, summed in double. Labels must be below k, as they index the result
// directly.
std::vector<double> observed(const Rows& r, std::size_t k) {
  std::vector<double> obs(k, 0.0);
  for (std::size_t i = 0; i < r.labels.size(); ++i) obs[r.labels[i]] += r.weights[i];
  return obs;
}

// Every row at ln(share of its class): the predicted totals are the observed.
Columns matching_columns(const Rows& r, std::size_t k) {
  // Softmax of the logs of shares that sum to one gives back the shares. With totals 10, 20 and 30
  // each row predicts 1/6, 1/3 and 1/2, and over the total weight 60 that is 10, 20 and 30 again.
  // Every class needs positive weight, or its log is minus infinity.
  const std::vector<double> obs = observed(r, k);
  double total = 0.0;
  for (const double o : obs) total += o;
  Columns cols(k, std::vector<double>(r.labels.size()));
  for (std::size_t c = 0; c < k; ++c)
    for (double& v : cols[c]) v = std::log(obs[c] / total);
  return cols;
}

void expect_totals_restored(const Columns& cols, const Rows& r, const std::vector<double>& b) {
  const std::size_t k = cols.size();
  const std::vector<double> obs = observed(r, k);
  double total = 0.0;
  for (const double o : obs) total += o;
  const SoftmaxClassTotals at = softmax_class_totals(cols, r.labels, r.weights, b, k).value();
  // The tolerance scales with the total weight, so it is 6e-9 for a total of 60.
  for (std::size_t c = 0; c < k; ++c) EXPECT_LE(std::fabs(at.pred[c] - obs[c]), 1e-10 * total) << c;
}

TEST(MulticlassReanchor, EarlyExitsAndExactStarts) {
  struct Case {
    std::string name;
    Columns cols;
    Rows rows;
  };
  const Rows r3 = cyclic_rows(30, 3);
  // Softmax gives each class a positive share, so no finite intercept can bring a predicted total
  // down to zero; this has to end before the iteration.
  Rows zero_class = r3;  // class 2 rows all weigh 0
  for (std::size_t i = 0; i < zero_class.labels.size(); ++i)
    if (zero_class.labels[i] == 2) zero_class.weights[i] = 0.0f;
  Rows nan_weight = r3;
  nan_weight.weights[4] = std::numeric_limits<float>::quiet_NaN();
  // Class 0 scores 5 to 11 against zeros, far from the observed totals. Zero intercepts for these
  // columns can therefore come only from an early exit, not from a start that already fits.
  Columns skewed(3, std::vector<double>(30, 0.0));
  for (std::size_t i = 0; i < 30; ++i) skewed[0][i] = 5.0 + static_cast<double>(i % 7);
  const std::vector<Case> cases{
      {"one class", Columns{std::vector<double>(30, 1.5)}, cyclic_rows(30, 1)},
      {"a class without weight", skewed, zero_class},
      {"a NaN total weight", skewed, nan_weight},
      {"no rows", Columns(3), Rows{}},
      {"already reproducing", matching_columns(r3, 3), r3},
  };
  for (const Case& c : cases) {
    const auto b = reanchor_multiclass_intercepts(c.cols, c.rows.labels, c.rows.weights, "keepset reanchor");
    ASSERT_TRUE(b.has_value()) << c.name << ": " << to_string(b.error());
    // One zero per class, even when there are no rows at all.
    EXPECT_EQ(*b, std::vector<double>(c.cols.size(), 0.0)) << c.name;
  }
}

TEST(MulticlassReanchor, UndoesAShiftOfOneClass) {
  const Rows r = cyclic_rows(60, 3);
  Columns cols = matching_columns(r, 3);
  for (double& v : cols[0]) v += 3.0;
  const std::vector<double> b = reanchor_multiclass_intercepts(cols, r.labels, r.weights, "rebalance step").value();
  ASSERT_EQ(b.size(), 3u);
  // Adding one constant to all classes leaves softmax unchanged, so the last intercept is held at
  // 0 to make the answer unique. The shift of 3 must then come back as -3 on class 0 alone.
  EXPECT_NEAR(b[0], -3.0, 1e-9);
  EXPECT_NEAR(b[1], 0.0, 1e-9);
  EXPECT_EQ(b[2], 0.0);
  // Equality treats -0.0 as 0.0, so the sign is checked separately.
  EXPECT_FALSE(std::signbit(b[2]));
  expect_totals_restored(cols, r, b);
}

TEST(MulticlassReanchor, RestoresTotalsOfNoisyScores) {
  // Row-varying scores with far-off class levels, including one 40 below the
  // rest, whose Newton direction starts far above the step cap.
  for (const std::uint32_t k : {2u, 3u, 5u}) {
    const Rows r = cyclic_rows(400, k);
    // A fixed seed per class count makes each run repeat the same scores.
    std::mt19937_64 gen(7 + k);
    std::normal_distribution<double> normal(0.0, 1.0);
    Columns cols(k, std::vector<double>(400));
    for (std::size_t c = 0; c < k; ++c)
      for (double& v : cols[c]) v = normal(gen) + (c == 0 ? -40.0 : 0.7 * static_cast<double>(c));
    const auto b = reanchor_multiclass_intercepts(cols, r.labels, r.weights, "graduation reanchor");
    ASSERT_TRUE(b.has_value()) << k << ": " << to_string(b.error());
    EXPECT_EQ(b->back(), 0.0);
    // Class 0 starts 40 down, so its intercept has to make up most of that distance.
    EXPECT_GT((*b)[0], 35.0);
    expect_totals_restored(cols, r, *b);
  }
}

TEST(MulticlassReanchor, FirstStepIsCappedAtTwenty) {
  struct Case {
    std::vector<double> d;
    double factor;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The factor is 20 divided by the largest magnitude, and at most 1: -80 gives 20 / 80 = 0.25,
  // while -20 is just within the cap. NaN entries are skipped, so NaN with 40 gives 0.5, and a
  // direction that is empty or all NaN keeps 1.
  const std::vector<Case> cases{
      {{}, 1.0},
      {{3.0, -20.0}, 1.0},
      {{-80.0, 10.0}, 0.25},
      {{nan, 40.0}, 0.5},
      {{nan}, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(multiclass_first_step_factor(c.d), c.factor);
    double largest = 0.0;
    // Comparing with NaN is false, so NaN entries drop out here as well.
    for (const double v : c.d)
      if (std::fabs(v) > largest) largest = std::fabs(v);
    EXPECT_LE(largest * c.factor, 20.0);
  }
}

TEST(MulticlassReanchor, Refusals) {
  const Rows r = cyclic_rows(4, 3);
  const Columns cols(3, std::vector<double>(4, 0.0));
  struct Case {
    std::string name;
    Columns cols;
    std::vector<std::uint32_t> labels;
    std::vector<float> weights;
    ErrorKind kind;
    std::string message;
  };
  Columns short_col = cols;
  // Class 1 now has three scores for four labels.
  short_col[1].pop_back();
  Columns nan_col = cols;
  nan_col[0][2] = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases{
      {"label at K", cols, {0, 3, 1, 2}, r.weights, ErrorKind::InvalidInput,
       "invalid input: keepset reanchor: label 3 >= n_classes 3"},
      {"short column", short_col, r.labels, r.weights, ErrorKind::ShapeMismatch,
       "shape mismatch: keepset reanchor: class 1 scores len 3 < labels 4"},
      {"short weights", cols, r.labels, {1.0f, 1.0f, 1.0f}, ErrorKind::ShapeMismatch,
       "shape mismatch: keepset reanchor: weights len 3 != labels 4"},
      // A NaN score makes every predicted total NaN: nothing converges.
      {"NaN score", nan_col, r.labels, r.weights, ErrorKind::InvalidInput,
       "invalid input: keepset reanchor: multiclass intercept reanchor did not converge"},
  };
  for (const Case& c : cases) {
    // The last argument is the caller's name for the operation, which each expected message
    // carries after the error kind.
    const auto b = reanchor_multiclass_intercepts(c.cols, c.labels, c.weights, "keepset reanchor");
    ASSERT_FALSE(b.has_value()) << c.name;
    EXPECT_EQ(b.error().kind, c.kind) << c.name;
    EXPECT_EQ(to_string(b.error()), c.message) << c.name;
  }
}

}  // namespace
}  // namespace vostrel
