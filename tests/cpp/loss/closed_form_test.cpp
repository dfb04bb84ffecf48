// Closed-form leaf coefficients against the row-wise deviances, their
// additivity and their evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <variant>

#include "loss_test_util.hpp"

namespace vostrel::test {
namespace VOSTREL_TEST_SCOPE {

using V = std::vector<float>;
using Leaves = std::vector<std::uint8_t>;

// Rows of a tree: |base| < 5, leaves spread over 0..n_leaves-1.
struct TreeRows {
  // Parallel lists: entry i of y, w, base and leaf describes one row, so all four must keep the
  // same length.
  V y, w, base;
  Leaves leaf;
};

// Builds the rows from one seeded generator. The number of draws per row varies, since the
// zero-target test and the second weight draw are conditional, so adding or moving a draw changes
// all later values.
TreeRows tree_rows(std::size_t n, std::uint32_t seed, bool positive_y, std::size_t n_leaves) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u01(0.0f, 1.0f);
  TreeRows t;
  for (std::size_t i = 0; i < n; ++i) {
    float y = 4.0f * u01(gen);
    // The shift keeps y above 0, which the gamma deviance requires; otherwise about 30% of the
    // targets become exactly 0 to cover the y = 0 terms.
    if (positive_y) y += 0.01f;
    else if (u01(gen) < 0.3f) y = 0.0f;
    t.y.push_back(y);
    t.w.push_back(u01(gen) < 0.05f ? 0.0f : 2.0f * u01(gen));
    t.base.push_back(4.9f * (2.0f * u01(gen) - 1.0f));
    // The cast holds leaf numbers up to 255, so n_leaves must be from 1 to 256; 0 would divide by
    // zero.
    t.leaf.push_back(static_cast<std::uint8_t>(gen() % n_leaves));
  }
  return t;
}

enum class Kind { Poisson, Gamma, Tweedie };

struct CfCase {
  const char* name;
  Kind kind;
  // Power handed to Tweedie; the Poisson and Gamma branches ignore it, so their cases carry 0.
  float rho;
};

void PrintTo(const CfCase& c, std::ostream* os) { *os << c.name; }

// Wraps the loss's own coefficient struct in the variant ClosedFormRecord, so one test body can
// serve both struct types. The weights come second here, while deviance takes them last.
Result<ClosedFormRecord> coeffs(const CfCase& c, FloatSpan y, FloatSpan w, FloatSpan base,
                                std::span<const std::uint8_t> leaf) {
  switch (c.kind) {
    case Kind::Poisson: return Poisson::closed_form_coeff(y, w, base, leaf);
    case Kind::Gamma: return Gamma::closed_form_coeff(y, w, base, leaf);
    case Kind::Tweedie: return Tweedie::closed_form_coeff(c.rho, y, w, base, leaf);
  }
  return fail(internal_error("unreachable"));
}

std::unique_ptr<Objective> objective(const CfCase& c) {
  switch (c.kind) {
    case Kind::Poisson: return std::make_unique<Poisson>();
    case Kind::Gamma: return std::make_unique<Gamma>();
    case Kind::Tweedie: return std::make_unique<Tweedie>(c.rho);
  }
  return nullptr;
}

ClosedFormRecord add(const ClosedFormRecord& a, const ClosedFormRecord& b) {
  ClosedFormRecord acc = a;
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Both records must hold the same struct: std::get throws std::bad_variant_access on a
        // mismatch. The sum lands in the copy acc, so a and b stay as they were.
        add_coeffs(x, std::get<T>(b));
      },
      acc);
  return acc;
}

const CfCase kCases[] = {
    {"poisson", Kind::Poisson, 0},
    {"gamma", Kind::Gamma, 0},
    {"tweedie_1_5", Kind::Tweedie, 1.5f},
    {"tweedie_1_2", Kind::Tweedie, 1.2f},
};

class ClosedFormTest : public ::testing::TestWithParam<CfCase> {};

// At v = 0 the record gives the row-wise deviance of the rows at their base
// scores; at other leaf values, the deviance at base + v.
TEST_P(ClosedFormTest, MatchesRowDeviance) {
  const CfCase& c = GetParam();
  const std::size_t n_leaves = 8;
  const TreeRows t = tree_rows(1000, 17, c.kind == Kind::Gamma, n_leaves);
  auto rec = coeffs(c, t.y, t.w, t.base, t.leaf);
  ASSERT_TRUE(rec.has_value()) << outcome(rec);
  auto obj = objective(c);

  auto row_dev = obj->deviance(t.y, t.base, t.w);
  ASSERT_TRUE(row_dev.has_value());
  const float at_zero = closed_form_deviance(*rec, V{}, n_leaves);
  EXPECT_NEAR(at_zero, *row_dev, 1e-5 * std::fabs(*row_dev));

  // One value per leaf. With |base| up to 4.9 and |v| up to 2 the scores stay within 6.9, well
  // inside the clamp at 30, beyond which exp(base + v) would stop splitting into exp(base) *
  // exp(v).
  const V v{0.3f, -0.7f, 1.1f, 0.0f, -2.0f, 0.25f, 0.9f, -0.1f};
  V raw(t.base.size());
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = t.base[i] + v[t.leaf[i]];
  auto moved = obj->deviance(t.y, raw, t.w);
  ASSERT_TRUE(moved.has_value());
  const float cf = closed_form_deviance(*rec, v, n_leaves);
  EXPECT_NEAR(cf, *moved, 1e-5 * std::fabs(*moved));
  // Leaves beyond n_leaves are not read, a table shorter than n_leaves counts as 0 beyond its end.
  EXPECT_EQ(closed_form_deviance(*rec, V{v.begin(), v.begin() + 3}, n_leaves),
            closed_form_deviance(*rec, V{v[0], v[1], v[2], 0, 0, 0, 0, 0, 9, 9}, n_leaves));
  EXPECT_EQ(closed_form_deviance(*rec, v, 300), cf);  // rows only in leaves < 8; 256+ adds nothing
}

// Records of two disjoint chunks add up to the record of all rows.
TEST_P(ClosedFormTest, ChunkRecordsAdd) {
  const CfCase& c = GetParam();
  const TreeRows t = tree_rows(1000, 23, c.kind == Kind::Gamma, 200);
  auto whole = coeffs(c, t.y, t.w, t.base, t.leaf);
  ASSERT_TRUE(whole.has_value());
  const std::size_t cut = 613;
  auto part = [&](std::size_t lo, std::size_t len) {
    return coeffs(c, FloatSpan(t.y).subspan(lo, len), FloatSpan(t.w).subspan(lo, len),
                  FloatSpan(t.base).subspan(lo, len), std::span<const std::uint8_t>(t.leaf).subspan(lo, len));
  };
  auto a = part(0, cut);
  auto b = part(cut, 1000 - cut);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Start from the empty record, as a chunk-order fold does.
  auto empty = part(0, 0);
  ASSERT_TRUE(empty.has_value());
  const ClosedFormRecord sum = add(add(*empty, *a), *b);
  // Relative bound for large values, absolute below 1: a sum of 250 may differ by 2.5e-10, one of
  // 0.01 by 1e-12. Regrouping a floating-point sum changes its rounding, so exact equality would
  // be too strict.
  auto near = [](double x, double y) { return std::fabs(x - y) <= 1e-12 * std::max(1.0, std::fabs(y)); };
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        const T& w = std::get<T>(*whole);
        EXPECT_EQ(s.max_abs_base, w.max_abs_base);
        EXPECT_TRUE(near(s.constant, w.constant));
        EXPECT_TRUE(near(s.weight_total, w.weight_total));
        // The two structs have different members, so a plain if would not compile; if constexpr
        // drops the branch that does not apply.
        if constexpr (std::is_same_v<T, ClosedFormCoeffs>) {
          EXPECT_EQ(s.scale, w.scale);
          for (std::size_t l = 0; l < 256; ++l) {
            EXPECT_TRUE(near(s.exp_coeff[l], w.exp_coeff[l])) << l;
            EXPECT_TRUE(near(s.lin_coeff[l], w.lin_coeff[l])) << l;
          }
        } else {
          // Powers are carried over, not summed: for rho = 1.5, adding three records must leave
          // low_power at -0.5, not -1.5.
          EXPECT_EQ(s.low_power, w.low_power);
          EXPECT_EQ(s.high_power, w.high_power);
          for (std::size_t l = 0; l < 256; ++l) {
            EXPECT_TRUE(near(s.low_coeff[l], w.low_coeff[l])) << l;
            EXPECT_TRUE(near(s.high_coeff[l], w.high_coeff[l])) << l;
          }
        }
      },
      sum);
}

// No rows: every sum is 0, the exponent(s) are still set.
TEST_P(ClosedFormTest, EmptyRecord) {
  const CfCase& c = GetParam();
  auto rec = coeffs(c, V{}, V{}, V{}, Leaves{});
  ASSERT_TRUE(rec.has_value());
  std::visit(
      [&](const auto& r) {
        EXPECT_EQ(r.constant, 0.0);
        EXPECT_EQ(r.weight_total, 0.0);
        EXPECT_EQ(r.max_abs_base, 0.0f);
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ClosedFormCoeffs>) {
          // Sign of v in the exponential term: Poisson's goes with exp(v), gamma's with exp(-v).
          EXPECT_EQ(r.scale, c.kind == Kind::Poisson ? 1.0 : -1.0);
          EXPECT_EQ(r.exp_coeff, (std::array<double, 256>{}));
        } else {
          // rho is widened before the subtraction because 1.2f is about 1.20000005 as a double;
          // expecting 1.0 - 1.2 would fail the exact comparison.
          EXPECT_EQ(r.low_power, 1.0 - static_cast<double>(c.rho));
          EXPECT_EQ(r.high_power, 2.0 - static_cast<double>(c.rho));
        }
      },
      *rec);
  // A weight total of 0 gives 0 here, while the row-wise deviance reports all-zero weights as an
  // error.
  EXPECT_EQ(closed_form_deviance(*rec, V{1, 2, 3}, 3), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Objectives, ClosedFormTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A gamma leaf whose rows all have y = 2 and base 0 is smallest at v = ln 2.
TEST(ClosedForm, GammaLeafMinimum) {
  // All rows fall in leaf 4. The weighted target sum is 7 and the weight sum 3.5, so a / -b is 2
  // whatever common factor both coefficients carry.
  auto rec = Gamma::closed_form_coeff(V{2, 2, 2}, V{1, 0.5f, 2}, V{0, 0, 0}, Leaves{4, 4, 4});
  ASSERT_TRUE(rec.has_value());
  const double a = rec->exp_coeff[4], b = rec->lin_coeff[4];
  // Setting the derivative of a * exp(-v) - b * v to zero gives exp(v) = a / -b, which needs b <
  // 0.
  EXPECT_DOUBLE_EQ(std::log(a / -b), std::log(2.0));
  auto term = [&](double v) { return a * std::exp(-v) - b * v; };
  const double at = term(std::log(2.0));
  EXPECT_LT(at, term(std::log(2.0) - 1e-3));
  EXPECT_LT(at, term(std::log(2.0) + 1e-3));
}

// Hand-checked sums of single rows, and the -0 target accepted by Poisson and Tweedie.
TEST(ClosedForm, RowTerms) {
  auto p = Poisson::closed_form_coeff(V{0, -0.0f}, V{1.5f, 1}, V{1, -2}, Leaves{3, 3});
  ASSERT_TRUE(p.has_value());
  // A row adds 2w * exp(base), here 3e and 2e^-2. The expected sum adds them in row order, which
  // lets the doubles be compared exactly.
  EXPECT_EQ(p->exp_coeff[3], std::exp(1.0) * 3.0 + std::exp(-2.0) * 2.0);
  EXPECT_EQ(p->lin_coeff[3], 0.0);
  // y * log(y) has to count as 0 at y = 0; computed directly, 0 * log(0) is NaN.
  EXPECT_EQ(p->constant, 0.0);
  EXPECT_EQ(p->max_abs_base, 2.0f);
  EXPECT_EQ(p->weight_total, 2.5);

  auto t = Tweedie::closed_form_coeff(1.5f, V{-0.0f}, V{1}, V{0}, Leaves{0});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->high_coeff[0], 4.0);  // 2w / (2 - rho)
  EXPECT_EQ(t->low_coeff[0], 0.0);
}

// The Poisson function reads only the common prefix of its lists.
TEST(ClosedForm, PoissonReadsCommonPrefix) {
  const V y{1, 2, 0, 3, 4}, w{1, 1, 2, 0.5f, 1}, base{0.5f, -1, 2, 0, 1};
  const Leaves leaf4{0, 1, 1, 2};
  // Four leaves against five rows: the fifth row must add nothing. Gamma and Tweedie report a
  // length mismatch for such input instead.
  auto short_leaf = Poisson::closed_form_coeff(y, w, base, leaf4);
  auto four = Poisson::closed_form_coeff(FloatSpan(y).first(4), FloatSpan(w).first(4), FloatSpan(base).first(4),
                                         leaf4);
  ASSERT_TRUE(short_leaf.has_value() && four.has_value());
  EXPECT_EQ(short_leaf->exp_coeff, four->exp_coeff);
  EXPECT_EQ(short_leaf->lin_coeff, four->lin_coeff);
  EXPECT_EQ(short_leaf->constant, four->constant);
  EXPECT_EQ(short_leaf->weight_total, four->weight_total);
  EXPECT_EQ(short_leaf->max_abs_base, 2.0f);
  // Heap lists of exact size, so a read past the fourth row would show under ASan.
  auto yy = std::make_unique<float[]>(4), ww = std::make_unique<float[]>(5), bb = std::make_unique<float[]>(5);
  // Here y is the shortest list and leaf has five entries, so the prefix must follow the shortest
  // list, whichever it is.
  for (int i = 0; i < 4; ++i) yy[i] = y[i];
  for (int i = 0; i < 5; ++i) ww[i] = w[i], bb[i] = base[i];
  auto heap = Poisson::closed_form_coeff(FloatSpan(yy.get(), 4), FloatSpan(ww.get(), 5), FloatSpan(bb.get(), 5),
                                         Leaves{0, 1, 1, 2, 2});
  ASSERT_TRUE(heap.has_value());
  EXPECT_EQ(heap->constant, four->constant);
}

// Adding keeps the larger max_abs_base and ignores a NaN one.
TEST(ClosedForm, AddKeepsLargestBase) {
  ClosedFormCoeffs acc;
  ClosedFormCoeffs part;
  part.max_abs_base = 3.0f;
  part.scale = -1.0;
  add_coeffs(acc, part);
  EXPECT_EQ(acc.max_abs_base, 3.0f);
  // The accumulator takes over the scale of the part, so a fold can begin from a default record.
  EXPECT_EQ(acc.scale, -1.0);
  part.max_abs_base = NAN;
  add_coeffs(acc, part);
  EXPECT_EQ(acc.max_abs_base, 3.0f);
  part.max_abs_base = 1.0f;
  add_coeffs(acc, part);
  EXPECT_EQ(acc.max_abs_base, 3.0f);
  TweedieClosedFormCoeffs tacc, tpart;
  tpart.max_abs_base = NAN;
  tpart.low_power = -0.5;
  tpart.high_power = 0.5;
  add_coeffs(tacc, tpart);
  EXPECT_EQ(tacc.max_abs_base, 0.0f);
  EXPECT_EQ(tacc.low_power, -0.5);
}

}  // namespace
}  // namespace vostrel::test
