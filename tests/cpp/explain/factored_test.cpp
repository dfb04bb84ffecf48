/*
 * Checks factored effects at three levels: validate accepts or rejects their shape and numbers,
 * value_at_cells and compute_variance evaluate them, and the compiled form must repeat
 * value_at_cells. The plain box walk serves as the reference: the variance is compared with a
 * weighted sum of its squares over every cell tuple, and compiled values must match it bit for
 * bit. Effects come from fixed seeds, and the tests damage copies or fresh effects to reach the
 * error paths. A compiled form is evaluated together with the effect it was built from, so the two
 * have to be kept in step.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "explain/compiled_factored.hpp"
#include "explain_fixtures.hpp"
#include "parallel/parallel.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::expect_error;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Order 3 on raw 0, 1, 2 with 3, 2, 2 cells and one well-formed box.
FactoredEffect order3() {
  std::mt19937_64 gen(3);
  // Two boxes let a case damage box 1 and check that the message names that box, not just the
  // first.
  return test::random_effect(gen, {0, 1, 2}, {3, 2, 2}, 2);
}

// One edit to a fresh order3 effect and the outcome validate must then give. For a case that
// passes, kind is not looked at.
struct ValidateCase {
  const char* name;
  std::function<void(FactoredEffect&)> edit;
  ErrorKind kind;
  const char* message;  // empty: passes
};

class FactoredValidate : public ::testing::TestWithParam<ValidateCase> {};

// The exact message is compared, so an effect with two defects shows which check runs first.
TEST_P(FactoredValidate, ChecksInOrder) {
  FactoredEffect e = order3();
  GetParam().edit(e);
  auto r = e.validate();
  if (std::string(GetParam().message).empty()) {
    EXPECT_TRUE(r.has_value()) << to_string(r.error());
    return;
  }
  ASSERT_FALSE(r.has_value());
  expect_error(r.error(), GetParam().kind, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FactoredValidate,
    ::testing::Values(
        ValidateCase{"WellFormed", [](FactoredEffect&) {}, ErrorKind::Internal, ""},
        ValidateCase{"NoBoxes", [](FactoredEffect& e) { e.boxes.clear(); }, ErrorKind::Internal, ""},
        ValidateCase{"LongerMaskAndWeights",
                     [](FactoredEffect& e) {
                       // Masks and weights may run past the axis's cells; only shorter ones are
                       // rejected. The added weight is 0.0, so the sum does not change.
                       e.boxes[1].low[0].push_back(true);
                       e.per_axis_w[2].push_back(0.0);
                     },
                     ErrorKind::Internal, ""},
        ValidateCase{"SignedZeroWeight", [](FactoredEffect& e) { e.per_axis_w[0] = {0.5, -0.0, 0.5}; },
                     ErrorKind::Internal, ""},
        ValidateCase{"OrderTwo",
                     [](FactoredEffect& e) {
                       e.u.pop_back();
                       // The NaN weight is a second defect: the order error must win, so the order
                       // is checked before the weights.
                       e.per_axis_w[0][0] = kNaN;
                     },
                     ErrorKind::Internal, "a factored effect needs an order in 3..=8, got 2"},
        ValidateCase{"OrderNine",
                     [](FactoredEffect& e) {
                       // Six more features bring the order to 9 while the axes stay at three, so
                       // the order is also checked before the axis count.
                       for (std::uint32_t r = 3; r < 9; ++r) e.u.push_back(FeatureId{r});
                     },
                     ErrorKind::Internal, "a factored effect needs an order in 3..=8, got 9"},
        ValidateCase{"AxisCount", [](FactoredEffect& e) { e.per_axis_w.pop_back(); }, ErrorKind::ShapeMismatch,
                     "factored effect [FeatureId(0), FeatureId(1), FeatureId(2)]: 3 axes / 2 weight vectors for "
                     "order 3"},
        ValidateCase{"NaNCoefficientBeforeShape",
                     [](FactoredEffect& e) {
                       // Box 0 is left with a NaN and only 7 corners. The coefficient error is
                       // expected, so values are scanned before the corner count is compared.
                       e.boxes[0].p[0] = kNaN;
                       e.boxes[0].p.pop_back();
                     },
                     ErrorKind::InvalidInput,
                     "factored effect FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)]) box 0: nonfinite "
                     "coefficient"},
        ValidateCase{"InfiniteCoefficient",
                     [](FactoredEffect& e) { e.boxes[1].p[0] = -std::numeric_limits<double>::infinity(); },
                     ErrorKind::InvalidInput,
                     "factored effect FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)]) box 1: nonfinite "
                     "coefficient"},
        ValidateCase{"CornerCount", [](FactoredEffect& e) { e.boxes[1].low.pop_back(); }, ErrorKind::ShapeMismatch,
                     "factored effect [FeatureId(0), FeatureId(1), FeatureId(2)] box 1: 8 corners / 2 masks, "
                     "expected 8 / 3"},
        ValidateCase{"ShortMask", [](FactoredEffect& e) { e.boxes[0].low[0].pop_back(); }, ErrorKind::ShapeMismatch,
                     "factored effect [FeatureId(0), FeatureId(1), FeatureId(2)] box 0 axis 0: mask of 2 for 3 "
                     "merged cells"},
        ValidateCase{"NaNWeight", [](FactoredEffect& e) { e.per_axis_w[1][0] = kNaN; }, ErrorKind::InvalidInput,
                     "factored effect FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)]) axis 1: invalid "
                     "reference weights"},
        ValidateCase{"NegativeWeight", [](FactoredEffect& e) { e.per_axis_w[1] = {1.5, -0.5}; },
                     ErrorKind::InvalidInput,
                     "factored effect FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)]) axis 1: invalid "
                     "reference weights"},
        ValidateCase{"ZeroSum", [](FactoredEffect& e) { e.per_axis_w[2] = {0.0, -0.0}; }, ErrorKind::InvalidInput,
                     "factored effect FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)]) axis 2: invalid "
                     "reference weights"},
        ValidateCase{"OverflowingSum",
                     [](FactoredEffect& e) { e.per_axis_w[2] = {std::numeric_limits<double>::max(), 1e308}; },
                     ErrorKind::InvalidInput,
                     "factored effect FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)]) axis 2: invalid "
                     "reference weights"},
        ValidateCase{"ShortWeights", [](FactoredEffect& e) { e.per_axis_w[0] = {1.0}; }, ErrorKind::ShapeMismatch,
                     "factored effect [FeatureId(0), FeatureId(1), FeatureId(2)] axis 0: 1 weights for 3 merged "
                     "cells"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FactoredValueAtCells, CornerBitsFollowTheLowSides) {
  FactoredEffect e;
  e.u = test::support_of({0, 2, 5});
  e.axes = {test::plain_axis(0, 2), test::plain_axis(2, 2), test::plain_axis(5, 3)};
  FactoredBox box;
  // Corner k holds 10k, so the result reveals which corner was picked.
  for (int k = 0; k < 8; ++k) box.p.push_back(10.0 * k);
  box.low = {{true, false}, {false, true}, {false, false, true}};
  e.boxes = {box, box};
  // The second box adds 0.5 at whichever corner it lands on, which shows that the boxes are
  // summed.
  e.boxes[1].p.assign(8, 0.5);
  // raw 0 cell 0 (low, bit 0), raw 2 cell 0 (high), raw 5 cell 2 (low, bit 2): corner 5.
  const std::vector<std::uint32_t> x{0, 9, 0, 9, 9, 2};
  // x is indexed by raw feature, so the 9s at raws 1, 3 and 4 belong to no axis and are ignored.
  // Corner 5 gives 50, and the second box brings it to 50.5.
  EXPECT_EQ(e.value_at_cells(x).value(), 50.5);
  // Five entries end at raw 4, so raw 5 has no cell to read.
  expect_error(e.value_at_cells(std::vector<std::uint32_t>{0, 0, 0, 0, 0}).error(), ErrorKind::ShapeMismatch,
               "x_cells missing raw 5 for factored eval");
  expect_error(e.value_at_cells(std::vector<std::uint32_t>{2, 0, 0, 0, 0, 0}).error(), ErrorKind::Internal,
               "factored eval cell escaped low mask");
  // Cells 0, 1 and 2 on raws 0, 2 and 5 are all low, giving corner 1 + 2 + 4 = 7, one past the
  // seven coefficients left in box 1.
  e.boxes[1].p.pop_back();
  expect_error(e.value_at_cells(std::vector<std::uint32_t>{0, 0, 1, 0, 0, 2}).error(), ErrorKind::Internal,
               "factored eval box index escaped the box's corner table");
  e.boxes.clear();
  EXPECT_EQ(e.value_at_cells(x).value(), 0.0);
}

// The weighted second moment over every cell tuple, the slow way.
double brute_second_moment(const FactoredEffect& e) {
  std::vector<std::uint32_t> extents, raws;
  std::uint32_t n_raw = 0;
  for (const AxisId& a : e.axes) {
    extents.push_back(a.cells);
    raws.push_back(a.raw);
    // Cell vectors are indexed by raw feature, so they need one entry more than the highest raw,
    // even when raws are skipped.
    n_raw = std::max(n_raw, a.raw + 1);
  }
  // Accumulating in long double keeps the reference at least as precise as the result it judges.
  long double sum = 0.0L;
  test::for_every_tuple(extents, n_raw, raws, [&](const std::vector<std::uint32_t>& x, const auto& idx) {
    long double w = 1.0L;
    for (std::size_t j = 0; j < idx.size(); ++j) w *= e.per_axis_w[j][idx[j]];
    const long double v = e.value_at_cells(x).value();
    // The square is taken about zero: no mean is subtracted, and compute_variance is held to the
    // same definition.
    sum += w * v * v;
  });
  return static_cast<double>(sum);
}

TEST(FactoredVariance, AgreesWithBruteForceAndIsRepeatable) {
  std::mt19937_64 gen(20261215);
  std::uniform_int_distribution<std::uint32_t> cells(1, 4);
  for (int trial = 0; trial < 30; ++trial) {
    // Orders run from 3 to 5, and since extents are drawn from 1 to 4, single-cell axes occur too.
    const std::size_t order = 3 + trial % 3;
    std::vector<std::uint32_t> raws, extents;
    for (std::size_t j = 0; j < order; ++j) {
      // Raws are spaced by two and start at 0 or 1, for example 1, 3, 5, so mixing up an axis
      // position with a raw feature would show.
      raws.push_back(static_cast<std::uint32_t>(2 * j + trial % 2));
      extents.push_back(cells(gen));
    }
    FactoredEffect e = test::random_effect(gen, raws, extents, 1 + trial % 7);
    // Two boxes with identical masks are low on the same cells, so their cross term counts in
    // full.
    if (trial % 4 == 0) e.boxes.push_back(e.boxes[0]);  // a repeated pattern
    ASSERT_TRUE(e.validate().has_value());
    const double v = e.compute_variance().value();
    const double want = brute_second_moment(e);
    EXPECT_NEAR(v, want, 1e-12 * std::abs(want)) << trial;
    // Comparing bit patterns is stricter than ==, which treats 0.0 and -0.0 as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(e.compute_variance().value()));
    // The variance runs on the calling thread: any pool width gives the same bits.
    for (const std::size_t width : {1u, 4u}) {
      auto pool = parallel::build_pool(width);
      ASSERT_TRUE(pool.has_value());
      const double at_width = parallel::install(**pool, [&] { return e.compute_variance().value(); });
      EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(at_width));
    }
  }
}

TEST(FactoredVariance, EdgeCases) {
  std::mt19937_64 gen(11);
  FactoredEffect e = test::random_effect(gen, {0, 1, 2}, {3, 3, 2}, 1);
  FactoredEffect empty = e;
  empty.boxes.clear();
  EXPECT_EQ(empty.compute_variance().value(), 0.0);

  // Two boxes on identical masks equal one box holding the summed coefficients.
  FactoredEffect two = e;
  FactoredBox second = e.boxes[0];
  // ldexp(p, -1) halves p, so the second box has the same masks but coefficients p / 2 + 0.25.
  for (double& p : second.p) p = std::ldexp(p, -1) + 0.25;
  two.boxes.push_back(second);
  FactoredEffect one = e;
  for (std::size_t k = 0; k < one.boxes[0].p.size(); ++k) one.boxes[0].p[k] += second.p[k];
  // Squaring two boxes and their cross term rounds differently from squaring one summed box, so
  // the values agree only to a relative tolerance.
  EXPECT_NEAR(two.compute_variance().value(), one.compute_variance().value(),
              1e-13 * std::abs(one.compute_variance().value()));

  // A mask true at every cell only uses corners with that bit set.
  FactoredEffect all_low = e;
  all_low.boxes[0].low[0].assign(3, true);
  all_low.boxes[0].low[1].assign(3, true);
  all_low.boxes[0].low[2].assign(2, true);
  all_low.boxes[0].p.assign(8, 0.0);
  // With every cell low on all three axes only corner 7 is reached. The effect is 3 everywhere and
  // the weights sum to 1, so the second moment is 9.
  all_low.boxes[0].p[7] = 3.0;
  EXPECT_NEAR(all_low.compute_variance().value(), 9.0, 1e-14);

  // Masks and weights longer than the cells: each axis uses the shortest of the two.
  FactoredEffect longer = e;
  longer.boxes[0].low[0].push_back(true);
  // The weights still have three entries, so the fourth mask cell is never paired with one and the
  // result stays identical.
  EXPECT_EQ(longer.compute_variance().value(), e.compute_variance().value());
}

std::vector<std::uint32_t> extents_of(const FactoredEffect& e) {
  std::vector<std::uint32_t> out;
  for (const AxisId& a : e.axes) out.push_back(a.cells);
  return out;
}

std::vector<std::uint32_t> raws_of(const FactoredEffect& e) {
  std::vector<std::uint32_t> out;
  for (const AxisId& a : e.axes) out.push_back(a.raw);
  return out;
}

TEST(CompiledFactored, AgreesBitForBitWithTheBoxWalk) {
  std::mt19937_64 gen(5);
  // The counts straddle the 64-bit word boundary: 0, 1 and 64 boxes use one word per cell, 65 use
  // two and 130 use three.
  for (const std::size_t n_boxes : {0u, 1u, 64u, 65u, 130u}) {
    FactoredEffect e = test::random_effect(gen, {1, 3, 4, 6}, {3, 2, 4, 2}, n_boxes);
    auto compiled = compile_factored_effect(e);
    ASSERT_TRUE(compiled.has_value());
    ASSERT_TRUE(compiled->has_value());
    const CompiledFactored& c = **compiled;
    // Rounding up gives 0 words for 0 boxes; the lower limit of 1 keeps a word per cell even then.
    EXPECT_EQ(c.words, std::max<std::uint64_t>((n_boxes + 63) / 64, 1));
    EXPECT_EQ(c.n_boxes, n_boxes);
    // The highest raw is 6, so each cell vector has 7 entries.
    test::for_every_tuple(extents_of(e), 7, raws_of(e), [&](const std::vector<std::uint32_t>& x, const auto&) {
      const double want = e.value_at_cells(x).value();
      const double got = compiled_value_at_cells(c, e, x).value();
      // Equal bits require the compiled form to add the same coefficients in an order that rounds
      // as the box walk does.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(want), std::bit_cast<std::uint64_t>(got));
    });
    if (n_boxes == 0) {
      // Cell counts are 0 on all four axes when there are no boxes, yet the lookup below must
      // return 0.0 and not an out-of-range error, as the box walk does.
      EXPECT_EQ(c.cells, (std::vector<std::uint64_t>(4, 0)));
      EXPECT_EQ(compiled_value_at_cells(c, e, std::vector<std::uint32_t>(7, 1)).value(), 0.0);
    }
    if (n_boxes >= 65) {
      // Box 64 sits in bit 0 of every cell's second word.
      for (std::size_t j = 0; j < 4; ++j) {
        for (std::size_t cell = 0; cell < c.cells[j]; ++cell) {
          // A cell's words lie next to each other, so cell * words + 1 is its second word. Boxes 0
          // to 63 fill the first word, which puts box 64 at bit 0 of the next.
          EXPECT_EQ((c.masks[j][cell * c.words + 1] & 1u) != 0, e.boxes[64].low[j][cell]);
        }
      }
    }
  }
  // Orders above eight take the bit-by-bit path.
  {
    // Ten axes exceed the limit of 8 that validate sets, but compiling and evaluating accept them.
    // Seventy boxes also leave the second word only partly filled.
    const std::vector<std::uint32_t> raws{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    FactoredEffect e = test::random_effect(gen, raws, std::vector<std::uint32_t>(10, 2), 70);
    const CompiledFactored c = compile_factored_effect(e).value().value();
    test::for_every_tuple(extents_of(e), 10, raws, [&](const std::vector<std::uint32_t>& x, const auto&) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(e.value_at_cells(x).value()),
                std::bit_cast<std::uint64_t>(compiled_value_at_cells(c, e, x).value()));
    });
  }
  // Errors come back as the box walk gives them.
  FactoredEffect e = test::random_effect(gen, {0, 1, 2}, {2, 2, 2}, 3);
  const CompiledFactored c = compile_factored_effect(e).value().value();
  expect_error(compiled_value_at_cells(c, e, std::vector<std::uint32_t>{0, 0}).error(), ErrorKind::ShapeMismatch,
               "x_cells missing raw 2 for factored eval");
  // Raw 1 has cells 0 and 1, so cell 2 is out of range.
  expect_error(compiled_value_at_cells(c, e, std::vector<std::uint32_t>{0, 2, 0}).error(), ErrorKind::Internal,
               "factored eval cell escaped low mask");
  CompiledFactored broken = c;
  // Three boxes fit in one word, so axis 1 holds one word for each of its two cells. Dropping the
  // last one leaves cell 1, used below, without a mask.
  broken.masks[1].pop_back();
  expect_error(compiled_value_at_cells(broken, e, std::vector<std::uint32_t>{0, 1, 0}).error(), ErrorKind::Internal,
               "factored eval box escaped its mask words");
}

TEST(CompiledFactored, RowsSideBySideEqualOneRowAtATime) {
  std::mt19937_64 gen(9);
  const FactoredEffect e = test::random_effect(gen, {0, 2, 3}, {3, 4, 2}, 77);
  const CompiledFactored c = compile_factored_effect(e).value().value();
  // Every axis has at least two cells, so cells 0 and 1 are valid on all of them.
  std::uniform_int_distribution<std::uint32_t> cell(0, 1);
  // The stride is wider than the effect needs: raws 0, 2 and 3 are read, while columns 1 and 4 are
  // filler that must not affect the result.
  constexpr std::size_t kStride = 5, kRows = 11;
  std::vector<std::uint32_t> x(kRows * kStride);
  for (auto& v : x) v = cell(gen);
  // Starting from 0.5 instead of 0 shows that values are added to what acc already holds.
  std::vector<double> acc(kRows, 0.5), want(kRows, 0.5);
  for (std::size_t i = 0; i < kRows; ++i) {
    // The row's value is summed in full before it is added to the 0.5. Adding box by box onto the
    // accumulator could round differently and break the bit comparison.
    want[i] += e.value_at_cells(std::span(x).subspan(i * kStride, kStride)).value();
  }
  ASSERT_TRUE(add_compiled_values(c, e, x, kStride, kRows, acc).has_value());
  for (std::size_t i = 0; i < kRows; ++i) EXPECT_EQ(std::bit_cast<std::uint64_t>(acc[i]), std::bit_cast<std::uint64_t>(want[i]));
  // One bad row in the middle fails the whole call. The contents of acc after an error are not
  // checked, so do not rely on them.
  x[6 * kStride + 2] = 4;  // row 6, raw 2: beyond its 4 cells
  expect_error(add_compiled_values(c, e, x, kStride, kRows, acc).error(), ErrorKind::Internal,
               "factored eval cell escaped low mask");
}

TEST(CompiledFactored, InconsistentBoxesGetNoCompiledForm) {
  std::mt19937_64 gen(8);
  const FactoredEffect base = test::random_effect(gen, {0, 1, 2}, {3, 2, 2}, 3);
  const std::vector<std::function<void(FactoredEffect&)>> edits{
      [](FactoredEffect& e) { e.boxes[2].low[1].push_back(false); },
      [](FactoredEffect& e) { e.boxes[1].low.pop_back(); },
      [](FactoredEffect& e) { e.boxes[1].p.push_back(1.0); },
  };
  for (const auto& edit : edits) {
    FactoredEffect e = base;
    edit(e);
    auto compiled = compile_factored_effect(e);
    ASSERT_TRUE(compiled.has_value());
    // The outer result succeeds and the inner optional is empty: having no compiled form is an
    // answer, not an error, and the caller has to test for both.
    EXPECT_FALSE(compiled->has_value());
  }
  FactoredEffect wide = base;
  // Adding 61 axes makes 64, and 2^64 corners cannot be counted in a 64-bit integer. The boxes
  // keep their three masks, so they no longer match the axes either.
  for (std::uint32_t r = 3; r < 64; ++r) wide.axes.push_back(test::plain_axis(r, 2));
  EXPECT_FALSE(compile_factored_effect(wide).value().has_value());
}

}  // namespace
}  // namespace vostrel
