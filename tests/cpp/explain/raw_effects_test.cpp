// Rebuilding a purified bank from raw effect tables.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "explain/bank_arith.hpp"
#include "explain/phases_fixture.hpp"
#include "explain/reweight.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Turns a result into one string, "ok" on success, so case tables can state expected successes and
// failures in the same column.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

// Sets shape and storage directly, with no check that they agree, so the caller must pass as many
// values as the shape has cells.
Tensor dense(std::vector<std::uint32_t> shape, std::vector<double> v) {
  Tensor t;
  t.shape = std::move(shape);
  t.data = Tensor::Dense{std::move(v)};
  return t;
}

// Only the support is chosen by the caller. The values are -0.2, -0.1, 0.0 and so on by flat
// index, so they differ from cell to cell and purification has something to move. The axes stay
// unset.
RawEffect effect(std::initializer_list<std::uint32_t> raws, std::vector<std::uint32_t> shape,
                 std::vector<double> support) {
  RawEffect e;
  e.u = test::support_of(raws);
  std::vector<double> values(support.size());
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.1 * static_cast<double>(i) - 0.2;
  // Copies shape here because the next line moves from it; the order of the two cannot be swapped.
  e.values = dense(shape, std::move(values));
  e.support = dense(std::move(shape), std::move(support));
  return e;
}

// Grids of 3, 4 and 2 cells.
std::vector<BorderGrid> three_grids() { return {test::grid({0.5f}), test::grid({0.5f, 1.5f}), test::grid({})}; }

TEST(BankFromRawEffects, WeightsFromTheLowestOrderSupportWithMass) {
  const RefMeasure pm = RefMeasure::product_marginals(2.0f);
  // Raw 0: its order-1 support. Raw 1: order-1 all zero, so the pair's
  // marginal. Raw 2: named by no effect, so 1/n.
  std::vector<RawEffect> effects = {effect({0, 1}, {3, 4}, {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3}),
                                    effect({0}, {3}, {1, 1, 2}), effect({1}, {4}, {0, 0, 0, 0})};
  const auto bank = bank_from_raw_effects(0.0, three_grids(), pm, effects);
  ASSERT_TRUE(bank.has_value()) << error_of(bank);
  // The weights the purification must have used.
  AxisWeights w;
  // m0 is feature 0's own support, although the pair's row sums would give 1, 2, 3. Feature 1's
  // own support is all zero, so m1 holds the column sums of the pair: 1, 2, 0, 3.
  const std::vector<double> m0 = {1, 1, 2};
  const std::vector<double> m1 = {1, 2, 0, 3};
  w.weights.resize(3);
  // Blends the mass share with the uniform share at strength 2 and divides by 2 + 1, so the
  // weights sum to 1. Cell 0 of feature 0 gets (2 * 1/4 + 1/3) / 3, about 0.278. Cell 2 of feature
  // 1 has no mass and still gets 0.25 / 3, about 0.083.
  for (std::size_t c = 0; c < 3; ++c) w.weights[0].push_back((2.0 * m0[c] / 4.0 + 1.0 / 3.0) / 3.0);
  for (std::size_t c = 0; c < 4; ++c) w.weights[1].push_back((2.0 * m1[c] / 6.0 + 0.25) / 3.0);
  w.weights[2] = {0.5, 0.5};
  EXPECT_EQ(bank->merged_grids, three_grids());
  EXPECT_EQ(bank->w, pm);
  // Supports: equal keys copied; the order-1 table of raw 1 keeps its own (zero) raw support.
  for (const EffectTable& t : bank->tables) {
    // The given effects are not in sorted order, so tables are matched to them by feature set and
    // not by index.
    if (t.u == test::support_of({0, 1})) {
      EXPECT_EQ(t.support, effects[0].support);
    }
    if (t.u == test::support_of({0})) {
      EXPECT_EQ(t.support, effects[1].support);
    }
  }
  // Purified: every order-1 table has weighted mean zero.
  for (const EffectTable& t : bank->tables) {
    if (t.u.size() != 1) continue;
    const std::vector<double> v = t.values.to_dense().value();
    double s = 0.0;
    for (std::size_t c = 0; c < v.size(); ++c) s += w.weights[t.u[0].value][c] * v[c];
    EXPECT_NEAR(s, 0.0, 1e-15) << to_string(t.u);
  }
  // Pair slices too, along each axis.
  const EffectTable& t01 = bank->tables[1];
  // Confirms that index 1 is the pair before its values are read as a 3 x 4 row-major grid.
  ASSERT_EQ(t01.u, test::support_of({0, 1}));
  const std::vector<double> v = t01.values.to_dense().value();
  // Fixes a cell of feature 0 and sums over the four cells of feature 1 with that feature's
  // weights.
  for (std::size_t a = 0; a < 3; ++a) {
    double s = 0.0;
    for (std::size_t b = 0; b < 4; ++b) s += w.weights[1][b] * v[a * 4 + b];
    EXPECT_NEAR(s, 0.0, 1e-15);
  }
}

TEST(BankFromRawEffects, UniformNeverReadsSupportsAndCascadeTablesGetMarginals) {
  // A support of the wrong rank: Uniform reaches the raw-table check, a
  // marginal measure fails while reading masses.
  std::vector<RawEffect> bad = {effect({0, 1}, {3, 4}, std::vector<double>(12, 1.0))};
  // Only the support is replaced; the values keep their 3 x 4 shape. The two messages below
  // therefore show which step meets the bad support first under each measure.
  bad[0].support = dense({3}, {1, 1, 1});
  EXPECT_EQ(error_of(bank_from_raw_effects(0.0, three_grids(), RefMeasure::uniform(), bad)),
            "shape mismatch: raw effect support shape does not match merged grid");
  EXPECT_EQ(error_of(bank_from_raw_effects(0.0, three_grids(), RefMeasure::product_marginals(1.0f), bad)),
            "internal bug: support marginal position escaped coordinate");

  std::vector<RawEffect> pair = {effect({0, 1}, {3, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})};
  const auto bank = bank_from_raw_effects(1.5, three_grids(), RefMeasure::uniform(), pair);
  ASSERT_TRUE(bank.has_value()) << error_of(bank);
  ASSERT_EQ(bank->tables.size(), 3u);  // {0}, {0,1}, {1}
  // Neither {0} nor {1} was given, so their supports are sums of the pair's: 1 + 2 + 3 + 4 = 10
  // for the first row, and 1 + 5 + 9 = 15 for the first column.
  EXPECT_EQ(bank->tables[0].support.to_dense().value(), (std::vector<double>{10, 26, 42}));
  EXPECT_EQ(bank->tables[2].support.to_dense().value(), (std::vector<double>{15, 18, 21, 24}));
  // The weights are 1/3 per cell even though the stored masses 10, 26 and 42 are uneven.
  const AxisWeights w = recompute_weights(*bank, RefMeasure::uniform()).value();
  EXPECT_EQ(w.weights[0], std::vector<double>(3, 1.0 / 3.0));
}

TEST(BankFromRawEffects, GridAndEffectErrors) {
  const RefMeasure pm = RefMeasure::product_marginals(1.0f);
  // Each call edits a fresh copy of the grids, so a case carries exactly one change.
  auto grids_with = [](auto edit) {
    std::vector<BorderGrid> g = three_grids();
    edit(g);
    return g;
  };
  FeatureSet nine;
  for (std::uint32_t r = 0; r < 9; ++r) nine.push_back(FeatureId{r});
  // Both order cases keep one-axis tensors that do not fit their feature sets. The expected
  // messages name the order, so that check has to run before the shapes are compared.
  RawEffect order9 = effect({0}, {3}, {1, 1, 1});
  order9.u = nine;
  RawEffect order0 = effect({0}, {3}, {1, 1, 1});
  order0.u = {};
  struct Case {
    const char* name;
    std::vector<BorderGrid> grids;
    RefMeasure measure;
    std::vector<RawEffect> effects;
    std::string want;
  };
  // The grid cases pass no effects at all, so the grids must be checked on their own account. For
  // a grid with borders n_bins has to be the border count plus 2, which is why 4 is refused for
  // one border. The row named "values shape" holds a matching effect and expects success;
  // mismatched values are tried after the loop.
  const std::vector<Case> cases = {
      {"missing bin", grids_with([](auto& g) { g[1].missing_bin = 1; }), pm, {},
       "invalid input: bank merged grid 1 missing_bin must be 0"},
      {"n_bins", grids_with([](auto& g) { g[0].n_bins = 4; }), pm, {},
       "invalid input: bank merged grid 0 n_bins 4 inconsistent with 1 borders"},
      {"finite", grids_with([](auto& g) { g[1].borders[1] = INFINITY; }), pm, {},
       "invalid input: bank merged grid 1 border 1 must be finite"},
      {"ascending", grids_with([](auto& g) { g[1].borders = {1.5f, 0.5f}; }), pm, {},
       "invalid input: bank merged grid 1 borders must be strictly ascending"},
      {"joint", three_grids(), RefMeasure::joint(), {}, error_of(validate_ref_measure(RefMeasure::joint()))},
      {"order 0", three_grids(), RefMeasure::uniform(), {order0}, "invalid input: raw effect order 0 outside 1..=8"},
      {"order 9", three_grids(), RefMeasure::uniform(), {order9}, "invalid input: raw effect order 9 outside 1..=8"},
      {"values shape", three_grids(), pm, {effect({0}, {3}, {1, 1, 1})}, "ok"},
      {"duplicate", three_grids(), pm, {effect({0}, {3}, {1, 1, 1}), effect({0}, {3}, {1, 1, 1})},
       "invalid input: duplicate raw effect support"},
      {"no grid", three_grids(), RefMeasure::uniform(), {effect({5}, {3}, {1, 1, 1})},
       "internal bug: merged grid missing raw feature 5"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(bank_from_raw_effects(0.0, c.grids, c.measure, c.effects)), c.want) << c.name;
  std::vector<RawEffect> wrong_values = {effect({0}, {3}, {1, 1, 1})};
  // Four values on a three-cell axis, with the support left at three cells, so that the values
  // alone cause the error.
  wrong_values[0].values = dense({4}, {0, 0, 0, 0});
  EXPECT_EQ(error_of(bank_from_raw_effects(0.0, three_grids(), pm, wrong_values)),
            "shape mismatch: raw effect values shape does not match merged grid");

  // A stored joint axis (no borders, 5 cells) passes and stays border-less.
  std::vector<BorderGrid> joint = three_grids();
  BorderGrid j;
  j.n_bins = 5;
  joint.push_back(j);
  // A grid's position in the vector is its raw id, so the appended grid is raw feature 3.
  const auto bank = bank_from_raw_effects(0.0, joint, pm, {effect({3}, {5}, {1, 2, 3, 4, 5})});
  ASSERT_TRUE(bank.has_value()) << error_of(bank);
  EXPECT_EQ(bank->merged_grids, joint);
  EXPECT_TRUE(bank->merged_grids[3].borders.empty());
}

// A stored joint grid keeps no channels: the axes the raw effects give are the
// tables' axes, on the tables purification creates as well; axes that do not
// fit the support are refused.
TEST(BankFromRawEffects, GivenAxesKeepAJointAxis) {
  std::vector<BorderGrid> grids = three_grids();
  BorderGrid j;
  j.n_bins = 5;
  grids.push_back(j);
  // Both axes agree with their grids in raw id, borders and cell count. The joint one also lists
  // channels 0 and 1, which the stored grid cannot supply.
  AxisId numeric{0, {0.5f}, 3, std::nullopt, std::nullopt};
  AxisId joint{3, {}, 5, std::vector<std::uint8_t>{0, 1}, std::nullopt};
  RawEffect pair = effect({0, 3}, {3, 5}, std::vector<double>(15, 1.0));
  pair.axes = {numeric, joint};
  const RefMeasure pm = RefMeasure::product_marginals(1.0f);
  const auto bank = bank_from_raw_effects(0.0, grids, pm, {pair});
  ASSERT_TRUE(bank.has_value()) << error_of(bank);
  ASSERT_EQ(bank->tables.size(), 3u);  // {0}, {0,3}, {3}
  EXPECT_EQ(bank->tables[0].axes, std::vector<AxisId>{numeric});
  EXPECT_EQ(bank->tables[1].axes, (std::vector<AxisId>{numeric, joint}));
  // Purification creates this table, so channels 0 and 1 can only have come from the axes given
  // with the pair.
  EXPECT_EQ(bank->tables[2].axes, std::vector<AxisId>{joint});
  EXPECT_EQ(bank->merged_grids, grids);

  const auto refused = [&](auto edit) {
    RawEffect e = pair;
    edit(e);
    return error_of(bank_from_raw_effects(0.0, grids, pm, {e}));
  };
  const std::string want = "shape mismatch: raw effect axes do not match its support";
  // The three edits break the count, the order relative to the support, and the cell count against
  // the grid's 5.
  EXPECT_EQ(refused([](RawEffect& e) { e.axes.pop_back(); }), want);
  EXPECT_EQ(refused([](RawEffect& e) { std::swap(e.axes[0], e.axes[1]); }), want);
  EXPECT_EQ(refused([](RawEffect& e) { e.axes[1].cells = 4; }), want);

  // Two raw effects naming one raw feature: the same axis twice is one axis;
  // two different ones are refused whichever comes first.
  AxisId other_channels = joint;
  other_channels.joint_channels = std::vector<std::uint8_t>{0};
  AxisId other_borders = numeric;
  other_borders.borders = {0.75f};
  AxisId ordinal = joint;
  // No channel list at all differs from a list of channels, even with the same five cells.
  ordinal.joint_channels.reset();
  const std::string on0 = "shape mismatch: raw effects give two different axes for raw feature 0";
  const std::string on3 = "shape mismatch: raw effects give two different axes for raw feature 3";
  struct Case {
    const char* name;
    AxisId axis;
    std::string want;
  };
  const Case cases[] = {
      {"same joint axis", joint, "ok"},         {"same numeric axis", numeric, "ok"},
      {"other channels", other_channels, on3}, {"ordinal", ordinal, on3},
      {"other borders", other_borders, on0},
  };
  for (const Case& c : cases) {
    RawEffect single = effect({c.axis.raw}, {c.axis.cells}, std::vector<double>(c.axis.cells, 1.0));
    single.axes = {c.axis};
    // Both orders are tried because the outcome must not depend on which effect is read first.
    EXPECT_EQ(error_of(bank_from_raw_effects(0.0, grids, pm, {pair, single})), c.want) << c.name;
    EXPECT_EQ(error_of(bank_from_raw_effects(0.0, grids, pm, {single, pair})), c.want) << c.name << ", reversed";
  }
}

// The raw tables of a fitted model's explanation, rebuilt with the purified
// bank's supports, give a bank that predicts every tuple as the original.
TEST(BankFromRawEffects, RebuiltFromAnExplainedBanksRawTables) {
  const test::Fitted f = test::fitted(2000, 4, 30, 3, 8, 71);
  const RefMeasure pm = RefMeasure::product_marginals(1.0f);
  auto p = test::run_phases(f.model, f.data.design, pm, test::policy_of(OverflowPolicy::Mode::Error));
  ASSERT_TRUE(p.has_value()) << error_of(p);
  std::vector<RawEffect> effects;
  // acc holds the tables before purification. Each is given the support of the purified table with
  // the same feature set.
  for (const auto& [u, t] : p->acc.tables) {
    RawEffect e;
    e.u = u;
    e.values = t.values;
    for (const EffectTable& b : p->bank.tables)
      if (b.u == u) e.support = b.support;
    effects.push_back(std::move(e));
  }
  const auto run = [&](std::size_t width) {
    // Raw tables go with the raw intercept acc.f0. The bank's own f0 already contains the means
    // moved out of those tables, so using it would count them twice.
    return test::at_width(width, [&] { return bank_from_raw_effects(p->acc.f0, p->bank.merged_grids, pm, effects); });
  };
  const auto rebuilt = run(1);
  ASSERT_TRUE(rebuilt.has_value()) << error_of(rebuilt);
  // Pool width must not change anything, so this comparison is exact, while the original bank is
  // matched only within 1e-9.
  EXPECT_EQ(run(4).value(), *rebuilt);
  EXPECT_NEAR(rebuilt->f0, p->bank.f0, 1e-9);
  test::for_every_tuple(p->grids, [&](std::span<const std::uint32_t> x) {
    ASSERT_NEAR(test::bank_at(*rebuilt, x), test::bank_at(p->bank, x), 1e-9);
  });
}

}  // namespace
}  // namespace vostrel
