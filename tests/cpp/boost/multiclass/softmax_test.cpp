// The softmax machinery: probabilities, labels, initial scores, the gradient
// pair and the true-class deviance, on hand-made rows whose answers are exact.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/boost/multiclass/softmax_loss.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Compares representations instead of values: 0.0f and -0.0f differ, and a NaN equals an identical
// NaN, the reverse of what == says in both cases.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// One row of K raw scores through the softmax.
std::vector<float> softmax_row(std::vector<float> z) {
  std::vector<std::vector<float>> raw;
  // The input is indexed by class, then row, so each score becomes a column of length one. The
  // output holds the K probabilities of a row side by side.
  for (float v : z) raw.push_back({v});
  std::vector<float> p;
  auto r = multiclass_softmax(raw, static_cast<std::uint32_t>(z.size()), 1, p);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(r.has_value());
  return p;
}

struct SoftmaxCase {
  const char* name;
  std::vector<float> z;
  std::vector<float> expect;  // exact bits
};

class SoftmaxRow : public ::testing::TestWithParam<SoftmaxCase> {};

TEST_P(SoftmaxRow, ExactProbabilities) {
  const SoftmaxCase& c = GetParam();
  const std::vector<float> p = softmax_row(c.z);
  // Fatal, since the loop indexes `expect` by the size of `p`.
  ASSERT_EQ(p.size(), c.expect.size());
  for (std::size_t j = 0; j < p.size(); ++j) EXPECT_TRUE(same_bits(p[j], c.expect[j])) << j << ": " << p[j];
}

// These constants are computed in float, like the expected values built from them, because the
// comparison is on exact bits.
const float kThird = 1.0f / 3.0f;
const float kE30 = std::exp(-30.0f);

// Each score has m, the row's largest, subtracted, and the difference is clamped to [-30, 30]
// before exponentiation. Equal scores give exp(0) = 1 each, so four of them share exactly 0.25. In
// gap_above_30 the differences are 0 and -45, the latter raised to -30. In plus_inf the score 0
// contributes exp(0) = 1 and -100 contributes exp(-30). A single NaN makes the whole row uniform.
INSTANTIATE_TEST_SUITE_P(
    Rows, SoftmaxRow,
    ::testing::Values(
        SoftmaxCase{"nan_uniform", {kNaN, 1.0f, 2.0f}, {kThird, kThird, kThird}},
        SoftmaxCase{"equal_scores", {7.5f, 7.5f, 7.5f, 7.5f}, {0.25f, 0.25f, 0.25f, 0.25f}},
        SoftmaxCase{"equal_thirds", {-3.0f, -3.0f, -3.0f}, {kThird, kThird, kThird}},
        // +inf: m = 0, the infinite difference clamps to 30, the others to -30.
        SoftmaxCase{"plus_inf",
                    {kInf, -100.0f, 0.0f},
                    {std::exp(30.0f) / (std::exp(30.0f) + kE30 + 1.0f), kE30 / (std::exp(30.0f) + kE30 + 1.0f),
                     1.0f / (std::exp(30.0f) + kE30 + 1.0f)}},
        // A gap above 30 floors at exp(-30) before normalising.
        SoftmaxCase{"gap_above_30", {0.0f, -45.0f}, {1.0f / (1.0f + kE30), kE30 / (1.0f + kE30)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Softmax, ChunkedRowsMatchOneRowAtATimeAndShapesAreChecked) {
  // Enough rows for several chunks; every row must equal its own one-row answer.
  const std::size_t n = 9000;
  std::vector<std::vector<float>> raw(3, std::vector<float>(n));
  for (std::size_t i = 0; i < n; ++i) {
    raw[0][i] = static_cast<float>(i % 17) * 0.37f - 3.0f;
    raw[1][i] = static_cast<float>(i % 5) * -1.1f;
    // NaN falls on every 101st row. Of the rows compared below, row 0 is one of these.
    raw[2][i] = i % 101 == 0 ? kNaN : static_cast<float>(i % 3);
  }
  std::vector<float> p;
  ASSERT_TRUE(multiclass_softmax(raw, 3, n, p).has_value());
  ASSERT_EQ(p.size(), 3 * n);
  // The stride visits ten rows, 0 to 8973, spread over the whole range.
  for (std::size_t i = 0; i < n; i += 997) {
    const auto one = softmax_row({raw[0][i], raw[1][i], raw[2][i]});
    // Row i starts at i * 3 in the flat output, with its three classes next to each other.
    for (std::size_t j = 0; j < 3; ++j) EXPECT_TRUE(same_bits(p[i * 3 + j], one[j]));
  }
  auto bad_k = multiclass_softmax(raw, 4, n, p);
  ASSERT_FALSE(bad_k.has_value());
  EXPECT_EQ(bad_k.error().message, "multiclass softmax has 3 raw columns, expected 4");
  // Only the middle column gets shorter, so the check has to look at each class and name the one
  // that fails.
  raw[1].pop_back();
  auto bad_n = multiclass_softmax(raw, 3, n, p);
  ASSERT_FALSE(bad_n.has_value());
  EXPECT_EQ(bad_n.error().message, "multiclass softmax raw class 1 has 8999 rows, expected 9000");
}

struct LabelCase {
  const char* name;
  float label;
  std::string error;  // empty: accepted as class 0
};

class Labels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(Labels, IndexOrNamedFailure) {
  const LabelCase& c = GetParam();
  // The tested label is in the third place, hence label[2] in the messages. The valid labels
  // before it show that the index is that of the failing row.
  const std::vector<float> y{1.0f, 2.0f, c.label};
  auto r = multiclass_class_indices(y, 3);
  if (c.error.empty()) {
    ASSERT_TRUE(r.has_value());
    // Negative zero equals zero, so it is accepted as class 0 in spite of its sign.
    EXPECT_EQ(*r, (std::vector<std::uint32_t>{1, 2, 0}));
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// 1e10 is a whole number and passes the integer check, but it exceeds 32 bits; the conversion
// stops at 4294967295, and that value appears in the range error. For three classes the valid
// labels are 0 to 2, so 3 is the first one refused.
INSTANTIATE_TEST_SUITE_P(
    Values, Labels,
    ::testing::Values(LabelCase{"minus_zero", -0.0f, ""},
                      LabelCase{"fraction", 2.5f, "multiclass label[2] must be a non-negative integer, got 2.5"},
                      LabelCase{"negative", -1.0f, "multiclass label[2] must be a non-negative integer, got -1"},
                      LabelCase{"inf", kInf, "multiclass label[2] must be a non-negative integer, got inf"},
                      LabelCase{"nan", kNaN, "multiclass label[2] must be a non-negative integer, got NaN"},
                      LabelCase{"saturated", 1e10f, "multiclass label[2] = 4294967295 >= n_classes 3"},
                      LabelCase{"range", 3.0f, "multiclass label[2] = 3 >= n_classes 3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InitScores, WeightedSharesWithAbsentClassFloor) {
  const std::vector<std::uint32_t> cls{0, 0, 2, 2};
  const std::vector<float> w{1.0f, 2.0f, 0.5f, 0.5f};
  auto r = multiclass_init_scores(cls, w, 3);
  ASSERT_TRUE(r.has_value());
  // Class 0 weighs 1 + 2 = 3 and class 2 weighs 0.5 + 0.5 = 1, of a total of 4.
  EXPECT_EQ((*r)[0], std::log(3.0 / 4.0));
  // Class 1 has no rows. Its share is raised to 1e-12, because the logarithm of 0 would be minus
  // infinity.
  EXPECT_EQ((*r)[1], std::log(1e-12));
  EXPECT_NEAR((*r)[1], -27.631, 1e-3);
  EXPECT_EQ((*r)[2], std::log(1.0 / 4.0));
  // No rows at all, and rows whose weights are all zero: either way the total is 0 and no share
  // can be formed.
  for (const auto& [c, ws] : std::vector<std::pair<std::vector<std::uint32_t>, std::vector<float>>>{
           {{}, {}}, {{0, 1}, {0.0f, 0.0f}}}) {
    auto bad = multiclass_init_scores(c, ws, 2);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "multiclass init: non-positive total weight");
  }
}

TEST(GradHess, ExactValuesAndHessianFloor) {
  // Rows: (p0, p1) with class index and weight.
  const std::vector<float> probs{0.25f, 0.75f, 0.0f, 1.0f, 1.0f, 0.0f, 0.5f, 0.5f};
  const std::vector<std::uint32_t> cls{1, 0, 0, 1};
  const std::vector<float> w{2.0f, 1.0f, 3.0f, 0.0f};
  GradHess gh;
  ASSERT_TRUE(softmax_grad_hess(probs, cls, w, 0, 2, gh).has_value());
  // The gradient is (p - 1) * w on rows of the requested class and p * w on the others. For class
  // 0: row 0 gives 0.25 * 2 = 0.5, row 1 gives (0 - 1) * 1 = -1, row 2 gives (1 - 1) * 3 = 0, and
  // row 3 has no weight.
  EXPECT_EQ(gh.g, (std::vector<float>{0.5f, -1.0f, 0.0f, 0.0f}));
  // The floor applies after weighting: row 3 has p = 0.5 and would be well above it, but its zero
  // weight brings the product to 0.
  const float floor = 1e-16f;
  EXPECT_TRUE(same_bits(gh.h[0], (1.0f - 0.25f) * (2.0f * 0.25f)));
  EXPECT_TRUE(same_bits(gh.h[1], floor));  // p = 0
  EXPECT_TRUE(same_bits(gh.h[2], floor));  // p = 1
  EXPECT_TRUE(same_bits(gh.h[3], floor));  // w = 0
  auto bad_c = softmax_grad_hess(probs, cls, w, 2, 2, gh);
  ASSERT_FALSE(bad_c.has_value());
  EXPECT_EQ(bad_c.error().message, "multiclass gradient class 2 >= n_classes 2");
  // Four labels and two classes need eight probabilities; seven would leave the last row
  // incomplete.
  auto bad_len = softmax_grad_hess(std::span<const float>(probs).first(7), cls, w, 0, 2, gh);
  ASSERT_FALSE(bad_len.has_value());
  EXPECT_EQ(bad_len.error().message, "multiclass gradient probability len 7 != n*K 8");
}

// The one-pass pairs of all classes against the two-step path (probabilities,
// then one class at a time), bit for bit: special scores and weights, and
// class counts that change the block size, over several blocks.
TEST(GradHess, OnePassOverAllClassesEqualsTheTwoStepPath) {
  for (const std::uint32_t k : {2u, 5u, 40u}) {
    // 9001 is prime, so any block size from 2 to 9000 leaves a shorter last block.
    const std::size_t n = 9001;
    std::vector<std::vector<float>> raw(k, std::vector<float>(n));
    std::vector<std::uint32_t> cls(n);
    std::vector<float> w(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::uint32_t c = 0; c < k; ++c) raw[c][i] = static_cast<float>((i * (c + 3)) % 23) * 0.61f - 7.0f;
      // These assignments may hit the same cell, and the later one wins. Row 0 meets all four
      // conditions: with k = 2 it ends as -inf and 1e30, with k = 5 it keeps -inf in class 0, +inf
      // in class 1 and 1e30 in class 4.
      if (i % 97 == 0) raw[i % k][i] = kNaN;
      if (i % 89 == 0) raw[(i + 1) % k][i] = kInf;
      if (i % 83 == 0) raw[0][i] = -kInf;
      if (i % 79 == 0) raw[k - 1][i] = 1e30f;
      cls[i] = static_cast<std::uint32_t>((i * 7) % k);
      // Zero weights and weights of 1e-30 both push the hessian below its floor of 1e-16; the
      // remaining weights run from 0.5 to 3.5.
      w[i] = i % 31 == 0 ? 0.0f : (i % 37 == 0 ? 1e-30f : static_cast<float>(i % 4) + 0.5f);
    }
    std::vector<float> probs;
    ASSERT_TRUE(multiclass_softmax(raw, k, n, probs).has_value());
    // The list has one entry per class but the entries are empty; the call gives each its n
    // values.
    std::vector<GradHess> fused(k);
    ASSERT_TRUE(multiclass_grad_hess(raw, cls, w, k, fused).has_value());
    for (std::uint32_t c = 0; c < k; ++c) {
      GradHess one;
      ASSERT_TRUE(softmax_grad_hess(probs, cls, w, c, k, one).has_value());
      // The sizes must hold before memcmp reads n floats from each array.
      ASSERT_EQ(fused[c].g.size(), n);
      ASSERT_EQ(fused[c].h.size(), n);
      EXPECT_EQ(std::memcmp(fused[c].g.data(), one.g.data(), n * sizeof(float)), 0) << k << " " << c;
      EXPECT_EQ(std::memcmp(fused[c].h.data(), one.h.data(), n * sizeof(float)), 0) << k << " " << c;
    }
  }
  // The shape failures are the two-step path's, in its order.
  std::vector<std::vector<float>> raw(3, std::vector<float>(4, 0.0f));
  const std::vector<std::uint32_t> cls{0, 1, 2, 0};
  const std::vector<float> w(4, 1.0f);
  std::vector<GradHess> gh(3);
  auto bad_k = multiclass_grad_hess(raw, cls, w, 4, gh);
  ASSERT_FALSE(bad_k.has_value());
  EXPECT_EQ(bad_k.error().message, "multiclass softmax has 3 raw columns, expected 4");
  // Labels and weights agree on three rows here, so the raw columns with their four rows are what
  // is reported.
  auto bad_rows = multiclass_grad_hess(raw, std::span<const std::uint32_t>(cls).first(3),
                                         std::span<const float>(w).first(3), 3, gh);
  ASSERT_FALSE(bad_rows.has_value());
  EXPECT_EQ(bad_rows.error().message, "multiclass softmax raw class 0 has 4 rows, expected 3");
  // Now the labels alone are cut to three; weights and raw columns still have four rows, and the
  // error names the weights.
  auto bad_len = multiclass_grad_hess(raw, std::span<const std::uint32_t>(cls).first(3), w, 3, gh);
  ASSERT_FALSE(bad_len.has_value());
  EXPECT_EQ(bad_len.error().message, "multiclass gradient weight len 4 != label len 3");
}

TEST(Deviance, MeanNegativeLogLikelihoodWithUnderflowCap) {
  // Row 0: equal scores (p = 1/2); row 1: true class 40 below the other
  // (clamped at exp(-30)); row 2: +inf in the other class (m = 0, clamp 30).
  const std::vector<std::vector<float>> raw{{0.0f, 0.0f, kInf}, {0.0f, -40.0f, 0.0f}};
  const std::vector<std::uint32_t> cls{0, 1, 1};
  const std::vector<float> w{1.0f, 2.0f, 4.0f};
  // Receives one weighted loss per evaluated row and is reused by the later calls, each of which
  // overwrites it.
  std::vector<double> scratch;
  const std::vector<std::uint64_t> rows{0, 1, 2};
  auto r = multiclass_deviance(raw, cls, w, rows, scratch);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(scratch.size(), 3u);
  EXPECT_EQ(scratch[0], -std::log(1.0 / 2.0));
  // The exponential is taken in float and only then widened. Taking it in double would give other
  // digits and break the exact comparison.
  const double e30 = static_cast<double>(std::exp(-30.0f));
  EXPECT_EQ(scratch[1], -std::log(e30 / (1.0 + e30)) * 2.0);
  // +inf row: m = 0, so the true class sits at exp(0) against exp(30).
  const double big = static_cast<double>(std::exp(30.0f));
  EXPECT_EQ(scratch[2], -std::log(1.0 / (big + 1.0)) * 4.0);
  // The sum of the weighted losses is divided by the total weight, 1 + 2 + 4 = 7, not by the
  // number of rows.
  EXPECT_EQ(*r, (scratch[0] + scratch[1] + scratch[2]) / 7.0);
  // A true-class probability that does not exist (a NaN score) floors at
  // 1e-30: the row adds 69.0776 times its weight, not infinity.
  const std::vector<std::vector<float>> nan_true{{0.0f}, {kNaN}};
  auto capped = multiclass_deviance(nan_true, std::vector<std::uint32_t>{1}, std::vector<float>{3.0f},
                                    std::vector<std::uint64_t>{0}, scratch);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(scratch[0], -std::log(1e-30) * 3.0);
  // The weight of 3 cancels out in the mean: 3 * 69.0776 / 3.
  EXPECT_NEAR(*capped, 69.0776, 1e-4);
  // First no rows to evaluate, then rows 0 and 1 with zero weight. The weight of 4 on row 2 does
  // not help, as only the listed rows count towards the total.
  for (const auto& [ws, rs] : std::vector<std::pair<std::vector<float>, std::vector<std::uint64_t>>>{
           {{1.0f, 2.0f, 4.0f}, {}}, {{0.0f, 0.0f, 4.0f}, {0, 1}}}) {
    auto bad = multiclass_deviance(raw, cls, ws, rs, scratch);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(bad.error().message, "multiclass deviance: non-positive total weight over eval rows");
  }
}

}  // namespace
}  // namespace vostrel
