// Ridge refit: the packed factorisation against a plain full-matrix
// reference, the jitter fallback, the iteration and line-search limits, the
// post-refit monotone clamp and width independence.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <bit>
#include <random>

#include "engine/boost/ridge/ridge_refit.hpp"
#include "engine/boost/round/round_loop.hpp"
#include "support/fit_fixtures.hpp"
#include "support/interrupt_fixtures.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::objective;

// Straightforward full-matrix Cholesky and solves, same summation order.
bool full_reference(const std::vector<double>& a, std::size_t p, const std::vector<double>& b, std::vector<double>& x) {
  std::vector<double> l(p * p, 0.0);
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double dot = 0.0;
      for (std::size_t k = 0; k < j; ++k) dot += l[i * p + k] * l[j * p + k];
      const double t = a[i * p + j] - dot;
      if (i == j) {
        if (!(std::isfinite(t) && t > 0.0)) return false;
        l[i * p + i] = std::sqrt(t);
      } else {
        l[i * p + j] = t / l[j * p + j];
      }
    }
  std::vector<double> y(p);
  for (std::size_t i = 0; i < p; ++i) {
    double dot = 0.0;
    for (std::size_t k = 0; k < i; ++k) dot += l[i * p + k] * y[k];
    y[i] = (b[i] - dot) / l[i * p + i];
  }
  x.assign(p, 0.0);
  for (std::size_t i = p; i-- > 0;) {
    double dot = 0.0;
    for (std::size_t k = i + 1; k < p; ++k) dot += l[k * p + i] * x[k];
    x[i] = (y[i] - dot) / l[i * p + i];
  }
  return true;
}

// The factor of `s` into a fresh buffer whose old contents must not matter,
// copied back over `s`; false on a bad pivot.
bool factor_in_place(std::vector<double>& s, std::size_t p, double shift = 0.0) {
  std::vector<double> l(s.size(), std::nan(""));
  const Result<bool> r = cholesky_packed(s, shift, l, p);
  EXPECT_TRUE(r.has_value());
  if (!r || !*r) return false;
  s = std::move(l);
  return true;
}

class PackedVsFull : public ::testing::TestWithParam<std::size_t> {};
TEST_P(PackedVsFull, BitIdenticalSolutions) {
  const std::size_t trees = GetParam();
  const std::size_t p = trees * kRefitSlots;
  std::mt19937_64 gen(trees);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // A Gram matrix filled as the refit fills it, a_k * (a_j * h), plus ridge.
  std::vector<double> full(p * p, 0.0), packed(p * (p + 1) / 2, 0.0), b(p, 0.0);
  std::vector<double> alpha(trees);
  for (auto& a : alpha) a = 0.5 + 0.5 * (u(gen) + 1.0);
  for (int row = 0; row < 500; ++row) {
    const double h = 0.1 + (u(gen) + 1.0);
    std::vector<std::size_t> c(trees);
    for (std::size_t j = 0; j < trees; ++j) c[j] = j * kRefitSlots + static_cast<std::size_t>((u(gen) + 1.0) * 3.99);
    for (std::size_t j = 0; j < trees; ++j) {
      b[c[j]] += u(gen) * (alpha[j] * h);
      for (std::size_t k = 0; k < trees; ++k) full[c[j] * p + c[k]] += alpha[k] * (alpha[j] * h);
      for (std::size_t k = 0; k <= j; ++k) packed[c[j] * (c[j] + 1) / 2 + c[k]] += alpha[k] * (alpha[j] * h);
    }
  }
  for (std::size_t i = 0; i < p; ++i) {
    full[i * p + i] += 0.5;
    packed[i * (i + 1) / 2 + i] += 0.5;
  }
  std::vector<double> xr, xp(p, 0.0);
  ASSERT_TRUE(full_reference(full, p, b, xr));
  ASSERT_TRUE(factor_in_place(packed, p));
  std::vector<double> work(packed.size());
  const Result<bool> solved = cholesky_solve_packed(packed, p, b, xp, work);
  ASSERT_TRUE(solved.has_value() && *solved);
  for (std::size_t i = 0; i < p; ++i) EXPECT_EQ(std::bit_cast<std::uint64_t>(xp[i]), std::bit_cast<std::uint64_t>(xr[i]));
}
// 20 and 40 trees span several factorization panels, with a ragged last one.
INSTANTIATE_TEST_SUITE_P(Table, PackedVsFull, ::testing::Values(1u, 3u, 10u, 20u, 41u));

TEST(CholeskyPacked, ZeroPivotFails) {
  std::vector<double> s{1.0, 0.0, 0.0};  // diag(1, 0)
  EXPECT_FALSE(factor_in_place(s, 2));
}

template <class F>
auto at_width_refit(std::size_t n, F&& f) {
  auto pool = parallel::build_pool(n);
  return parallel::install(**pool, f);
}

// A dense positive definite matrix (packed lower triangle) with a pivot made
// bad at `bad` when it is below p.
std::vector<double> spd_packed(std::size_t p, std::uint64_t seed, std::size_t bad = SIZE_MAX) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> m(p * p);
  for (double& v : m) v = u(gen);
  std::vector<double> s(p * (p + 1) / 2);
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double v = 0.0;
      for (std::size_t k = 0; k < p; ++k) v += m[i * p + k] * m[j * p + k];
      s[i * (i + 1) / 2 + j] = v + (i == j ? 1.0 : 0.0);
    }
  if (bad < p) s[bad * (bad + 1) / 2 + bad] = -1.0;
  return s;
}

TEST(CholeskyPacked, FactorBitsEqualAtEveryWidth) {
  for (std::size_t p : {63u, 64u, 65u, 130u, 257u}) {
    const std::vector<double> a = spd_packed(p, p);
    std::vector<double> one = a;
    ASSERT_TRUE(at_width_refit(1, [&] { return factor_in_place(one, p); }));
    for (std::size_t w : {2u, 4u, 7u}) {
      std::vector<double> other = a;
      ASSERT_TRUE(at_width_refit(w, [&] { return factor_in_place(other, p); }));
      for (std::size_t i = 0; i < one.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(one[i]), std::bit_cast<std::uint64_t>(other[i]))
            << "p " << p << " width " << w << " entry " << i;
    }
  }
}

TEST(CholeskyPacked, BadPivotInALaterPanelFails) {
  for (std::size_t bad : {0u, 64u, 100u, 129u}) {
    std::vector<double> s = spd_packed(130, 5, bad);
    EXPECT_FALSE(at_width_refit(4, [&] { return factor_in_place(s, 130); })) << bad;
  }
  for (std::size_t bad : {31u, 32u, 255u, 256u, 299u}) {
    std::vector<double> s = spd_packed(300, 6, bad);
    EXPECT_FALSE(at_width_refit(3, [&] { return factor_in_place(s, 300); })) << bad;
  }
}

// The plain row-by-row factorisation: every entry's sum from +0.0 in
// ascending k, the diagonal shifted first when the shift is not zero.
std::vector<double> plain_factor(std::vector<double> s, std::size_t p, double shift) {
  auto at = [](std::size_t i, std::size_t j) { return i * (i + 1) / 2 + j; };
  for (std::size_t i = 0; i < p; ++i) {
    if (shift != 0.0) s[at(i, i)] += shift;
    for (std::size_t j = 0; j <= i; ++j) {
      double dot = 0.0;
      for (std::size_t k = 0; k < j; ++k) dot += s[at(i, k)] * s[at(j, k)];
      const double t = s[at(i, j)] - dot;
      s[at(i, j)] = i == j ? std::sqrt(t) : t / s[at(j, j)];
    }
  }
  return s;
}

// Sizes around the blocking of the factorisation (narrow panels of 32
// columns inside panels of 256, tiles of 16 columns), ragged tails included.
TEST(CholeskyPacked, FactorEqualsThePlainLoopBitForBit) {
  for (std::size_t p : {1u, 2u, 17u, 33u, 255u, 257u, 300u, 545u}) {
    const std::vector<double> a = spd_packed(p, 100 + p);
    for (double shift : {0.0, 0.375}) {
      const std::vector<double> want = plain_factor(a, p, shift);
      for (std::size_t w : {1u, 8u}) {
        std::vector<double> got = a;
        ASSERT_TRUE(at_width_refit(w, [&] { return factor_in_place(got, p, shift); }));
        for (std::size_t i = 0; i < want.size(); ++i)
          ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
              << "p " << p << " shift " << shift << " width " << w << " entry " << i;
      }
    }
  }
}

struct Ensemble {
  test::Data d;
  std::vector<WeightedTree> trees;
  std::vector<float> raw, w;
  std::vector<std::uint32_t> rows;
  float f0 = 0.0f;
};

ObliviousTree tree_of(std::uint8_t depth, std::uint32_t axis, std::uint8_t bin, float base) {
  ObliviousTree t;
  t.depth = depth;
  for (std::uint8_t l = 0; l < depth; ++l) t.splits.push_back(Split{(axis + l) % 3, static_cast<std::uint8_t>(bin + 20 * l), false});
  t.leaves.assign(8, 0.0f);
  for (std::size_t i = 0; i < 8; ++i) t.leaves[i] = base * static_cast<float>(static_cast<int>(i) - 3);
  return t;
}

Ensemble ensemble(std::uint8_t depth, std::size_t n_trees, std::size_t n = 2000) {
  Ensemble e{test::make_data(n, 3, 5), {}, {}, {}, {}, 0.0f};
  for (std::size_t j = 0; j < n_trees; ++j)
    e.trees.push_back(WeightedTree{j % 2 ? 0.5f : 1.0f,
                                   tree_of(depth, static_cast<std::uint32_t>(j), static_cast<std::uint8_t>(60 + 13 * j), 0.05f)});
  e.w.assign(n, 1.0f);
  for (std::size_t r = 0; r < n; ++r) e.rows.push_back(static_cast<std::uint32_t>(r));
  std::vector<std::span<const std::uint8_t>> views(e.d.design.columns.begin(), e.d.design.columns.end());
  e.raw.assign(n, e.f0);
  for (const WeightedTree& t : e.trees) {
    for (std::size_t r = 0; r < n; ++r) {
      std::uint32_t leaf = 0;
      for (std::size_t l = 0; l < t.tree.splits.size(); ++l)
        if (goes_left(t.tree.splits[l], views[t.tree.splits[l].axis][r])) leaf |= 1u << l;
      e.raw[r] += t.weight * t.tree.leaves[leaf];
    }
  }
  return e;
}

RefitContext context(const Ensemble& e, const Objective& obj, std::span<const float> y) {
  RefitContext c;
  c.objective = &obj;
  c.binned = &e.d.design;
  c.y = y;
  c.weight = e.w;
  c.rows = e.rows;
  c.f0 = e.f0;
  return c;
}

TEST(RidgeRefit, UnusedSlotsNeedJitterAndMoveTowardZero) {
  Ensemble e = ensemble(2, 3);
  for (auto& t : e.trees) t.tree.leaves[6] = 0.5f;  // an unreachable slot
  RefitTrace trace;
  RefitConfig cfg;
  cfg.l2 = 0.0f;
  cfg.max_iter = 1;
  auto r = refit_leaves(cfg, context(e, objective(SingleOutputLoss::SquaredError), e.d.y), e.trees, e.raw, &trace);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_GT(trace.jitter_attempts, 1u);
  EXPECT_EQ(trace.iterations, 1u);
  EXPECT_EQ(trace.accepted, 1u);
  for (const auto& t : e.trees) EXPECT_LT(std::fabs(t.tree.leaves[6]), 0.5f);
}

TEST(RidgeRefit, MaxIterBoundsTheNewtonSteps) {
  for (std::uint8_t it : {1, 3}) {
    Ensemble e = ensemble(3, 4);
    RefitTrace trace;
    RefitConfig cfg;
    cfg.l2 = 1.0f;
    cfg.max_iter = it;
    const auto& obj = objective(SingleOutputLoss::Poisson);
    ASSERT_TRUE(refit_leaves(cfg, context(e, obj, e.d.yp), e.trees, e.raw, &trace).has_value());
    EXPECT_LE(trace.iterations, it);
    EXPECT_GE(trace.iterations, 1u);
    if (it == 1) {
      EXPECT_EQ(trace.iterations, 1u);
    }
  }
}

TEST(RidgeRefit, RefitLowersTrainingDevianceAndKeepsRawConsistent) {
  Ensemble e = ensemble(3, 5);
  const auto& obj = objective(SingleOutputLoss::SquaredError);
  const float before = *obj.deviance(e.d.y, e.raw, e.w);
  RefitConfig cfg;
  cfg.l2 = 1.0f;
  ASSERT_TRUE(refit_leaves(cfg, context(e, obj, e.d.y), e.trees, e.raw).has_value());
  EXPECT_LT(*obj.deviance(e.d.y, e.raw, e.w), before);
  // raw follows the float64 solution, the leaves its float32 rounding.
  std::vector<std::span<const std::uint8_t>> views(e.d.design.columns.begin(), e.d.design.columns.end());
  for (std::size_t r = 0; r < e.raw.size(); r += 97) {
    double v = e.f0;
    for (const auto& t : e.trees) {
      std::uint32_t leaf = 0;
      for (std::size_t l = 0; l < t.tree.splits.size(); ++l)
        if (goes_left(t.tree.splits[l], views[t.tree.splits[l].axis][r])) leaf |= 1u << l;
      v += static_cast<double>(t.weight) * t.tree.leaves[leaf];
    }
    EXPECT_NEAR(e.raw[r], v, 1e-5);
  }
}

// Squared-error gradients, a deviance that only ever gets worse.
class Worsening final : public test::ForwardingObjective {
 public:
  Worsening() : ForwardingObjective(SingleOutputLoss::SquaredError) {}
  mutable int calls = 0;
  Result<float> deviance(FloatSpan, FloatSpan, FloatSpan) const override { return calls++ == 0 ? 1.0f : 2.0f; }
};

TEST(RidgeRefit, ThirtyTwoRejectionsLeaveEverythingAsItWas) {
  Ensemble e = ensemble(3, 2);
  const auto trees0 = e.trees;
  const auto raw0 = e.raw;
  Worsening obj;
  RefitTrace trace;
  RefitConfig cfg;
  cfg.l2 = 1.0f;
  ASSERT_TRUE(refit_leaves(cfg, context(e, obj, e.d.y), e.trees, e.raw, &trace).has_value());
  EXPECT_EQ(trace.last_tries, 32u);
  EXPECT_EQ(trace.accepted, 0u);
  EXPECT_EQ(obj.calls, 33);
  EXPECT_EQ(e.trees, trees0);
  EXPECT_EQ(e.raw, raw0);
}

TEST(RidgeRefit, MonotoneClampRunsEvenWithoutAnAcceptedStep) {
  Ensemble e = ensemble(1, 1);
  e.trees[0].tree.splits[0].axis = 0;
  e.trees[0].tree.leaves[0] = 1.0f;  // right (larger bins) below left would break "increasing"
  e.trees[0].tree.leaves[1] = 2.0f;
  Worsening obj;
  std::vector<MonotoneSign> signs{MonotoneSign::Increasing, MonotoneSign::NoSign, MonotoneSign::NoSign};
  RefitContext c = context(e, obj, e.d.y);
  c.monotone = std::span<const MonotoneSign>(signs);
  RefitConfig cfg;
  cfg.l2 = 1.0f;
  ASSERT_TRUE(refit_leaves(cfg, c, e.trees, e.raw).has_value());
  EXPECT_EQ(e.trees[0].tree.leaves[0], e.trees[0].tree.leaves[1]);
  EXPECT_EQ(e.raw[0], 1.5f);
}

TEST(RidgeRefit, DeepTreeLeafIsTheLookupError) {
  Ensemble e = ensemble(3, 1);
  e.trees[0].tree = tree_of(4, 0, 50, 0.01f);
  e.trees[0].tree.leaves.assign(16, 0.0f);
  RefitConfig cfg;
  auto r = refit_leaves(cfg, context(e, objective(SingleOutputLoss::SquaredError), e.d.y), e.trees, e.raw);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("leaf membership value ", 0), 0u) << r.error().message;
}

// A row fails at its first tree with a non-finite weight or a leaf the 8
// slots cannot address, the weight first: tree 1 sends every row to a leaf
// past 7.
TEST(RidgeRefit, FirstBadTreeOfARowNamesTheError) {
  struct Case {
    std::size_t nan_weight;
    bool alpha_error;
  };
  for (const Case c : {Case{2, false}, Case{1, true}, Case{0, true}}) {
    Ensemble e = ensemble(3, 3);
    e.trees[1].tree = tree_of(4, 0, 50, 0.01f);
    e.trees[1].tree.splits[3] = Split{0, 255, true};
    e.trees[1].tree.leaves.assign(16, 0.0f);
    e.trees[c.nan_weight].weight = std::nanf("");
    RefitConfig cfg;
    cfg.l2 = 1.0f;
    auto r = refit_leaves(cfg, context(e, objective(SingleOutputLoss::SquaredError), e.d.y), e.trees, e.raw);
    ASSERT_FALSE(r.has_value());
    if (c.alpha_error) {
      EXPECT_EQ(r.error(), CoreError::invalid_input("refit tree alpha must be finite")) << c.nan_weight;
    } else {
      EXPECT_EQ(r.error().message.rfind("leaf membership value ", 0), 0u) << r.error().message;
    }
  }
}

// One iteration rebuilt the plain way (full matrix, both triangles, serial
// fill) gives the very bits of the packed, block-parallel refit.
// 7 trees fill one block of the normal system, 20 trees three (a ragged one).
class OneIteration : public ::testing::TestWithParam<std::size_t> {};
TEST_P(OneIteration, EqualsAFullMatrixReference) {
  Ensemble e = ensemble(3, GetParam(), 3000);
  const Objective& obj = objective(SingleOutputLoss::Poisson);
  const std::size_t T = e.trees.size(), P = T * kRefitSlots, n = e.raw.size();
  std::vector<std::span<const std::uint8_t>> views(e.d.design.columns.begin(), e.d.design.columns.end());
  GradHess gh;
  ASSERT_TRUE(obj.grad_hess(e.d.yp, e.raw, e.w, gh).has_value());
  std::vector<double> A(P * P, 0.0), b(P, 0.0), x;
  std::vector<std::size_t> c(T);
  for (std::size_t r = 0; r < n; ++r) {
    const double g = gh.g[r], h = gh.h[r];
    if (h <= 0.0) continue;
    const double z = (static_cast<double>(e.raw[r]) - g / h) - static_cast<double>(e.f0);
    for (std::size_t j = 0; j < T; ++j) {
      std::uint32_t leaf = 0;
      const auto& t = e.trees[j].tree;
      for (std::size_t l = 0; l < t.splits.size(); ++l)
        if (goes_left(t.splits[l], views[t.splits[l].axis][r])) leaf |= 1u << l;
      c[j] = j * kRefitSlots + leaf;
    }
    for (std::size_t j = 0; j < T; ++j) {
      const double a = e.trees[j].weight;
      b[c[j]] += z * (a * h);
      for (std::size_t k = 0; k < T; ++k) A[c[j] * P + c[k]] += static_cast<double>(e.trees[k].weight) * (a * h);
    }
  }
  for (std::size_t i = 0; i < P; ++i) A[i * P + i] += 2.0;
  ASSERT_TRUE(full_reference(A, P, b, x));
  RefitConfig cfg;
  cfg.l2 = 2.0f;
  cfg.max_iter = 1;
  RefitTrace trace;
  const std::vector<WeightedTree> before = e.trees;
  auto r = at_width_refit(4, [&] { return refit_leaves(cfg, context(e, obj, e.d.yp), e.trees, e.raw, &trace); });
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_EQ(trace.jitter_attempts, 1u);
  ASSERT_EQ(trace.accepted, 1u);
  // The accepted try moves each leaf the step 1/2^(tries-1) towards the solution.
  const double step = std::ldexp(1.0, -static_cast<int>(trace.last_tries - 1));
  for (std::size_t j = 0; j < T; ++j)
    for (std::size_t l = 0; l < kRefitSlots; ++l) {
      const double old = before[j].tree.leaves[l];
      EXPECT_EQ(e.trees[j].tree.leaves[l], static_cast<float>((x[j * kRefitSlots + l] - old) * step + old));
    }
}
INSTANTIATE_TEST_SUITE_P(Trees, OneIteration, ::testing::Values(7u, 20u));

TEST(RidgeRefit, SameResultAtEveryPoolWidth) {
  auto run = [] {
    Ensemble e = ensemble(3, 6, 20000);
    RefitConfig cfg;
    cfg.l2 = 0.5f;
    EXPECT_TRUE(refit_leaves(cfg, context(e, objective(SingleOutputLoss::Poisson), e.d.yp), e.trees, e.raw));
    return std::pair(e.trees, e.raw);
  };
  auto at = [&](std::size_t n) {
    auto pool = parallel::build_pool(n);
    return parallel::install(**pool, run);
  };
  const auto a = at(1);
  EXPECT_EQ(at(2), a);
  EXPECT_EQ(at(4), a);
}

// A real fit with the refit on, 70 trees (a 560-column system, past the
// first panel of the factorisation and over several fill blocks), gives the
// same trees and raw scores bit for bit at pool widths 1, 2 and 8.
TEST(RidgeRefit, RealFitIsBitIdenticalAtWidthsOneTwoAndEight) {
  const test::Data d = test::make_data(3000, 4, 77);
  BoostConfig c;
  c.n_trees = 70;
  c.learning_rate = 0.1f;
  c.pipeline.refit = RefitConfig{std::nullopt, 0.5f, 3};
  FitInputs in = test::inputs_for(SingleOutputLoss::Poisson, 3);
  in.interaction.max_depth = 3;
  auto bits = [](const BoosterResult& r) {
    std::vector<std::uint32_t> out;
    for (float v : r.raw) out.push_back(std::bit_cast<std::uint32_t>(v));
    for (const WeightedTree& t : r.trees)
      for (float v : t.tree.leaves) out.push_back(std::bit_cast<std::uint32_t>(v));
    return out;
  };
  auto at = [&](std::size_t n) {
    auto r = at_width_refit(n, [&] { return run_booster(c, d.design, d.yp, in); });
    EXPECT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ(r->trees.size(), 70u);
    return bits(*r);
  };
  const auto one = at(1);
  EXPECT_EQ(at(2), one);
  EXPECT_EQ(at(8), one);
  c.pipeline.refit.reset();
  EXPECT_NE(at(8), one);  // the refit did move the leaves
}

// A refit beyond the machine's memory, or whose size overflows, is the
// caller's setting: invalid input naming the option, the tree count and the
// bytes. Without early stopping a fit refuses it before its first round.
TEST(RidgeRefit, SizeBeyondMemoryIsInvalidInput) {
  struct Case {
    std::size_t rows, trees;
    const char* prefix;  // nullptr: accepted
  };
  const Case cases[] = {
      {300, 200000, "invalid input: ridge_refit_l2: the refit of 200000 trees needs 20480132800000 bytes, more than the "},
      {300, std::size_t{1} << 40, "invalid input: ridge_refit_l2: the refit of 1099511627776 trees needs more than "},
      {300, 100, nullptr},
      {300, 0, nullptr},
  };
  for (const Case& c : cases) {
    const Result<void> r = check_refit_size(c.rows, c.trees, c.rows);
    if (c.prefix == nullptr) {
      EXPECT_TRUE(r) << c.trees;
      continue;
    }
    ASSERT_FALSE(r) << c.trees;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_TRUE(to_string(r.error()).starts_with(c.prefix)) << to_string(r.error());
  }
  const test::Data d = test::make_data(300, 3, 5);
  BoostConfig c;
  c.n_trees = 200000;
  c.pipeline.refit = RefitConfig{std::nullopt, 1.0f, 5};
  int rounds = 0;
  auto hook = std::make_shared<ProgressHook>();
  hook->on_progress = [&](const FitProgress&) { return ++rounds > 0; };
  c.progress_hook = hook;
  const auto r = run_booster(c, d.design, d.y, test::inputs_for(SingleOutputLoss::SquaredError, 3));
  ASSERT_FALSE(r);
  EXPECT_TRUE(to_string(r.error()).starts_with("invalid input: ridge_refit_l2: the refit of 200000 trees needs "));
  EXPECT_EQ(rounds, 0);
}

// A raised interrupt flag ends the factorisation at its next panel, as
// every long step of an interruptible call ends: with the interrupted error.
TEST(RidgeRefit, InterruptedFactorisationStopsWithTheInterrupt) {
  const std::size_t p = 600;
  std::vector<double> a(p * (p + 1) / 2, 0.0), l(a.size(), 0.0);
  for (std::size_t i = 0; i < p; ++i) a[i * (i + 1) / 2 + i] = 1.0;
  std::atomic<bool> flag{true};
  {
    const parallel::InterruptScope scope(&flag);
    const Result<bool> r = cholesky_packed(a, 0.0, l, p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), "internal bug: the call was interrupted");
  }
  const Result<bool> again = cholesky_packed(a, 0.0, l, p);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
}

// A packed triangle of p rows that is positive definite by its diagonal,
// built in p^2 steps so large systems stay cheap to set up.
std::vector<double> dominant_packed(std::size_t p, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> s(p * (p + 1) / 2);
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j <= i; ++j) s[i * (i + 1) / 2 + j] = i == j ? static_cast<double>(p) + 1.0 : u(gen);
  return s;
}

// A value no step of the factorisation or the solve writes: the entries
// still holding it were not reached.
constexpr std::uint64_t kUnwritten = 0x7ff8dead0000beefull;
double unwritten() { return std::bit_cast<double>(kUnwritten); }
bool written(double v) { return std::bit_cast<std::uint64_t>(v) != kUnwritten; }

// The update of the trailing columns after the first 256-column panel runs in
// blocks of 64 rows, each sweeping 16-column strips: a flag raised once part
// of it is written lets the strip under way end and no further one start (one
// thread), so at most one strip's 64 x 16 entries are written after the raise,
// wherever in a block it goes up, and the factorisation fails with the
// interrupt. Never raised, the factor is the one made outside a call.
TEST(CholeskyPacked, TrailingUpdateStopsWithinAStripOfARaisedInterrupt) {
  const std::size_t p = 448, c0 = 256;  // trailing columns 256..447: 12 strips, 3 blocks
  const std::vector<double> a = dominant_packed(p, 11);
  auto trailing_written = [&](const std::vector<double>& l) {
    std::size_t n = 0;
    for (std::size_t i = c0; i < p; ++i)
      for (std::size_t j = c0; j <= i; ++j) n += written(l[i * (i + 1) / 2 + j]) ? 1 : 0;
    return n;
  };
  // Raised after the first strip of the first block, and inside the second block.
  for (std::size_t threshold : {1u, 6000u}) {
    std::vector<double> l(a.size(), unwritten());
    std::size_t at_raise = 0;
    const auto run = at_width_refit(1, [&] {
      return test::raising(
          [&](const test::CheckPlace&) {
            at_raise = trailing_written(l);
            return at_raise >= threshold;
          },
          [&] { return cholesky_packed(a, 0.0, l, p); });
    });
    ASSERT_FALSE(run.result.has_value()) << threshold;
    EXPECT_EQ(to_string(run.result.error()), test::interrupted_text());
    const std::size_t after = trailing_written(l) - at_raise;
    EXPECT_GT(after, 0u) << threshold;
    EXPECT_LE(after, 64u * 16u) << threshold;
    EXPECT_EQ(run.observer->passed_after_raise(), 0u);
  }
  std::vector<double> outside(a.size(), unwritten()), inside(a.size(), unwritten());
  ASSERT_TRUE(at_width_refit(1, [&] { return cholesky_packed(a, 0.0, outside, p); }).value());
  const auto never = at_width_refit(1, [&] {
    return test::raising(test::never(), [&] { return cholesky_packed(a, 0.0, inside, p); });
  });
  ASSERT_TRUE(never.result.value());
  for (std::size_t i = 0; i < outside.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(inside[i]), std::bit_cast<std::uint64_t>(outside[i])) << i;
}

// The back solve's transpose of the factor runs in tiles of 64 columns: a flag
// raised once part of it is written lets the tile under way end and no
// further one start (one thread), so at most 64 columns of p rows are written
// after the raise, and the solve fails with the interrupt. Never raised, the
// solution is the one made outside a call.
TEST(CholeskyPacked, TransposeStopsWithinATileOfARaisedInterrupt) {
  const std::size_t p = 640;  // 10 tiles
  const std::vector<double> l = dominant_packed(p, 12);  // a factor with good pivots
  std::vector<double> b(p);
  for (std::size_t i = 0; i < p; ++i) b[i] = 0.25 * static_cast<double>(i % 7) - 0.5;
  auto count = [](const std::vector<double>& w) {
    return static_cast<std::size_t>(std::count_if(w.begin(), w.end(), written));
  };
  // Raised after the first tile, and after the third.
  for (std::size_t threshold : {1u, 100000u}) {
    std::vector<double> x(p, 0.0), work(l.size(), unwritten());
    std::size_t at_raise = 0;
    const auto run = at_width_refit(1, [&] {
      return test::raising(
          [&](const test::CheckPlace&) {
            at_raise = count(work);
            return at_raise >= threshold;
          },
          [&] { return cholesky_solve_packed(l, p, b, x, work); });
    });
    ASSERT_FALSE(run.result.has_value()) << threshold;
    EXPECT_EQ(to_string(run.result.error()), test::interrupted_text());
    const std::size_t after = count(work) - at_raise;
    EXPECT_GT(after, 0u) << threshold;
    EXPECT_LE(after, 64u * p) << threshold;
  }
  std::vector<double> x_out(p), x_in(p), work(l.size());
  ASSERT_TRUE(cholesky_solve_packed(l, p, b, x_out, work).value());
  const auto never = at_width_refit(1, [&] {
    return test::raising(test::never(), [&] { return cholesky_solve_packed(l, p, b, x_in, work); });
  });
  ASSERT_TRUE(never.result.value());
  for (std::size_t i = 0; i < p; ++i)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(x_in[i]), std::bit_cast<std::uint64_t>(x_out[i])) << i;
}

// Squared error whose gradients, once taken, mark that the refit's set-up is
// done and its first fill is next.
class MarksGradients final : public test::ForwardingObjective {
 public:
  MarksGradients() : ForwardingObjective(SingleOutputLoss::SquaredError) {}
  mutable std::atomic<bool> taken{false};
  Result<void> grad_hess(FloatSpan y, FloatSpan raw, FloatSpan w, GradHess& out) const override {
    taken = true;
    return inner.grad_hess(y, raw, w, out);
  }
};

// The fill of 8 trees is one task scanning every training row: it asks the
// flag at rows 0, 16384 and 32768 of 40,000, so a flag raised at its start
// or at one of those rows stops it at the next (one thread), and the refit
// fails with the interrupt at the check after the fill; raised at the last,
// the rest of the rows are read and that check stops it. Never raised, the
// refit gives the trees and raw scores it gives outside a call.
TEST(RidgeRefit, FillStopsWithinRowsOfARaisedInterrupt) {
  const Ensemble base = ensemble(3, 8, 40000);
  RefitConfig cfg;
  cfg.l2 = 0.5f;
  cfg.max_iter = 1;
  for (std::size_t k = 0; k < 4; ++k) {  // the task's check, then its rows' checks
    Ensemble e = base;
    MarksGradients obj;
    std::size_t fill_checks = 0;  // checks after the gradients, up to the raise
    const auto run = at_width_refit(1, [&] {
      return test::raising(
          [&](const test::CheckPlace&) { return obj.taken && fill_checks++ == k; },
          [&] { return refit_leaves(cfg, context(e, obj, e.d.y), e.trees, e.raw); });
    });
    ASSERT_FALSE(run.result.has_value()) << k;
    EXPECT_EQ(to_string(run.result.error()), test::interrupted_text());
    const std::vector<test::Check> checks = run.observer->checks();
    ASSERT_EQ(run.observer->passed_after_raise(), 0u);
    // After the raise: the next row's check (none after the last) and the fill's end.
    const std::size_t up = k < 3 ? 2 : 1;
    ASSERT_GE(checks.size(), up);
    for (std::size_t i = checks.size() - up; i < checks.size(); ++i) EXPECT_TRUE(checks[i].raised) << k;
    EXPECT_FALSE(checks[checks.size() - up - 1].raised) << k;
    EXPECT_EQ(e.trees, base.trees);
    EXPECT_EQ(e.raw, base.raw);
  }
  Ensemble outside = base, inside = base;
  const Objective& obj = objective(SingleOutputLoss::SquaredError);
  ASSERT_TRUE(at_width_refit(1, [&] {
    return refit_leaves(cfg, context(outside, obj, outside.d.y), outside.trees, outside.raw);
  }));
  const auto never = at_width_refit(1, [&] {
    return test::raising(test::never(), [&] {
      return refit_leaves(cfg, context(inside, obj, inside.d.y), inside.trees, inside.raw);
    });
  });
  ASSERT_TRUE(never.result.has_value());
  EXPECT_EQ(inside.trees, outside.trees);
  EXPECT_EQ(inside.raw, outside.raw);
  EXPECT_NE(inside.raw, base.raw);  // the refit did move the leaves
}

// `n_trees` trees over `n` rows with raw scores left at zero: for refits that
// stop in their set-up, before any score is read.
Ensemble unscored(std::size_t n_trees, std::size_t n) {
  Ensemble e{test::make_data(n, 3, 5), {}, {}, {}, {}, 0.0f};
  for (std::size_t j = 0; j < n_trees; ++j)
    e.trees.push_back(WeightedTree{1.0f, tree_of(3, static_cast<std::uint32_t>(j), static_cast<std::uint8_t>(60 + j % 100), 0.05f)});
  e.w.assign(n, 1.0f);
  e.raw.assign(n, 0.0f);
  for (std::size_t r = 0; r < n; ++r) e.rows.push_back(static_cast<std::uint32_t>(r));
  return e;
}

// The leaf membership (rows x trees bytes), the normal matrix and its factor
// are zeroed 16 MB at a time, the flag asked before each step. Counted as the
// checks a size adds to the set-up (all checks before the first gradients,
// whatever else it asks): 65,794 rows of 255 trees are just over 16 MB of
// membership, a row fewer just under, one step less; 256 trees (2048 leaf
// slots) make each triangle just over 16 MB, 255 just under, a step less for
// each. Raised at any check of the set-up, no further step begins (one thread).
TEST(RidgeRefit, ZeroingAsksTheInterruptEvery16MB) {
  RefitConfig cfg;
  cfg.l2 = 0.5f;
  cfg.max_iter = 1;
  // The checks before the first gradients, with the flag raised at the fill's first check.
  auto set_up_checks = [&](Ensemble e) {
    MarksGradients obj;
    std::size_t before = 0;
    const auto run = at_width_refit(1, [&] {
      return test::raising([&](const test::CheckPlace&) { return obj.taken || (++before, false); },
                           [&] { return refit_leaves(cfg, context(e, obj, e.d.y), e.trees, e.raw); });
    });
    EXPECT_FALSE(run.result.has_value());
    return before;
  };
  EXPECT_EQ(set_up_checks(unscored(255, 65794)), set_up_checks(unscored(255, 65793)) + 1);
  const Ensemble over_triangles = unscored(256, 100);
  const std::size_t set_up = set_up_checks(over_triangles);
  EXPECT_EQ(set_up, set_up_checks(unscored(255, 100)) + 2);
  const Objective& sq = objective(SingleOutputLoss::SquaredError);
  for (std::size_t k = 0; k < set_up; ++k) {
    Ensemble e = over_triangles;
    std::size_t seen = 0;
    const auto run = at_width_refit(1, [&] {
      return test::raising([&](const test::CheckPlace&) { return seen++ == k; },
                           [&] { return refit_leaves(cfg, context(e, sq, e.d.y), e.trees, e.raw); });
    });
    ASSERT_FALSE(run.result.has_value()) << k;
    EXPECT_EQ(to_string(run.result.error()), test::interrupted_text()) << k;
    EXPECT_EQ(run.observer->passed_after_raise(), 0u) << k;
  }
}

}  // namespace
}  // namespace vostrel
