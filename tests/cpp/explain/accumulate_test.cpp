// The decomposition plan under each overflow policy and its budgets, and the
// accumulation of tree leaves into raw tables.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "explain/phases_fixture.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::expect_error;
// Supports by their raw ids.
constexpr auto* fs = &test::support_of;
using test::grids_of;
using test::policy_of;
using Mode = OverflowPolicy::Mode;

// Keeps the keys in the plan's own iteration order and drops the sparse flag, so comparing with a
// list checks order as well as membership.
std::vector<FeatureSet> plan_keys(const DecompositionPlan& plan) {
  std::vector<FeatureSet> out;
  for (const auto& [u, sparse] : plan) out.push_back(u);
  return out;
}

// Model of n_raw raw features with every tree's splits on the given axes.
Model model_with_trees(std::size_t n_raw, const std::vector<std::vector<std::uint32_t>>& trees,
                       std::uint64_t seed = 1) {
  Model m = test::bare_model(n_raw, 6);
  std::mt19937_64 gen(seed);
  for (const auto& axes : trees) {
    std::vector<Split> splits;
    // The second split field counts up from 1 within each tree, so a tree that names an axis twice
    // gets two different splits: axes {1, 1} give Split{1, 1, false} and Split{1, 2, false}.
    std::uint8_t b = 1;
    for (std::uint32_t a : axes) splits.push_back(Split{a, b++, false});
    m.trees.push_back(test::tree_of(std::move(splits), gen));
  }
  return m;
}

// One ensemble with the plans expected from it. Both lists are written in plan order, which is
// lexicographic by raw id: {0}, {0, 1}, {0, 1, 2}, {0, 2}, {1} and so on.
struct PlanCase {
  const char* name;
  std::size_t n_raw;
  std::vector<std::vector<std::uint32_t>> trees;
  std::vector<std::uint32_t> correction_axes;  // empty: no correction bank
  // Holds only supports of one or two features, as Factored leaves larger ones out of the plan.
  std::vector<FeatureSet> factored_plan;
  std::vector<FeatureSet> full_plan;  // Error and SparseFallback
};

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, PlansTheDownwardClosureCutAtOrderTwoUnderFactored) {
  const PlanCase& c = GetParam();
  Model m = model_with_trees(c.n_raw, c.trees);
  auto grids = merge_model_grids(m);
  ASSERT_TRUE(grids) << to_string(grids.error());
  // The correction is built from the merged grids, so it can only be added after the merge. The
  // supports taken below come from the trees, which is why the planner must find the correction's
  // axes by itself.
  if (!c.correction_axes.empty()) {
    std::mt19937_64 gen(3);
    m.correction = CorrectionBank{{test::merged_correction(m, *grids, c.correction_axes, gen)}};
  }
  auto supports = tree_supports(m);
  ASSERT_TRUE(supports);
  for (Mode mode : {Mode::Error, Mode::SparseFallback, Mode::Factored}) {
    auto plan = complete_decomposition_bank(m, *grids, policy_of(mode), *supports);
    ASSERT_TRUE(plan) << to_string(plan.error());
    EXPECT_EQ(plan_keys(*plan), mode == Mode::Factored ? c.factored_plan : c.full_plan) << static_cast<int>(mode);
    // These grids are small enough for the budgets, so no entry is marked sparse, not even under
    // SparseFallback.
    for (const auto& [u, sparse] : *plan) EXPECT_FALSE(sparse);
  }
}

// In the first row the trees {0, 1} and {1, 0} realise the same support, which must be planned
// once. In the triple row {0, 1, 2} has seven non-empty subsets, and Factored drops just the
// triple, leaving six.
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanTest,
    ::testing::Values(
        PlanCase{"pair", 2, {{0, 1}, {1, 0}}, {}, {fs({0}), fs({0, 1}), fs({1})}, {fs({0}), fs({0, 1}), fs({1})}},
        PlanCase{"triple",
                 3,
                 {{0, 1}, {0, 1, 2}},
                 {},
                 {fs({0}), fs({0, 1}), fs({0, 2}), fs({1}), fs({1, 2}), fs({2})},
                 {fs({0}), fs({0, 1}), fs({0, 1, 2}), fs({0, 2}), fs({1}), fs({1, 2}), fs({2})}},
        // No tree reads raw feature 5; the correction alone realises {3, 5}.
        PlanCase{"correction", 6, {{0, 1}}, {3, 5}, {fs({0}), fs({0, 1}), fs({1}), fs({3}), fs({3, 5}), fs({5})},
                 {fs({0}), fs({0, 1}), fs({1}), fs({3}), fs({3, 5}), fs({5})}},
        // A tree splitting twice on one raw feature realises an order-1 support.
        PlanCase{"repeated axis", 2, {{1, 1}}, {}, {fs({1})}, {fs({1})}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the spaces in the row names
      // are replaced.
      std::string n = info.param.name;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST(PlanBudget, ATripleOfTwoHundredCellsPerAxisFailsOnlyUnderError) {
  Model m = model_with_trees(3, {{0, 1, 2}});
  // Three axes of 200 cells make a table of 200 x 200 x 200 = 8,000,000 cells, four times the
  // table budget, while each pair needs only 40,000.
  const MergedGrids grids = grids_of({200, 200, 200});
  const std::vector<FeatureSet> supports{fs({0, 1, 2})};

  auto err = complete_decomposition_bank(m, grids, policy_of(Mode::Error), supports);
  ASSERT_FALSE(err);
  EXPECT_EQ(to_string(err.error()),
            "table budget exceeded: decomposition table FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)]) would "
            "materialize 8000000 cells (budget 2000000)");

  auto sparse = complete_decomposition_bank(m, grids, policy_of(Mode::SparseFallback), supports);
  ASSERT_TRUE(sparse) << to_string(sparse.error());
  EXPECT_EQ(sparse->size(), 7u);
  // The flag applies to the plan as a whole: even the tables of a single feature, with 200 cells
  // each, become sparse because the triple is too large.
  for (const auto& [u, flag] : *sparse) EXPECT_TRUE(flag) << to_string(u);

  auto factored = complete_decomposition_bank(m, grids, policy_of(Mode::Factored), supports);
  ASSERT_TRUE(factored) << to_string(factored.error());
  EXPECT_FALSE(factored->contains(fs({0, 1, 2})));
  // The tree's support is missing from the plan, so under Factored its leaves go to no table and
  // the support is recorded as a route instead.
  auto acc = accumulate_tree_supports(m, grids, policy_of(Mode::Factored), supports, *factored);
  ASSERT_TRUE(acc) << to_string(acc.error());
  EXPECT_EQ(acc->factored_routes, (FactoredRoutes{fs({0, 1, 2})}));
  EXPECT_EQ(acc->tables.size(), 6u);
  for (const auto& [u, t] : acc->tables) {
    ASSERT_TRUE(t.values.is_dense());
    // The six lower-order tables exist because they were planned, but the only tree was routed
    // elsewhere, so they stay at zero.
    for (double v : std::get<Tensor::Dense>(t.values.data).values) EXPECT_EQ(v, 0.0);
  }
  // The routed tree must not leak into the intercept either.
  EXPECT_EQ(acc->f0, static_cast<double>(m.f0));
}

TEST(PlanBudget, ExactBudgetsPassAndOneMoreCellFails) {
  Model m = model_with_trees(3, {{0, 1, 2}});
  const std::vector<FeatureSet> supports{fs({0, 1, 2})};
  // 200 x 100 x 100 is exactly 2,000,000 cells.
  const MergedGrids grids = grids_of({200, 100, 100});
  // The table budget is inclusive: a table of exactly the permitted size passes.
  EXPECT_TRUE(complete_decomposition_bank(m, grids, policy_of(Mode::Error), supports));

  // The whole plan: 2,000,000 + 20,000 + 20,000 + 10,000 + 400 cells.
  OverflowPolicy p = policy_of(Mode::Error);
  p.max_bank_cells = 2050400;
  EXPECT_TRUE(complete_decomposition_bank(m, grids, p, supports));
  // One cell less than the plan's total is enough to fail it, although each table still fits its
  // own budget.
  p.max_bank_cells = 2050399;
  auto total = complete_decomposition_bank(m, grids, p, supports);
  ASSERT_FALSE(total);
  EXPECT_EQ(to_string(total.error()),
            "table budget exceeded: complete decomposition bank would materialize 2050400 cells (budget 2050399)");
  // SparseFallback never fails the plan: over the bank budget it goes sparse.
  p.mode = Mode::SparseFallback;
  auto sparse = complete_decomposition_bank(m, grids, p, supports);
  ASSERT_TRUE(sparse);
  // The first entry is {0}, with only 200 cells, so its flag shows that going over the bank budget
  // also turns small tables sparse.
  EXPECT_TRUE(sparse->begin()->second);

  // The first over-budget table in plan order is named, before the total.
  p.mode = Mode::Error;
  // With a limit of 199 several tables are too large, and the bank total is still over its own
  // budget. The error must name {0}, whose 200 cells come first.
  p.max_table_cells = 199;
  auto first = complete_decomposition_bank(m, grids, p, supports);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "decomposition table FeatureSet([FeatureId(0)])");
  EXPECT_EQ(first.error().cells, 200u);
}

TEST(PlanBudget, PlanAndAccumulationErrors) {
  Model m = model_with_trees(2, {{0, 1}});
  const MergedGrids grids = grids_of({5, 5});
  // The support names raw feature 7, but the grids cover only features 0 and 1.
  expect_error(complete_decomposition_bank(m, grids, policy_of(Mode::Error), std::vector{fs({0, 7})}).error(),
               ErrorKind::Internal, "merged grid missing raw feature 7");
  m.correction = CorrectionBank{{CorrectionTable{{9}, {5}, {}, {}}}};
  expect_error(complete_decomposition_bank(m, grids, policy_of(Mode::Error), std::vector{fs({0, 1})}).error(),
               ErrorKind::Internal, "correction axis absent from provenance");
  // The bad correction has to go before the next plan, which is expected to succeed.
  m.correction.reset();

  auto plan = complete_decomposition_bank(m, grids, policy_of(Mode::Error), std::vector{fs({0, 1})});
  ASSERT_TRUE(plan);
  // The model has one tree and the support list is empty, so the two cannot be matched up.
  expect_error(accumulate_tree_supports(m, grids, policy_of(Mode::Error), {}, *plan).error(), ErrorKind::Internal,
               "tree support list does not match the ensemble");
  // NaN is tried besides the values on either side of the range because every ordered comparison
  // with it is false, so a test for "below 0 or above 1" alone would let it through.
  for (double bad : {-0.1, 1.5, std::nan("")}) {
    OverflowPolicy p = policy_of(Mode::SparseFallback);
    p.density_threshold = bad;
    expect_error(accumulate_tree_supports(m, grids, p, std::vector{fs({0, 1})}, *plan).error(),
                 ErrorKind::InvalidConfig, "SparseFallback density_threshold must be finite and in [0, 1]");
  }
  // The first split is valid and the second is not, so the error must come from checking each
  // split and must name axis 4.
  expect_error(support_of_splits(m.provenance, std::vector{Split{0, 1, false}, Split{4, 1, false}}).error(),
               ErrorKind::Internal, "split axis 4 absent from provenance");
}

// A support left out of the plan is made on demand, by its own budget rules.
TEST(PlanBudget, OnDemandTablesFollowTheirPolicy) {
  Model m = model_with_trees(2, {{0, 1}});
  const MergedGrids grids = grids_of({50, 50});
  const std::vector<FeatureSet> supports{fs({0, 1})};
  // An empty plan forces accumulation to create the pair's table itself, so the budgets are
  // checked there and not by the planner.
  const DecompositionPlan empty;
  OverflowPolicy p = policy_of(Mode::Error);
  // The pair needs 50 x 50 = 2,500 cells, one more than allowed. The message says "table" where
  // the planner's says "decomposition table", which tells the two checks apart.
  p.max_table_cells = 2499;
  auto err = accumulate_tree_supports(m, grids, p, supports, empty);
  ASSERT_FALSE(err);
  EXPECT_EQ(to_string(err.error()),
            "table budget exceeded: table FeatureSet([FeatureId(0), FeatureId(1)]) would materialize 2500 cells "
            "(budget 2499)");
  // Factored has no route for a pair, so a pair over the table budget is an error rather than a
  // recorded route.
  p.mode = Mode::Factored;
  EXPECT_EQ(accumulate_tree_supports(m, grids, p, supports, empty).error().message,
            "an order-2 effect cannot be factored (only order >= 3 can); raise max_table_cells; "
            "FeatureSet([FeatureId(0), FeatureId(1)])");
  // Now the table just fits, and the bank budget, one cell short, is what stops it.
  p.max_table_cells = 2500;
  p.max_bank_cells = 2499;
  expect_error(accumulate_tree_supports(m, grids, p, supports, empty).error(), ErrorKind::TableBudgetExceeded, "bank");
  p.mode = Mode::SparseFallback;
  p.max_table_cells = 10;
  // A threshold of 1.0 lets every cell be occupied, so the density rule cannot be what decides
  // this case.
  p.density_threshold = 1.0;
  auto sparse = accumulate_tree_supports(m, grids, p, supports, empty);
  ASSERT_TRUE(sparse) << to_string(sparse.error());
  EXPECT_TRUE(sparse->tables.at(fs({0, 1})).values.is_sparse());
}

TEST(Accumulate, SparseOccupancyOverTheDensityThresholdFails) {
  Model m = model_with_trees(2, {{0, 1}});
  const MergedGrids grids = grids_of({10, 10});
  const std::vector<FeatureSet> supports{fs({0, 1})};
  OverflowPolicy p = policy_of(Mode::SparseFallback);
  p.max_table_cells = 50;  // the pair's 100 cells go sparse
  auto plan = complete_decomposition_bank(m, grids, p, supports);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->at(fs({0, 1})));
  // Every leaf non-zero: the sixth stored entry passes floor(100 x 0.05).
  auto err = accumulate_tree_supports(m, grids, p, supports, *plan);
  ASSERT_FALSE(err);
  EXPECT_EQ(to_string(err.error()),
            "table budget exceeded: table FeatureSet([FeatureId(0), FeatureId(1)]): SparseFallback occupancy "
            "exceeded density_threshold before accumulation finished (fail-before-allocate) would materialize 100 "
            "cells (budget 50)");

  // All-zero leaves leave the sparse table without entries.
  for (float& v : m.trees[0].tree.leaves) v = 0.0f;
  // The plan from above is still valid, since changing leaf values alters neither the supports nor
  // the grid sizes.
  auto zero = accumulate_tree_supports(m, grids, p, supports, *plan);
  ASSERT_TRUE(zero) << to_string(zero.error());
  EXPECT_TRUE(std::get<Tensor::Sparse>(zero->tables.at(fs({0, 1})).values.data).entries.empty());
}

// Compares bit patterns, not values: 0.0 and -0.0 count as different, while two NaNs with the same
// bits count as equal.
bool bit_equal(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  return true;
}

// Random hand-made models with corrections, and a fitted model: f0 + the raw
// tables reproduce the model at every tuple, and the sparse tuple path gives
// the dense path's sums bit for bit.
void expect_raw_tables_reproduce(const Model& m) {
  auto grids = merge_model_grids(m);
  ASSERT_TRUE(grids) << to_string(grids.error());
  auto supports = tree_supports(m);
  ASSERT_TRUE(supports);
  OverflowPolicy dense_policy = policy_of(Mode::Error);
  OverflowPolicy sparse_policy = policy_of(Mode::SparseFallback);
  sparse_policy.max_table_cells = 1;  // every table sparse
  sparse_policy.density_threshold = 1.0;
  // Plans and accumulates under one policy, then folds the corrections into the raw tables, since
  // the model's score includes them. The checks inside are EXPECT because ASSERT returns void and
  // cannot be used in a lambda that returns a value.
  auto run = [&](const OverflowPolicy& p) -> Accumulation {
    auto plan = complete_decomposition_bank(m, *grids, p, *supports);
    EXPECT_TRUE(plan) << to_string(plan.error());
    auto acc = accumulate_tree_supports(m, *grids, p, *supports, *plan);
    EXPECT_TRUE(acc) << to_string(acc.error());
    if (m.correction) {
      EXPECT_TRUE(fold_correction_tables(m.provenance, *grids, m.correction->tables, acc->tables));
    }
    return std::move(*acc);
  };
  const Accumulation dense = run(dense_policy);
  const Accumulation sparse = run(sparse_policy);
  // Equal sizes, together with finding every dense key in the sparse result below, show that both
  // paths produced the same set of tables.
  ASSERT_EQ(dense.tables.size(), sparse.tables.size());
  for (const auto& [u, t] : dense.tables) {
    const Tensor& s = sparse.tables.at(u).values;
    ASSERT_TRUE(t.values.is_dense());
    EXPECT_TRUE(s.is_sparse());
    EXPECT_TRUE(bit_equal(std::get<Tensor::Dense>(t.values.data).values, *s.to_dense())) << to_string(u);
  }
  std::size_t tuples = 0;
  test::for_every_tuple(*grids, [&](std::span<const std::uint32_t> x) {
    const double want = test::model_at(m, *grids, x);
    // The tables add the same terms in another order than the model does, so rounding may differ.
    // The tolerance grows with the score: for a score of 3 it is 4e-12, and near zero it stays at
    // about 1e-12.
    EXPECT_NEAR(test::raw_sum_at(dense, x), want, 1e-12 * (1.0 + std::fabs(want)));
    ++tuples;
  });
  // Guards against a loop that visited nothing and so passed without comparing anything.
  EXPECT_GT(tuples, 1u);
}

TEST(Accumulate, RandomModelsWithCorrectionsReproduceTheirScore) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 gen(seed);
    // Odd seeds give four raw features and even seeds three. The steps of 0.125 are exact in
    // float, so they bring in no rounding of their own.
    Model m = test::bare_model(3 + seed % 2, 5, 0.125f * static_cast<float>(seed));
    test::add_random_trees(m, 25, 3, gen);
    auto grids = merge_model_grids(m);
    ASSERT_TRUE(grids);
    // A correction on two axes, and one on a raw feature no tree may read.
    m.correction = CorrectionBank{{test::merged_correction(m, *grids, {0, 2}, gen),
                                   test::merged_correction(m, *grids, {1}, gen)}};
    expect_raw_tables_reproduce(m);
  }
}

TEST(Accumulate, FittedModelReproducesItsScore) {
  const test::Fitted f = test::fitted(2000, 3, 40, 3, 12, 11);
  // Without trees the comparison below would hold trivially.
  ASSERT_FALSE(f.model.trees.empty());
  expect_raw_tables_reproduce(f.model);
}

// The leaf look-up matches the tree's own scoring at representative bins.
TEST(Accumulate, TreeLeafOfCellsMatchesTheLeafNumbering) {
  std::mt19937_64 gen(5);
  Model m = test::bare_model(3, 5);
  test::add_random_trees(m, 30, 3, gen);
  auto grids = merge_model_grids(m);
  ASSERT_TRUE(grids);
  // Lists the raw features that the positions of x stand for, so x[r] is the cell of feature r.
  const std::vector<std::uint32_t> all{0, 1, 2};
  test::for_every_tuple(*grids, [&](std::span<const std::uint32_t> x) {
    std::vector<std::uint8_t> row(3);
    // Turns each cell into bins that fall inside it, which gives the tree's ordinary scoring a row
    // to work on.
    for (std::size_t r = 0; r < 3; ++r) ASSERT_TRUE(write_rep_bins(grids->by_raw[r], x[r], row));
    for (const WeightedTree& t : m.trees) {
      auto leaf = tree_leaf_of_cells(m.provenance, t.tree.splits, *grids, all, x);
      ASSERT_TRUE(leaf);
      // The look-up by cells must land on the same leaf as the one by bins, for every tuple and
      // every tree.
      EXPECT_EQ(*leaf, leaf_index(t.tree.splits, [&](std::uint32_t a) { return row[a]; }));
    }
  });
  const std::vector<std::uint32_t> none;
  // A tree without splits has a single leaf, so it needs no features and gives leaf 0.
  EXPECT_EQ(*tree_leaf_of_cells(m.provenance, {}, *grids, none, {}), 0u);
  // The same empty feature list fails once there is a split, because the cell for its raw feature
  // cannot be found.
  expect_error(tree_leaf_of_cells(m.provenance, m.trees[0].tree.splits, *grids, none, {}).error(), ErrorKind::Internal,
               "split raw feature absent from tree support");
}

}  // namespace
}  // namespace vostrel
