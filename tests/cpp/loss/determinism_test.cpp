// Results do not depend on the pool width, and the different code paths of one
// loss (fused or separate passes, gradient-only, cached means) agree bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "loss_test_util.hpp"

namespace vostrel::test {
namespace VOSTREL_TEST_SCOPE {

const SquaredError se;
const Logistic lg;
const Poisson po;
const Gamma ga;
const Tweedie tw(1.5f);
const Tweedie tw_low(1.1f);

struct LossCase {
  const char* name;
  const Objective* obj;
  bool unit_y;  // targets in [0, 1]
  bool zeros;   // some y = 0 rows
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

const LossCase kLosses[] = {
    {"squared_error", &se, false, true}, {"logistic", &lg, true, true},  {"poisson", &po, false, true},
    {"gamma", &ga, false, false},        {"tweedie", &tw, false, true}, {"tweedie_1_1", &tw_low, false, true},
};

// Everything one width computes on one input.
struct PassOutputs {
  GradHess gh;
  GradHess fused_gh;
  GradHess from_mu_gh;
  float dev = 0;
  float fused_dev = 0;
};

PassOutputs run_all(const Objective& o, const Rows& r) {
  PassOutputs p;
  EXPECT_TRUE(o.grad_hess(r.y, r.raw, r.w, p.gh).has_value());
  auto d = o.deviance(r.y, r.raw, r.w);
  EXPECT_TRUE(d.has_value()) << outcome(d);
  p.dev = d.value_or(NAN);
  auto f = o.grad_hess_and_deviance(r.y, r.raw, r.w, p.fused_gh);
  EXPECT_TRUE(f.has_value()) << outcome(f);
  p.fused_dev = f.value_or(NAN);
  if (o.supports_incremental_mu()) {
    std::vector<double> mu(r.y.size());
    EXPECT_TRUE(o.refresh_mu(r.raw, mu).has_value());
    EXPECT_TRUE(o.grad_hess_from_mu(r.y, mu, r.w, p.from_mu_gh).has_value());
  }
  return p;
}

using WidthParam = std::tuple<LossCase, std::size_t>;

class WidthTest : public ::testing::TestWithParam<WidthParam> {};

TEST_P(WidthTest, BitIdenticalAcrossPoolWidths) {
  const auto& [lc, n] = GetParam();
  const Rows rows = random_rows(n, static_cast<std::uint32_t>(n) * 31u + 7u, lc.unit_y, lc.zeros);
  const PassOutputs ref = in_pool(1, [&] { return run_all(*lc.obj, rows); });
  ASSERT_EQ(ref.gh.g.size(), n);
  for (std::size_t width : {2u, 3u, 16u}) {
    SCOPED_TRACE(width);
    const PassOutputs p = in_pool(width, [&] { return run_all(*lc.obj, rows); });
    EXPECT_TRUE(same_bits(p.gh.g, ref.gh.g));
    EXPECT_TRUE(same_bits(p.gh.h, ref.gh.h));
    EXPECT_TRUE(same_bits(p.dev, ref.dev));
    EXPECT_TRUE(same_bits(p.fused_dev, ref.fused_dev));
    EXPECT_TRUE(same_bits(p.fused_gh.g, ref.fused_gh.g));
    EXPECT_TRUE(same_bits(p.from_mu_gh.g, ref.from_mu_gh.g));
    EXPECT_TRUE(same_bits(p.from_mu_gh.h, ref.from_mu_gh.h));
  }
  // Path equality within one width: the fused pass is grad_hess then deviance.
  EXPECT_TRUE(same_bits(ref.fused_gh.g, ref.gh.g));
  EXPECT_TRUE(same_bits(ref.fused_gh.h, ref.gh.h));
  EXPECT_TRUE(same_bits(ref.fused_dev, ref.dev));
  // Raw scores are inside (-30, 30): the cached means give grad_hess exactly.
  if (lc.obj->supports_incremental_mu()) {
    EXPECT_TRUE(same_bits(ref.from_mu_gh.g, ref.gh.g));
    EXPECT_TRUE(same_bits(ref.from_mu_gh.h, ref.gh.h));
  }
}

INSTANTIATE_TEST_SUITE_P(Objectives, WidthTest,
                         ::testing::Combine(::testing::ValuesIn(kLosses),
                                            ::testing::Values<std::size_t>(8191, 8192, 8193, 200000)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

class PathTest : public ::testing::TestWithParam<LossCase> {};

// Per-row outputs do not depend on how the rows are cut: a pass over slices
// gives the whole pass's g and h (row positions are global, chunks disjoint).
TEST_P(PathTest, SlicedPassesEqualWholePass) {
  const LossCase& lc = GetParam();
  const std::size_t n = 40000;
  const Rows rows = random_rows(n, 11, lc.unit_y, lc.zeros, 35.0f);  // some raw beyond the clamp
  GradHess whole;
  ASSERT_TRUE(in_pool(3, [&] { return lc.obj->grad_hess(rows.y, rows.raw, rows.w, whole); }).has_value());
  std::vector<float> g, h;
  for (std::size_t lo = 0; lo < n; lo += 777) {
    const std::size_t len = std::min<std::size_t>(777, n - lo);
    GradHess part;
    ASSERT_TRUE(lc.obj
                    ->grad_hess(FloatSpan(rows.y).subspan(lo, len), FloatSpan(rows.raw).subspan(lo, len),
                                FloatSpan(rows.w).subspan(lo, len), part)
                    .has_value());
    g.insert(g.end(), part.g.begin(), part.g.end());
    h.insert(h.end(), part.h.begin(), part.h.end());
  }
  EXPECT_TRUE(same_bits(g, whole.g));
  EXPECT_TRUE(same_bits(h, whole.h));
}

// grad_only equals grad_hess for the losses whose hessian varies; for squared
// error it equals it whenever h has to be recomputed.
TEST_P(PathTest, GradOnlyEqualsGradHess) {
  const LossCase& lc = GetParam();
  const Rows rows = random_rows(20000, 5, lc.unit_y, lc.zeros);
  GradHess a, b;
  ASSERT_TRUE(lc.obj->grad_hess(rows.y, rows.raw, rows.w, a).has_value());
  ASSERT_TRUE(lc.obj->grad_only(rows.y, rows.raw, rows.w, b).has_value());
  EXPECT_TRUE(same_bits(a.g, b.g));
  EXPECT_TRUE(same_bits(a.h, b.h));
  // A second call on the kept buffers still matches (reused hessians stay valid).
  ASSERT_TRUE(lc.obj->grad_only(rows.y, rows.raw, rows.w, b).has_value());
  EXPECT_TRUE(same_bits(a.g, b.g));
  EXPECT_TRUE(same_bits(a.h, b.h));
}

// Bad rows in several chunks: one of their errors comes back, whatever the width.
TEST_P(PathTest, ChunkFailureNamesABadRow) {
  const LossCase& lc = GetParam();
  Rows rows = random_rows(100000, 3, lc.unit_y, lc.zeros);
  rows.raw[10] = NAN;
  rows.raw[90000] = NAN;
  for (std::size_t width : {1u, 4u}) {
    GradHess out;
    auto r = in_pool(width, [&] { return lc.obj->grad_hess_and_deviance(rows.y, rows.raw, rows.w, out); });
    ASSERT_FALSE(r.has_value());
    const std::string& m = r.error().message;
    EXPECT_TRUE(m.ends_with(" raw[10] must be finite, got NaN") || m.ends_with(" raw[90000] must be finite, got NaN"))
        << m;
    if (lc.obj == &se) {  // serial: the first bad row
      EXPECT_EQ(m, "squared-error raw[10] must be finite, got NaN");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Objectives, PathTest, ::testing::ValuesIn(kLosses),
                         [](const auto& info) { return std::string(info.param.name); });

// A cached mean that drifted is clamped before use; raw beyond the clamp
// refreshes to the clamped exponential, so the paths still agree there.
TEST(IncrementalMu, AgreesWithGradHessAtTheClamp) {
  const std::vector<float> y{0, 1, 2, 0.5f}, raw{30, -30, 45, -45}, w{1, 2, 0, 3};
  std::vector<double> mu(4);
  ASSERT_TRUE(po.refresh_mu(raw, mu).has_value());
  GradHess a, b;
  ASSERT_TRUE(po.grad_hess(y, raw, w, a).has_value());
  ASSERT_TRUE(po.grad_hess_from_mu(y, mu, w, b).has_value());
  EXPECT_TRUE(same_bits(a.g, b.g));
  EXPECT_TRUE(same_bits(a.h, b.h));
}

}  // namespace
}  // namespace vostrel::test

namespace vostrel::test {
namespace VOSTREL_TEST_SCOPE {

// Each chunk sums its own rows from 0 and the chunk sums are added in order.
// Rows 0 and 1 put 2^24 + 1 in chunk 0 (half-way between two float32 values);
// every further row adds 2^-29, half an ulp there, so inside chunk 0 they
// vanish, while chunk 1's own sum, 2^-16, survives and tips the float32
// rounding up. One running sum over all rows would give 2^24.
TEST(DevianceReduction, ChunkSumsAddedInChunkOrder) {
  auto rows_of = [](std::size_t n) {
    Rows r{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f), std::vector<float>(n, 0x1p-30f)};
    r.w[0] = 0x1p23f;
    r.w[1] = 0.5f;
    return r;
  };
  const Rows two_chunks = rows_of(2 * kLossChunkRows);
  const Rows one_piece = rows_of(kLossChunkRows - 1);
  for (std::size_t width : {1u, 2u, 16u}) {
    SCOPED_TRACE(width);
    auto d2 = in_pool(width, [&] { return po.deviance(two_chunks.y, two_chunks.raw, two_chunks.w); });
    ASSERT_TRUE(d2.has_value());
    EXPECT_EQ(*d2, 16777218.0f);
    GradHess out;
    auto f2 = in_pool(width, [&] {
      return po.grad_hess_and_deviance(two_chunks.y, two_chunks.raw, two_chunks.w, out);
    });
    ASSERT_TRUE(f2.has_value());
    EXPECT_EQ(*f2, 16777218.0f);
    auto d1 = in_pool(width, [&] { return po.deviance(one_piece.y, one_piece.raw, one_piece.w); });
    ASSERT_TRUE(d1.has_value());
    EXPECT_EQ(*d1, 16777216.0f);
  }
}

}  // namespace
}  // namespace vostrel::test
