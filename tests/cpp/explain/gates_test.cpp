// The gate tolerance, the purity gate, the cell-tuple sweeps and the raw
// reconstruction gate, on hand-made banks and on fitted models.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "explain/shed_fixture.hpp"
#include "explain/sweep_terms.hpp"
#include "scoring/tree_scorer.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::expect_error;
using test::support_of;

// Leaves the axes and the variance at their defaults. The purity gate finds its weights through u
// and its cells through the tensor's shape, so a support and values are enough here, and tests can
// pair a support with a tensor that does not fit it.
EffectTable table_of(FeatureSet u, Tensor values) {
  EffectTable t;
  t.u = std::move(u);
  t.values = std::move(values);
  return t;
}

// Tells a verdict of impurity from a failure to evaluate. An impure bank gives InvariantViolated
// naming Decomposability with an empty message, while a malformed one gives another kind with a
// text, and a test must not take one for the other.
bool is_impure(const Result<void>& r) {
  return !r && r.error().kind == ErrorKind::InvariantViolated && r.error().invariant == Invariant::Decomposability &&
         r.error().message.empty();
}

// The tolerance is 4 x 2^-23 per tree, with one tree as the floor. A tree of three splits on two
// features adds no factor, so 300 of them give 300 x 4 x 2^-23 = 1.43e-4. One tree of five splits
// on five features then raises the whole sum by 5/3, not just its own share.
TEST(GateTolerance, GrowsWithTreesAndWidestTree) {
  Model m = test::bare_model(5, 4);
  EXPECT_EQ(gate_tolerance(m), 4.76837158203125e-07);  // no trees: the one-tree value
  std::mt19937_64 gen(1);
  m.trees.push_back(test::tree_of({{0, 1, false}, {1, 1, true}, {0, 2, false}}, gen));
  EXPECT_EQ(gate_tolerance(m), 4.76837158203125e-07);
  for (int t = 1; t < 300; ++t) m.trees.push_back(m.trees[0]);
  EXPECT_EQ(gate_tolerance(m), 1.430511474609375e-04);
  m.trees.push_back(test::tree_of({{0, 1, false}, {1, 1, true}, {2, 2, false}, {3, 1, true}, {4, 1, false}}, gen));
  // Equality is exact and 5/3 has no exact double, so the product is grouped on purpose: another
  // grouping could round to a different last bit.
  EXPECT_EQ(gate_tolerance(m), ((301.0 * 4.0) * (5.0 / 3.0)) * 0x1p-23);
}

// Weights [0.5, 0.5] on raw 0: a slice of two equal values v sums to v exactly.
struct PurityCase {
  const char* name;
  // A multiple of the gate tolerance rather than an absolute value; the test body scales it. NaN
  // and infinity survive the scaling.
  double value;
  bool pure;
};

class PurityOneTable : public ::testing::TestWithParam<PurityCase> {};

// Builds a single one-feature table twice, dense and then sparse, from the same two values, and
// expects the same verdict from both storage forms. Feature 1 has weights but no table, so it has
// no say in the verdict.
TEST_P(PurityOneTable, VerdictSameDenseAndSparse) {
  Model m = test::bare_model(2, 4);
  const double tol = gate_tolerance(m);
  AxisWeights w;
  w.weights = {{0.5, 0.5}, {0.25, 0.75}};
  const double v = std::isnan(GetParam().value) ? GetParam().value : GetParam().value * tol;
  for (const bool sparse : {false, true}) {
    TableBank bank;
    EffectTable t;
    t.u = support_of({0});
    t.axes = {test::plain_axis(0, 2)};
    t.values = Tensor::from_values(std::vector<std::uint64_t>{2}, {v, v}).value();
    // Both cells are set explicitly, so the sparse form holds the same slice as the dense one and
    // its weighted sum is again exactly v.
    if (sparse) {
      Tensor s = Tensor::sparse_zeros(std::vector<std::uint64_t>{2}).value();
      ASSERT_TRUE(s.set(std::vector<std::uint64_t>{0}, v));
      ASSERT_TRUE(s.set(std::vector<std::uint64_t>{1}, v));
      t.values = s;
    }
    bank.tables.push_back(t);
    const auto r = check_purity(m, bank, w);
    EXPECT_EQ(static_cast<bool>(r), GetParam().pure) << sparse;
    if (!GetParam().pure) {
      EXPECT_TRUE(is_impure(r));
    }
  }
}

// The bound is inclusive, so the smallest failing multiple is the double just after 1. With no
// trees the tolerance is 2^-21, a power of two, so scaling loses nothing: the slice sum lands
// exactly one representable step above the tolerance.
const double kAboveOne = std::nextafter(1.0, 2.0);
INSTANTIATE_TEST_SUITE_P(Cases, PurityOneTable,
                         ::testing::Values(PurityCase{"exactly_tol", 1.0, true}, PurityCase{"minus_tol", -1.0, true},
                                           PurityCase{"next_above", kAboveOne, false},
                                           PurityCase{"nan", std::numeric_limits<double>::quiet_NaN(), false},
                                           PurityCase{"infinite", std::numeric_limits<double>::infinity(), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Asserts only that the two storage forms agree, not which verdict they reach. The nudges put some
// tables near the tolerance, where a difference in how the slices are summed could show.
TEST(Purity, SparseAndDenseFormsAgreeOnRandomPairs) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  Model m = test::bare_model(2, 4);
  const MergedGrids grids = test::grids_of({4, 3});
  const AxisWeights w = test::random_weights(grids, gen);
  for (int trial = 0; trial < 40; ++trial) {
    // Centred along both axes, then one cell nudged by a multiple of tol.
    std::vector<double> v(12);
    for (double& x : v) x = d(gen);
    Tensor t = Tensor::from_values(std::vector<std::uint64_t>{4, 3}, v).value();
    std::vector<std::pair<FeatureSet, Tensor>> chunk{{support_of({0, 1}), t}};
    ASSERT_TRUE(center_tables(chunk, w, std::nullopt));
    // Centring works on the tensor held in the chunk, so the centred values are read back from
    // there; t still has the uncentred ones.
    std::vector<double> dense = std::get<Tensor::Dense>(chunk[0].second.data).values;
    // Trial 5, for example, moves cell 5, which is (1, 2), by one tolerance. Every fourth trial
    // adds nothing and leaves the table as centred. A slice mean through the cell moves by the
    // nudge times the cell's weight on the averaged axis.
    dense[trial % 12] += static_cast<double>(trial % 4) * gate_tolerance(m);
    Tensor sparse = Tensor::sparse_zeros(std::vector<std::uint64_t>{4, 3}).value();
    // Row-major order with 3 columns: i = 7 is cell (2, 1).
    for (std::uint64_t i = 0; i < 12; ++i) ASSERT_TRUE(sparse.set(std::vector<std::uint64_t>{i / 3, i % 3}, dense[i]));
    TableBank a, b;
    a.tables.push_back(table_of(support_of({0, 1}), Tensor::from_values(std::vector<std::uint64_t>{4, 3}, dense).value()));
    b.tables.push_back(table_of(support_of({0, 1}), sparse));
    EXPECT_EQ(static_cast<bool>(check_purity(m, a, w)), static_cast<bool>(check_purity(m, b, w))) << trial;
  }
}

// Goes from an empty bank, which passes, to boxes at the edge of the tolerance, and then to
// malformed banks. Each malformed bank holds one defect at a time, so each expected message can
// come only from that defect.
TEST(Purity, BoxesAndErrors) {
  Model m = test::bare_model(3, 4);
  const double tol = gate_tolerance(m);
  AxisWeights w;
  w.weights = {{0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}};
  EXPECT_TRUE(check_purity(m, TableBank{}, w));

  // All corners c: the first axis removes c.
  for (const double c : {tol, -tol, std::nextafter(tol, 1.0), std::numeric_limits<double>::quiet_NaN()}) {
    TableBank bank;
    FactoredEffect e;
    e.u = support_of({0, 1, 2});
    e.per_axis_w = {{0.5, 0.5}, {0.25, 0.75}, {0.5, 0.5}};
    // Three axes give 2^3 = 8 corners. With all corners equal, the weighted mean along an axis is
    // c however the mask splits that axis's weight, so c itself is what the gate compares with the
    // tolerance.
    e.boxes.push_back({std::vector<double>(8, c), {{true, false}, {false, true}, {true, true}}});
    bank.factored.push_back(e);
    const auto r = check_purity(m, bank, w);
    // For NaN the comparison is false, so the expected verdict is impure, as it is for the value
    // just above tol.
    EXPECT_EQ(static_cast<bool>(r), std::fabs(c) <= tol) << c;
    // The gate reads a copy: the bank keeps its coefficients.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(bank.factored[0].boxes[0].p[5]), std::bit_cast<std::uint64_t>(c));
    if (!r) {
      EXPECT_TRUE(is_impure(r));
    }
  }

  TableBank bank;
  bank.tables.push_back(table_of(support_of({7}), Tensor::zeros(std::vector<std::uint64_t>{2}).value()));
  expect_error(check_purity(m, bank, w).error(), ErrorKind::Internal, "weight cache missing raw feature 7");
  // Two features against a one-dimensional tensor: the second feature has no position in the cell
  // coordinate.
  bank.tables[0] = table_of(support_of({0, 1}), Tensor::zeros(std::vector<std::uint64_t>{2}).value());
  expect_error(check_purity(m, bank, w).error(), ErrorKind::Internal, "purity position escaped coord");
  // The tensor has 3 cells but feature 0 has only 2 weights, so cell 2 has none.
  bank.tables[0] = table_of(support_of({0}), Tensor::zeros(std::vector<std::uint64_t>{3}).value());
  expect_error(check_purity(m, bank, w).error(), ErrorKind::Internal, "purity cell escaped axis weights");
  // The table must go first, since its error would be returned before the effect is reached. The
  // effect then has three masks per box but weights for two axes only.
  bank.tables.clear();
  FactoredEffect e;
  e.u = support_of({0, 1, 2});
  e.per_axis_w = {{0.5, 0.5}, {0.5, 0.5}};
  e.boxes.push_back({std::vector<double>(8, 0.0), {{true, false}, {false, true}, {true, true}}});
  bank.factored.push_back(e);
  expect_error(check_purity(m, bank, w).error(), ErrorKind::ShapeMismatch,
               "side_weights: 3 masks against 2 weight vectors");
  // A table failure comes before any box is looked at.
  bank.tables.push_back(table_of(support_of({0}), Tensor::from_values(std::vector<std::uint64_t>{2}, {1.0, 1.0}).value()));
  // The malformed effect is still in the bank. Getting the impurity of the new table, whose slice
  // mean is 1, and not the shape error shows the order.
  EXPECT_TRUE(is_impure(check_purity(m, bank, w)));
}

// Many tables, two failing differently: the earliest in list order is returned at every width.
TEST(Purity, EarliestFailingTableWinsAtEveryWidth) {
  Model m = test::bare_model(2, 4);
  AxisWeights w;
  w.weights = {{0.5, 0.5}, {0.5, 0.5}};
  TableBank bank;
  // Each of these is pure: 0.5 x 1 - 0.5 x 1 = 0. Only the tables edited below can fail.
  for (int i = 0; i < 64; ++i)
    bank.tables.push_back(table_of(support_of({0}), Tensor::from_values(std::vector<std::uint64_t>{2}, {1.0, -1.0}).value()));
  bank.tables[40].values = Tensor::from_values(std::vector<std::uint64_t>{2}, {1.0, 1.0}).value();
  bank.tables[50].u = support_of({9});
  for (const std::size_t width : {1u, 4u, 8u}) {
    // Which worker finishes first can differ between runs, so each width is tried several times.
    for (int rep = 0; rep < 5; ++rep) {
      const auto r = test::at_width(width, [&] { return check_purity(m, bank, w); });
      EXPECT_TRUE(is_impure(r)) << width;
    }
  }
  // Now a lookup error at 30 precedes the impurity at 40, so the expected kind flips. Together
  // with the first half this shows that position decides, not the kind of error.
  bank.tables[30].u = support_of({8});
  for (const std::size_t width : {1u, 4u})
    expect_error(test::at_width(width, [&] { return check_purity(m, bank, w); }).error(), ErrorKind::Internal,
                 "weight cache missing raw feature 8");
}

TEST(Sweep, ExhaustiveUpToTwoToTheTwenty) {
  // The first four features give 32^4 = 2^20 tuples, exactly the limit. Feature 4, with 33 cells,
  // is there to push a sweep just over it.
  const MergedGrids grids = test::grids_of({32, 32, 32, 32, 33, 2});
  const std::vector<std::uint32_t> feats{0, 1, 2, 3};
  std::uint64_t count = 0;
  std::vector<std::uint32_t> last;
  bool ordered = true;
  ASSERT_TRUE(sweep_cell_tuples(feats, grids, [&](std::span<const std::uint32_t> t) -> Result<void> {
    std::vector<std::uint32_t> now(t.begin(), t.end());
    // Strictly increasing lexicographic order rules out repeats and means that the last feature
    // varies fastest.
    if (count > 0) ordered &= last < now;
    last = std::move(now);
    ++count;
    return {};
  }));
  EXPECT_EQ(count, kSweepTuples);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(last, (std::vector<std::uint32_t>{31, 31, 31, 31}));

  // One more cell anywhere: exactly 2^20 hashed tuples.
  const std::vector<std::uint32_t> wider{0, 1, 2, 4};
  count = 0;
  ASSERT_TRUE(sweep_cell_tuples(wider, grids, [&](std::span<const std::uint32_t> t) -> Result<void> {
    // The product is now 32^3 x 33 = 1081344, above 2^20, so cells come from the hash of the
    // tuple's number and the position, modulo the cell count. The position j counts within the
    // swept list, not raw features: j = 3 is raw feature 4, the one with 33 cells.
    for (std::size_t j = 0; j < t.size(); ++j)
      if (t[j] != sweep_hash(count, j) % (j == 3 ? 33 : 32)) return fail(internal_error("not the hashed tuple"));
    ++count;
    return {};
  }));
  EXPECT_EQ(count, kSweepTuples);

  // An empty set: one empty tuple.
  count = 0;
  // The product over no features is 1, and a model without trees or tables relies on this single
  // call to have its intercept checked at all.
  ASSERT_TRUE(sweep_cell_tuples({}, grids, [&](std::span<const std::uint32_t> t) -> Result<void> {
    EXPECT_TRUE(t.empty());
    ++count;
    return {};
  }));
  EXPECT_EQ(count, 1u);
  const std::vector<std::uint32_t> missing{0, 9};
  expect_error(sweep_cell_tuples(missing, grids, [](auto) -> Result<void> { return {}; }).error(),
               ErrorKind::Internal, "merged grid missing raw feature 9");
}

TEST(Sweep, HashedTuplesAreFixed) {
  // 10^3 x 250^2 is 62.5 million tuples, far above the limit, so this sweep is hashed.
  const MergedGrids grids = test::grids_of({10, 10, 10, 250, 250});
  const std::vector<std::uint32_t> feats{0, 1, 2, 3, 4};
  std::vector<std::vector<std::uint32_t>> first, second;
  for (auto* out : {&first, &second}) {
    std::uint64_t t = 0;
    ASSERT_TRUE(sweep_cell_tuples(feats, grids, [&](std::span<const std::uint32_t> c) -> Result<void> {
      // Keeps tuples 0, 1 and 2 and then every 4096th. The increment stands in the left operand of
      // the or, which is evaluated on each call; on the right it would be skipped at times and the
      // count would be wrong.
      if (t++ % 4096 == 0 || out->size() < 3) out->emplace_back(c.begin(), c.end());
      return {};
    }));
    EXPECT_EQ(t, kSweepTuples);
  }
  EXPECT_EQ(first, second);
  // Literal cells of the three 10-cell features pin the hash itself. Comparing two runs would not
  // notice a changed hash, which would alter the tuples that the gates judge.
  const std::vector<std::vector<std::uint32_t>> want{{0, 0, 8}, {4, 5, 0}, {8, 8, 1}};
  for (std::size_t t = 0; t < 3; ++t)
    EXPECT_EQ(std::vector<std::uint32_t>(first[t].begin(), first[t].begin() + 3), want[t]) << t;
  // The first failing check ends the sweep with its error.
  std::uint64_t seen = 0;
  // The count matters as much as the error: 17 calls mean that nothing was visited after the
  // failure.
  auto r = sweep_cell_tuples(feats, grids, [&](auto) -> Result<void> {
    if (++seen == 17) return fail(internal_error("stop here"));
    return {};
  });
  expect_error(r.error(), ErrorKind::Internal, "stop here");
  EXPECT_EQ(seen, 17u);
}

TEST(Sweep, TuplesAndEnsembleValue) {
  std::mt19937_64 gen(2);
  Model m = test::bare_model(4, 5, 0.375f);
  test::add_random_trees(m, 20, 3, gen);
  auto grids = merge_model_grids(m);
  ASSERT_TRUE(grids);
  // The correction is built on the merged grids, so it can be attached only after they exist.
  m.correction = CorrectionBank{{test::merged_correction(m, *grids, {1, 3}, gen)}};
  TupleContext ctx(*grids);
  const std::vector<std::uint32_t> feats{1, 3};
  const std::vector<std::uint32_t> tuple{1, 1};
  // The tuple below asks for cell 1 of features 1 and 3, which needs at least two cells in each.
  ASSERT_GE(merged_cell_count(grids->by_raw[1]), 2u);
  ASSERT_GE(merged_cell_count(grids->by_raw[3]), 2u);
  // Fills the context with stale cells. Writing a tuple must set the features outside the list
  // back to cell 0, or values from an earlier tuple would leak into the next.
  ctx.x_cells.assign(ctx.x_cells.size(), 5);
  ASSERT_TRUE(write_tuple(*grids, feats, tuple, ctx));
  EXPECT_EQ(ctx.x_cells, (std::vector<std::uint32_t>{0, 1, 0, 1}));
  EXPECT_EQ(ctx.rep_bins[0], 0);
  EXPECT_EQ(ctx.rep_bins[2], 0);
  const std::vector<std::uint32_t> all{0, 1, 2, 3};
  const auto routed = route_ensemble(m, *grids, all);
  // Routing can succeed and still hold no routes, so both levels are checked before the double
  // dereference below.
  ASSERT_TRUE(routed && routed->has_value());
  test::for_every_tuple(*grids, [&](std::span<const std::uint32_t> x) {
    ASSERT_TRUE(write_tuple(*grids, all, x, ctx));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*routed_ensemble_value(m, **routed, x, ctx.rep_bins)),
              std::bit_cast<std::uint64_t>(*ensemble_value(m, ctx.rep_bins)));
    // The expected sum follows a fixed order: intercept, trees in list order, correction last.
    // Bits are compared, so a reordering could fail. Widening both floats first makes each leaf
    // times weight product exact in double.
    double want = static_cast<double>(m.f0);
    for (const WeightedTree& t : m.trees)
      want += static_cast<double>(*tree_leaf_value_row(t.tree, ctx.rep_bins)) * static_cast<double>(t.weight);
    want += *correction_for_row(m, ctx.rep_bins);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*ensemble_value(m, ctx.rep_bins)), std::bit_cast<std::uint64_t>(want));
  });
  expect_error(write_tuple(*grids, all, tuple, ctx).error(), ErrorKind::Internal, "check tuple shorter than feats");

  EXPECT_EQ(*tree_raw_features(m), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  Model few = test::bare_model(6, 4);
  // Feature 4 is split on twice and comes before feature 1, so the result must be both sorted and
  // free of duplicates.
  few.trees.push_back(test::tree_of({{4, 1, false}, {1, 1, true}, {4, 2, false}}, gen));
  EXPECT_EQ(*tree_raw_features(few), (std::vector<std::uint32_t>{1, 4}));
  // The tensors stay empty because only the supports count here. The union of {1, 4} from the tree
  // with {0, 5} and {1} is {0, 1, 4, 5}.
  std::vector<EffectTable> tables{table_of(support_of({0, 5}), {}), table_of(support_of({1}), {})};
  EXPECT_EQ(*gate_raw_features(few, tables), (std::vector<std::uint32_t>{0, 1, 4, 5}));
  few.trees[0].tree.splits[0].axis = 17;
  expect_error(tree_raw_features(few).error(), ErrorKind::Internal, "split axis 17 absent from provenance");
}

// Terms laid out for a sweep give value_at_cells's values bit for bit,
// tabulated or not, and its errors where a term cannot be tabulated.
TEST(Sweep, LaidOutTermsMatchTheirValues) {
  std::mt19937_64 gen(8);
  const MergedGrids grids = test::grids_of({4, 3, 5, 2, 3});
  std::vector<FactoredEffect> effects{test::random_effect(gen, {0, 2, 4}, {4, 5, 3}, 5),
                                      test::random_effect(gen, {1, 2, 3, 4}, {3, 5, 2, 3}, 9),
                                      test::random_effect(gen, {0, 1, 3}, {4, 3, 2}, 0)};
  const std::vector<std::uint32_t> feats{0, 1, 2, 3, 4};
  for (const FactoredEffect& e : effects) EXPECT_TRUE(lookup_of_effect(e, grids, feats).value().has_value());
  std::vector<double> dense(4 * 2);
  for (double& v : dense) v = std::uniform_real_distribution<double>(-1.0, 1.0)(gen);
  const std::uint64_t extents[] = {4, 2};
  const Tensor table = Tensor::from_values(extents, dense).value();
  const std::uint32_t table_raws[] = {0, 3};
  // Rebuilt on each call, since the effects are changed further down and the terms must reflect
  // the change.
  auto build = [&] {
    SweepTerms terms;
    terms.add(lookup_of_table(table_raws, table, grids, feats), nullptr);
    EXPECT_TRUE(add_effect_terms(terms, effects, grids, feats));
    return terms;
  };
  auto check_all = [&](const SweepTerms& terms) {
    TupleContext ctx(grids);
    return sweep_cell_tuples(feats, grids, [&](std::span<const std::uint32_t> t) -> Result<void> {
      VOSTREL_CHECK(write_tuple(grids, feats, t, ctx));
      // Summed in the order the terms were added, start value, table, then effects, because
      // floating-point addition depends on order and the comparison is by bits. The table is
      // row-major over features 0 and 3: cells 3 and 1 give index 3 x 2 + 1 = 7.
      double want = 0.25 + dense[t[0] * 2 + t[3]];
      for (const FactoredEffect& e : effects) want += VOSTREL_TRY(e.value_at_cells(ctx.x_cells));
      const double got = VOSTREL_TRY(terms.sum(0.25, t, ctx.x_cells));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want));
      return {};
    });
  };
  EXPECT_TRUE(check_all(build()));
  // A mask shorter than its cells is not tabulated and fails where value_at_cells does.
  effects[1].boxes[0].low[2].pop_back();
  // Axis 2 of this effect is raw feature 3, whose mask now covers one of its two cells. Adding the
  // terms still succeeds, and the error appears only when a tuple is evaluated.
  EXPECT_FALSE(lookup_of_effect(effects[1], grids, feats).value().has_value());
  expect_error(check_all(build()).error(), ErrorKind::Internal, "factored eval cell escaped low mask");
  // A table whose extent is not its feature's merged cell count is not laid out.
  const std::uint64_t short_extents[] = {3, 2};
  EXPECT_FALSE(lookup_of_table(table_raws, Tensor::from_values(short_extents, std::vector<double>(6)).value(), grids,
                               feats)
                   .has_value());
}

TEST(VerifyRaw, TreelessModelAndBrokenTables) {
  Model m = test::bare_model(3, 4, 0.5f);
  const MergedGrids grids = test::grids_of({3, 3, 3});
  // No trees, no tables: one empty tuple, f0 against the intercept.
  EXPECT_TRUE(verify_raw(m, 0.5, {}, {}, grids));
  expect_error(verify_raw(m, 0.5 + 1e-3, {}, {}, grids).error(), ErrorKind::Internal,
               "raw accumulation does not reconstruct the ensemble");
  // NaN compares false with everything, so the gate has to require a difference within tolerance
  // rather than look for one beyond it.
  EXPECT_FALSE(verify_raw(m, std::numeric_limits<double>::quiet_NaN(), {}, {}, grids));

  RawTables raw;
  RawTable t{support_of({1}), {test::plain_axis(1, 3)}, Tensor::zeros(std::vector<std::uint64_t>{3}).value()};
  raw.emplace(t.support, t);
  EXPECT_TRUE(verify_raw(m, 0.5, raw, {}, grids));
  // Only a tuple with feature 1 at cell 2 reads this entry, so the failure also shows that the
  // sweep gets to the last cell.
  std::get<Tensor::Dense>(raw.begin()->second.values.data).values[2] = std::numeric_limits<double>::quiet_NaN();
  expect_error(verify_raw(m, 0.5, raw, {}, grids).error(), ErrorKind::Internal,
               "raw accumulation does not reconstruct the ensemble");
  // The grid still has 3 cells for feature 1, so cell 2 falls outside the shortened tensor.
  raw.begin()->second.values = Tensor::zeros(std::vector<std::uint64_t>{2}).value();
  expect_error(verify_raw(m, 0.5, raw, {}, grids).error(), ErrorKind::Internal, "raw checkpoint coord out of range");
  // The coordinate is looked up through the axis's raw feature, not the support. The tensor is
  // still too short, but the missing feature already fails at the first tuple, where cell 0 would
  // fit.
  raw.begin()->second.axes[0].raw = 7;
  expect_error(verify_raw(m, 0.5, raw, {}, grids).error(), ErrorKind::Internal, "raw checkpoint x_cells missing raw");
}

// Two failing tuples in different chunks of the sweep: the first in sweep order
// is reported at every width.
TEST(VerifyRaw, FirstFailingTupleWinsAtEveryWidth) {
  const Model m = test::bare_model(2, 4, 0.0f);
  const MergedGrids grids = test::grids_of({64, 64});
  RawTables raw;
  RawTable pair{support_of({0, 1}), {test::plain_axis(0, 64), test::plain_axis(1, 64)},
                Tensor::zeros(std::vector<std::uint64_t>{64, 64}).value()};
  // Row-major, entry 2000 is cell (31, 16), which is also tuple 2000 of the 64 x 64 sweep.
  std::get<Tensor::Dense>(pair.values.data).values[2000] = std::numeric_limits<double>::quiet_NaN();
  raw.emplace(pair.support, pair);
  // One-feature table with 33 cells where the grid has 64. It first fails when feature 0 reaches
  // cell 33, at tuple 33 x 64 = 2112, after the NaN at 2000.
  RawTable line{support_of({0}), {test::plain_axis(0, 33)}, Tensor::zeros(std::vector<std::uint64_t>{33}).value()};
  raw.emplace(line.support, line);
  for (const std::size_t width : {1u, 4u, 8u})
    for (int rep = 0; rep < 3; ++rep)
      expect_error(test::at_width(width, [&] { return verify_raw(m, 0.0, raw, {}, grids); }).error(),
                   ErrorKind::Internal, "raw accumulation does not reconstruct the ensemble");
  // With the NaN gone, tuple 2112 is the first to fail, which proves that the second failure was
  // really there during the runs above.
  raw.at(support_of({0, 1})).values = Tensor::zeros(std::vector<std::uint64_t>{64, 64}).value();
  expect_error(test::at_width(4, [&] { return verify_raw(m, 0.0, raw, {}, grids); }).error(), ErrorKind::Internal,
               "raw checkpoint coord out of range");
}

// Fitted models: the shed and accumulated tables reproduce the ensemble,
// verify_raw passes, the purified bank with its effects is pure, and the
// whole result is the same at pool widths 1 and 4.
TEST(VerifyRaw, FittedModelsAtEveryWidth) {
  for (const std::uint8_t depth : {3, 5}) {
    SCOPED_TRACE(depth);
    const test::Fitted f = test::fitted(2000, 5, 40, depth, 8, 31 + depth);
    ASSERT_FALSE(f.model.trees.empty());
    // Runs the whole chain inside a pool of the given width: shed, raw check, purification, purity
    // check. An error at any step leaves the lambda early and becomes its result.
    auto run = [&](std::size_t width) {
      return test::at_width(width, [&]() -> Result<std::pair<test::Shed, TableBank>> {
        test::Shed s = VOSTREL_TRY(test::run_shed(f.model, f.data.design, RefMeasure::product_marginals(1.0f)));
        VOSTREL_CHECK(verify_raw(f.model, s.acc.f0, s.acc.tables, s.effects, s.grids));
        TableBank bank = VOSTREL_TRY(purify(s.acc.f0, s.acc.tables, s.weights, s.grids,
                                            test::policy_of(OverflowPolicy::Mode::Factored)));
        // Purification sees only the accumulated tables, so the shed effects are attached
        // afterwards, before the purity gate, which judges both. They are copied because s is
        // returned as well.
        bank.factored = s.effects;
        VOSTREL_CHECK(check_purity(f.model, bank, s.weights));
        return std::pair{std::move(s), std::move(bank)};
      });
    };
    auto one = run(1);
    ASSERT_TRUE(one) << to_string(one.error());
    // Without effects the run would pass while leaving the factored half of both gates untested.
    EXPECT_FALSE(one->first.effects.empty());
    auto four = run(4);
    ASSERT_TRUE(four) << to_string(four.error());
    EXPECT_EQ(one->first.effects, four->first.effects);
    EXPECT_EQ(one->second, four->second);
    // A pair table moved by 10 tol breaks the gate.
    test::Shed s = one->first;
    // Shifts one cell of a single dense pair table and stops. A raw table's value enters the sum
    // undivided, so each tuple through that cell is off by the full shift, with no second edit
    // that could cancel it.
    for (auto& [u, t] : s.acc.tables) {
      if (u.size() != 2 || !t.values.is_dense()) continue;
      std::get<Tensor::Dense>(t.values.data).values[0] += 10.0 * gate_tolerance(f.model);
      break;
    }
    expect_error(verify_raw(f.model, s.acc.f0, s.acc.tables, s.effects, s.grids).error(), ErrorKind::Internal,
                 "raw accumulation does not reconstruct the ensemble");
  }
}

}  // namespace
}  // namespace vostrel
