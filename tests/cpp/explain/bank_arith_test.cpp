// Bank arithmetic on hand-made banks (unbanded).
#include <gtest/gtest.h>

#include <string>

#include "explain/bank_arith.hpp"
#include "explain/reweight.hpp"
#include "explain/summaries.hpp"
#include "support/table_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Reduces a result to one string, so a single comparison covers both success and the exact error,
// and a failing test shows the message.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

using test::fixture_axis;
using test::fixture_table;

// Lets dense and sparse tensors be compared cell by cell in the same form.
std::vector<double> dense_of(const Tensor& t) { return t.to_dense().value(); }

TEST(AddBankAssign, EmptyDeltaAddsOnlyItsIntercept) {
  TableBank target = test::fixture_bank({});
  const TableBank before = target;
  TableBank delta;
  delta.f0 = 0.25;
  ASSERT_EQ(error_of(add_bank_assign(target, delta)), "ok");
  EXPECT_EQ(target.f0, before.f0 + 0.25);
  // Whole tables are compared, so a recomputed variance or a changed support would show up here
  // too.
  EXPECT_EQ(target.tables, before.tables);
}

TEST(AddBankAssign, MatchedTablesAddCellByCellNewOnesGoToTheirPlace) {
  TableBank target = test::fixture_bank({});
  const TableBank before = target;
  TableBank delta;
  EffectTable d01 = fixture_table({0, 1}, {fixture_axis(0), fixture_axis(1)});
  d01.support = test::fixture_dense({4, 3}, 9.0);  // never read
  EffectTable d02 = fixture_table({0, 2}, {fixture_axis(0), fixture_axis(2)});
  // A made-up variance serves as a marker: it survives only if a new table is inserted without
  // being recomputed.
  d02.variance = 3.5;
  EffectTable d1 = fixture_table({1}, {fixture_axis(1)});
  // The delta is sparse with one entry, so the addition has to change cell 1 by 2.0 and leave
  // cells 0 and 2 alone.
  d1.values = test::fixture_sparse({3}, {{1, 2.0}});
  delta.tables = {d01, d02, d1};
  ASSERT_EQ(error_of(add_bank_assign(target, delta)), "ok");

  std::vector<FeatureSet> order;
  for (const EffectTable& t : target.tables) order.push_back(t.u);
  // The target began with {0}, {0, 1}, {1}, {1, 2}, {2}. Inserting {0, 2} in key order moves {1}
  // from index 2 to index 3, which is why the checks below use different indices before and after.
  EXPECT_EQ(order, (std::vector<FeatureSet>{{FeatureId{0}}, {FeatureId{0}, FeatureId{1}},
                                            {FeatureId{0}, FeatureId{2}}, {FeatureId{1}},
                                            {FeatureId{1}, FeatureId{2}}, {FeatureId{2}}}));
  const AxisWeights w = recompute_weights(before, before.w).value();
  const EffectTable& t01 = target.tables[1];
  const std::vector<double> a = dense_of(before.tables[1].values), b = dense_of(d01.values), sum = dense_of(t01.values);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(sum[i], a[i] + b[i]) << i;
  // The support is still the target's own, so the 9.0 cells of the delta were not added.
  EXPECT_EQ(t01.support, before.tables[1].support);
  // The variance of a matched table is computed afresh from the summed values under the target's
  // weights. Variances of two tables cannot simply be added.
  EXPECT_EQ(t01.variance, table_variance(t01.u, t01.values, w).value());
  EXPECT_EQ(target.tables[2], d02);  // inserted as it was, variance included
  const std::vector<double> t1 = dense_of(target.tables[3].values), o1 = dense_of(before.tables[2].values);
  EXPECT_EQ(t1, (std::vector<double>{o1[0], o1[1] + 2.0, o1[2]}));
  EXPECT_EQ(target.tables[0], before.tables[0]);  // untouched, variance as it was
}

TEST(AddBankAssign, MisShapedOrMisAlignedDeltasAreRefusedWholly) {
  TableBank target;
  target.w = RefMeasure::uniform();
  target.merged_grids = {test::fixture_grid({0.5f}), test::fixture_grid({0.5f, 1.5f})};
  AxisId a0 = fixture_axis(0);
  AxisId a1 = fixture_axis(1);
  a0.cells = 3;
  a0.borders = {0.5f};
  a1.cells = 4;
  a1.borders = {0.5f, 1.5f};
  EffectTable t = fixture_table({0, 1}, {a0, a1});
  t.values = test::fixture_dense({3, 2});
  target.tables = {fixture_table({0}, {a0}), t};
  const TableBank before = target;

  EffectTable ok0 = fixture_table({0}, {a0});
  EffectTable wrong = t;
  // Both shapes have 6 cells, so comparing cell counts alone would accept this table.
  wrong.values = test::fixture_dense({2, 3});
  EffectTable banded = fixture_table({0}, {a0});
  // The map sends each of the three cells to itself, yet its mere presence makes the axis differ
  // from the target's.
  banded.axes[0].band_of = std::vector<std::uint32_t>{0, 1, 2};
  struct Case {
    const char* name;
    std::vector<EffectTable> tables;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"2x3 into 3x2", {ok0, wrong},
       "internal bug: add_bank_assign shape mismatch for FeatureSet([FeatureId(0), FeatureId(1)]): 6 vs 6"},
      {"band map", {banded}, "internal bug: add_bank_assign shape mismatch for FeatureSet([FeatureId(0)]): 3 vs 3"},
  };
  for (const Case& c : cases) {
    TableBank delta;
    delta.f0 = 1.0;
    delta.tables = c.tables;
    EXPECT_EQ(error_of(add_bank_assign(target, delta)), c.want) << c.name;
    // In the first case a valid table comes before the bad one. An unchanged target shows that all
    // tables are checked before any table or the intercept is added.
    EXPECT_EQ(target, before) << c.name;
  }
  // A target whose supports cannot give a marginal fails before any change.
  TableBank lost = test::fixture_bank({});
  lost.factored.push_back(FactoredEffect{});
  lost.factored.back().u = {FeatureId{0}, FeatureId{1}, FeatureId{2}};
  // Keeps {0}, {0, 1} and {1}, while the factored effect still refers to feature 2, so its
  // marginal cannot be had from any stored support.
  lost.tables.erase(lost.tables.begin() + 3, lost.tables.end());  // raw 2 in no table
  const TableBank lost_before = lost;
  TableBank delta;
  // This delta carries only an intercept, and even that must not be applied when the call fails.
  delta.f0 = 1.0;
  EXPECT_EQ(error_of(add_bank_assign(lost, delta)),
            "invalid input: stored support cannot recover this marginal; supply aligned rows and mass for recentering");
  EXPECT_EQ(lost, lost_before);
}

}  // namespace
}  // namespace vostrel
