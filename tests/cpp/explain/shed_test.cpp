// Factored shedding: boxes from trees, centring, shedding down the orders, the
// merge rule, the profile line and the kept cell corrections.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "explain/shed_fixture.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::expect_error;
using test::support_of;

Split split(std::uint32_t axis, std::uint8_t bin_le, bool missing_left) { return Split{axis, bin_le, missing_left}; }

// Builds a weighted tree whose level i tests splits[i]. The depth comes from the number of splits,
// and the leaf list may be shorter than the tree needs.
WeightedTree tree_with(std::vector<Split> splits, std::vector<float> leaves, float weight) {
  WeightedTree t;
  t.weight = weight;
  // The depth must be taken before the next line moves the splits away.
  t.tree.depth = static_cast<std::uint8_t>(splits.size());
  t.tree.splits = std::move(splits);
  t.tree.leaves = std::move(leaves);
  // Missing leaves become 0 and surplus ones are cut, so passing {} gives an all-zero tree, which
  // several tests below rely on.
  t.tree.leaves.resize(leaf_slots(t.tree.depth), 0.0f);
  return t;
}

// An arithmetic run of leaves: leaves_from(8, -1.5f, 0.375f) gives -1.5, -1.125, up to 1.125. The
// steps used in this file are exact in binary, which lets tests compare results with EXPECT_EQ.
std::vector<float> leaves_from(std::size_t n, float start, float step) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

// Random trees over 6 raw features, depth 3 to 6, several splitting one feature
// more than once, missing sides random.
Model random_high_order_model(std::uint64_t seed, std::size_t n_trees) {
  std::mt19937_64 gen(seed);
  Model m = test::bare_model(6, 3, 0.5f);
  std::uniform_int_distribution<std::size_t> depth(3, 6);
  std::uniform_int_distribution<std::uint32_t> axis(0, 5);
  std::uniform_int_distribution<int> bin(0, 3);
  std::uniform_real_distribution<float> weight(0.1f, 1.0f);
  for (std::size_t t = 0; t < n_trees; ++t) {
    // Axes are drawn with replacement, so a tree's support can be smaller than its depth: three
    // splits on axes 2, 2 and 4 have a support of order 2.
    std::vector<Split> splits(depth(gen));
    for (Split& s : splits) s = split(axis(gen), static_cast<std::uint8_t>(bin(gen)), (gen() & 1u) != 0);
    m.trees.push_back(test::tree_of(std::move(splits), gen, weight(gen)));
  }
  return m;
}

// Shedding keeps the sum exact: raw tables (pairs with their additions) plus the
// shed effects equal the trees at every merged tuple, verify_raw passes, and a
// coefficient moved by 1e-3 makes it fail.
TEST(FactoredShed, RandomModelsShedExactly) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    const Model m = random_high_order_model(seed, 14);
    // The weights have their own generator, so drawing them does not disturb the sequence that
    // built the model.
    std::mt19937_64 gen(seed * 7);
    auto grids = merge_model_grids(m);
    ASSERT_TRUE(grids);
    auto s = test::run_shed(m, *grids, test::random_weights(*grids, gen));
    ASSERT_TRUE(s) << to_string(s.error());
    // run_shed takes a support's deposits out just before shedding it, going from order 8 to 3. A
    // leftover would mean a deposit landed on a support whose turn had passed or never comes.
    EXPECT_TRUE(s->deposits.empty());
    std::set<std::size_t> orders;
    for (const FactoredEffect& e : s->effects) {
      orders.insert(e.u.size());
      // A support lives either as a raw table or as an effect. If it were in both, shed_sum_at
      // would count it twice.
      EXPECT_FALSE(s->acc.tables.contains(e.u));
      EXPECT_TRUE(e.validate()) << to_string(e.u);
    }
    // At least two orders must occur, otherwise the seed would not exercise supports of different
    // orders in one run.
    EXPECT_GE(orders.size(), 2u);
    test::for_every_tuple(s->grids, [&](std::span<const std::uint32_t> x) {
      const double want = test::model_at(m, s->grids, x);
      // The tolerance has a relative and an absolute part, so tuples where the model's value is
      // near 0 do not demand an impossible precision.
      EXPECT_NEAR(test::shed_sum_at(*s, x), want, 1e-12 * (1.0 + std::fabs(want)));
    });
    auto ok = verify_raw(m, s->acc.f0, s->acc.tables, s->effects, s->grids);
    EXPECT_TRUE(ok) << to_string(ok.error());
    std::vector<FactoredEffect> bad = s->effects;
    // The last corner is the one where every axis is on its low side, so the change shows up at
    // the tuples whose cells are all marked in that box's masks.
    bad[0].boxes[0].p.back() += 1e-3;
    auto broken = verify_raw(m, s->acc.f0, s->acc.tables, bad, s->grids);
    ASSERT_FALSE(broken);
    expect_error(broken.error(), ErrorKind::Internal, "raw accumulation does not reconstruct the ensemble");
  }
}

// One tree on {0, 1, 2}, its levels in another order than the axes: one box whose
// corners are leaf x weight, bit j set where the split on raw j goes left.
TEST(FactoredShed, RankOneTreeGivesItsLeavesAsCorners) {
  Model m = test::bare_model(3, 5);
  m.trees.push_back(tree_with({split(2, 3, true), split(0, 1, false), split(1, 4, true)},
                              leaves_from(8, -1.5f, 0.375f), 0.75f));
  auto grids = merge_model_grids(m);
  ASSERT_TRUE(grids);
  auto boxes = factored_tree_boxes(m, support_of({0, 1, 2}), m.trees[0], *grids);
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->size(), 1u);
  const FactoredBox& box = (*boxes)[0];
  // Maps a raw feature to the tree level that splits it. A corner with only bit 0 set has raw 0
  // going left, which is level 1, so it reads leaf 2: -0.75 x 0.75 = -0.5625. A corner with only
  // bit 2 set reads leaf 1 instead.
  const std::size_t level_of[3] = {1, 2, 0};
  for (std::size_t K = 0; K < 8; ++K) {
    std::size_t leaf = 0;
    for (std::size_t j = 0; j < 3; ++j)
      if (K >> j & 1u) leaf += std::size_t{1} << level_of[j];
    EXPECT_EQ(box.p[K], static_cast<double>(m.trees[0].tree.leaves[leaf]) * 0.75) << K;
  }
  for (std::size_t j = 0; j < 3; ++j) {
    const Split& s = m.trees[0].tree.splits[level_of[j]];
    const MergedGrid& g = grids->by_raw[j];
    ASSERT_EQ(box.low[j].size(), merged_cell_count(g));
    // A mask entry is true where the merged cell goes left. One representative model bin decides
    // for the whole cell.
    for (std::uint32_t c = 0; c < box.low[j].size(); ++c)
      EXPECT_EQ(box.low[j][c], goes_left(s, *rep_model_bin_for_axis(g, c, s.axis))) << j << " " << c;
  }
  // Cell 0 of a merged axis is the missing one, so its side follows the split's missing flag and
  // not its bin.
  EXPECT_TRUE(box.low[2][0]);   // missing goes left
  EXPECT_FALSE(box.low[0][0]);  // missing goes right

  std::mt19937_64 gen(3);
  auto s = test::run_shed(m, *grids, test::random_weights(*grids, gen));
  ASSERT_TRUE(s) << to_string(s.error());
  ASSERT_EQ(s->effects.size(), 1u);
  ASSERT_EQ(s->effects[0].boxes.size(), 1u);
  const FactoredEffect& e = s->effects[0];
  const SideWeights sw = side_weights(e.boxes[0].low, e.per_axis_w).value();
  // The shed effect should be centred already, so centring it once more must capture nothing
  // beyond rounding. The call changes its coefficients in place, hence the copy.
  std::vector<double> copy = e.boxes[0].p;
  const auto removed = center_box_capturing(copy, sw.lo, sw.hi);
  ASSERT_TRUE(removed);
  for (const auto& axis : *removed)
    for (double mean : axis) EXPECT_LE(std::fabs(mean), 1e-15);
  // The bank holds no tables, so the purity check judges the shed effect alone, under the same
  // weights it was centred with.
  TableBank bank;
  bank.factored = s->effects;
  EXPECT_TRUE(check_purity(m, bank, s->weights));
}

// Raw 0 split twice (levels 0 and 2) and raws 1, 2 once: one box per region
// tuple with a non-zero leaf, each non-zero only at the all-low corner.
TEST(FactoredShed, RepeatedSplitsGiveRegionBoxes) {
  Model m = test::bare_model(3, 5);
  std::vector<float> leaves = leaves_from(16, 0.25f, 0.5f);
  // Leaf 3 is left at levels 0 and 1: raw 0 missing, raw 1 low, raw 2 high. Only the missing cell
  // goes left at bin 1 and right at bin 4. Leaf 12 is left at levels 2 and 3: raw 0 between the
  // borders, raw 1 high, raw 2 low. Its negative zero must be dropped like a plain zero, leaving
  // 16 - 2 = 14 boxes.
  leaves[3] = 0.0f;
  leaves[12] = -0.0f;
  m.trees.push_back(tree_with({split(0, 1, true), split(1, 2, false), split(0, 4, false), split(2, 3, true)},
                              leaves, 2.0f));
  auto grids = merge_model_grids(m);
  ASSERT_TRUE(grids);
  const FeatureSet u = support_of({0, 1, 2});
  auto boxes = factored_tree_boxes(m, u, m.trees[0], *grids);
  ASSERT_TRUE(boxes);
  // Raw 0: missing (left at level 0, right at level 2), below 1, between, above 4: four regions.
  EXPECT_EQ(boxes->size(), 4u * 2u * 2u - 2u);
  // The masks mark exactly the cells of the region, so the box's value sits at corner 7 (all three
  // bits set) and a tuple outside the region on some axis reads 0.
  for (const FactoredBox& b : *boxes) {
    for (std::size_t K = 0; K + 1 < 8; ++K) EXPECT_EQ(b.p[K], 0.0);
    EXPECT_NE(b.p[7], 0.0);
  }
  // Together the boxes are the tree at every tuple.
  FactoredEffect e;
  e.u = u;
  for (std::uint32_t r = 0; r < 3; ++r) e.axes.push_back(merged_axis_id(*grids, r).value());
  e.boxes = *boxes;
  // Regions do not overlap, so at most one box is non-zero at a tuple and the comparison can be
  // exact. The 0.25 subtracted is the constant part of the model, which no box holds.
  test::for_every_tuple(*grids, [&](std::span<const std::uint32_t> x) {
    EXPECT_EQ(*e.value_at_cells(x), test::model_at(m, *grids, x) - 0.25);
  });

  // All-zero leaves: no region box; the rank-one case still gives one zero box.
  m.trees[0].tree.leaves.assign(16, 0.0f);
  // With a repeated split, zero leaves are skipped one by one, so nothing remains. The tree below
  // splits each feature once and takes the other route, where a box is returned whatever its
  // coefficients are.
  EXPECT_TRUE(factored_tree_boxes(m, u, m.trees[0], *grids)->empty());
  Model r = test::bare_model(3, 5);
  r.trees.push_back(tree_with({split(0, 1, true), split(1, 2, false), split(2, 3, true)}, {}, 1.0f));
  auto zero = factored_tree_boxes(r, u, r.trees[0], *grids);
  ASSERT_EQ(zero->size(), 1u);
  EXPECT_EQ((*zero)[0].p, std::vector<double>(8, 0.0));
}

// Boxes of equal masks merge only when the support got deposits or a tree gave
// other than one box; the merged box sits at the first one's place.
TEST(FactoredShed, MergeRule) {
  Model m = test::bare_model(3, 5);
  // Both trees share these splits and therefore their masks, so whether their boxes merge depends
  // only on the rule under test.
  const std::vector<Split> splits{split(0, 1, true), split(1, 2, false), split(2, 3, true)};
  m.trees.push_back(tree_with(splits, leaves_from(8, 1.0f, 0.5f), 1.0f));
  m.trees.push_back(tree_with(splits, leaves_from(8, -2.0f, 0.25f), 0.5f));
  auto grids = merge_model_grids(m);
  ASSERT_TRUE(grids);
  std::mt19937_64 gen(11);
  const AxisWeights w = test::random_weights(*grids, gen);
  const FeatureSet u = support_of({0, 1, 2});
  const std::vector<std::size_t> both{0, 1};

  RawTables raw;
  DepositMap dm;
  // No deposits, and each tree gives exactly one box: the two stay apart despite equal masks.
  auto apart = factored_shed(m, u, both, *grids, w, raw, {}, dm);
  ASSERT_TRUE(apart) << to_string(apart.error());
  EXPECT_EQ(apart->boxes.size(), 2u);

  FactoredBox deposit = factored_tree_boxes(m, u, m.trees[0], *grids)->at(0);
  // Flipping the mask on axis 0 keeps the deposit from matching the trees' boxes. Its mere
  // presence turns merging on, so three boxes go in and two come out, the deposit first.
  deposit.low[0].flip();
  // A fresh set of tables, because the first shed has already added its pair parts to the other
  // one.
  RawTables raw2;
  auto merged = factored_shed(m, u, both, *grids, w, raw2, {deposit}, dm);
  ASSERT_TRUE(merged) << to_string(merged.error());
  ASSERT_EQ(merged->boxes.size(), 2u);
  EXPECT_EQ(merged->boxes[0].low, deposit.low);
  // The merged box is the centring of the summed coefficients.
  FactoredBox sum = factored_tree_boxes(m, u, m.trees[0], *grids)->at(0);
  const FactoredBox second = factored_tree_boxes(m, u, m.trees[1], *grids)->at(0);
  // The sum is formed before centring and in tree order. Centring each box first and adding
  // afterwards could round differently and fail the bit comparison below.
  for (std::size_t k = 0; k < 8; ++k) sum.p[k] += second.p[k];
  std::vector<std::vector<double>> pw;
  // Weights are stored by raw feature id, while the masks follow the order of the support, so they
  // are gathered in that order.
  for (FeatureId id : u) pw.push_back(w.weights[id.value]);
  const SideWeights sw = side_weights(sum.low, pw).value();
  ASSERT_TRUE(center_box_capturing(sum.p, sw.lo, sw.hi));
  EXPECT_EQ(merged->boxes[1].low, sum.low);
  // Bits are compared instead of values, so even a 0.0 in place of a -0.0 is noticed.
  for (std::size_t k = 0; k < 8; ++k)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(merged->boxes[1].p[k]), std::bit_cast<std::uint64_t>(sum.p[k])) << k;
}

TEST(FactoredShed, CentringCapturesWhatDoesNotDependOnAnAxis) {
  // Constant along axis 1 (p[K] = p[K ^ 2]): all of it is captured there once
  // axis 0 has been centred.
  std::vector<double> p{1.5, -2.0, 1.5, -2.0, 0.25, 3.0, 0.25, 3.0};
  // lo[j] weighs the corners with bit j set and hi[j] those with it clear. Each pair sums to 1,
  // which is what makes the weighted mean vanish once it has been subtracted.
  const std::vector<double> lo{0.25, 0.5, 0.375}, hi{0.75, 0.5, 0.625};
  auto captured = center_box_capturing(p, lo, hi);
  ASSERT_TRUE(captured);
  ASSERT_EQ(captured->size(), 3u);
  // A captured list has one entry per corner of the remaining axes, 2^(3 - 1) = 4 here.
  for (const auto& list : *captured) EXPECT_EQ(list.size(), 4u);
  // Axis 0, t = 0: L = 0, H = 1.
  EXPECT_EQ((*captured)[0][0], -2.0 * 0.25 + 0.75 * 1.5);
  // Worked through for corners 0 to 3: the axis 0 mean is 0.625, leaving 0.875 and -2.625 twice
  // over. Along axis 1 the paired values are equal, so their mean is the value itself and nothing
  // is left. All steps are exact in binary, hence the exact comparison.
  for (double v : p) EXPECT_EQ(v, 0.0);

  // Exactness: the box before centring is the centred box plus every captured part.
  std::mt19937_64 gen(2);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  for (std::size_t k = 3; k <= 8; ++k) {
    std::vector<double> q(std::size_t{1} << k), l(k), h(k);
    for (double& v : q) v = d(gen);
    // Draws the low weight in [0, 1) and gives the high side the rest, so the two sum to 1 up to
    // rounding.
    for (std::size_t j = 0; j < k; ++j) h[j] = 1.0 - (l[j] = std::fabs(d(gen)));
    std::vector<double> c = q;
    auto cap = center_box_capturing(c, l, h).value();
    for (std::size_t K = 0; K < q.size(); ++K) {
      double back = c[K];
      for (std::size_t e = 0; e < k; ++e) {
        // Deletes bit e from K to find the entry this corner shares with its partner across axis
        // e. For K = 6 (110) and e = 1, the upper part gives (6 >> 2) << 1 = 2 and the lower part
        // 0, so t = 2.
        const std::size_t t = ((K >> (e + 1)) << e) | (K & ((std::size_t{1} << e) - 1));
        back += cap[e][t];
      }
      EXPECT_NEAR(back, q[K], 1e-13);
    }
  }
  std::vector<double> short_p(7);
  expect_error(center_box_capturing(short_p, lo, hi).error(), ErrorKind::Internal,
               "center_box_capturing shape mismatch: 7 corners for 3 axes");
  // Only the numbers of masks and weight vectors differ here, and that alone must be reported.
  const std::vector<std::vector<bool>> masks(2);
  const std::vector<std::vector<double>> weights(3);
  expect_error(side_weights(masks, weights).error(), ErrorKind::ShapeMismatch,
               "side_weights: 2 masks against 3 weight vectors");
}

TEST(FactoredShed, PairAdditionsDenseAndSparse) {
  // Bit 0 of an index into c stands for mask a and bit 1 for mask b. Cell (0, 0) is in a only and
  // gets c[1] = 2, cell (1, 1) is in b only and gets c[2] = 3, and cell (2, 1) is in both and gets
  // c[3] = 4.
  const std::vector<bool> a{true, false, true}, b{false, true};
  const std::vector<double> c{1.0, 2.0, 3.0, 4.0};
  const std::vector<std::uint64_t> ext{3, 2};
  Tensor dense = Tensor::zeros(ext).value();
  ASSERT_TRUE(add_marginal_pair(dense, a, b, c));
  EXPECT_EQ(std::get<Tensor::Dense>(dense.data).values, (std::vector<double>{2.0, 4.0, 1.0, 3.0, 2.0, 4.0}));

  // The sparse form gains the same through add_at; cells summing to exactly 0 vanish.
  Tensor sparse = Tensor::sparse_zeros(ext).value();
  // The first two presets are the exact negatives of what their cells will receive, -2 + 2 and -3
  // + 3, so both entries must disappear. The third becomes 0.5 + 4 = 4.5 at flat index 2 x 2 + 1 =
  // 5.
  ASSERT_TRUE(sparse.set(std::vector<std::uint64_t>{0, 0}, -2.0));
  ASSERT_TRUE(sparse.set(std::vector<std::uint64_t>{1, 1}, -3.0));
  ASSERT_TRUE(sparse.set(std::vector<std::uint64_t>{2, 1}, 0.5));
  ASSERT_TRUE(add_marginal_pair(sparse, a, b, c));
  EXPECT_EQ(std::get<Tensor::Sparse>(sparse.data).entries,
            (std::vector<SparseEntry>{{1, 4.0}, {2, 1.0}, {4, 2.0}, {5, 4.5}}));

  const std::vector<bool> shorter{true};
  expect_error(add_marginal_pair(dense, shorter, b, c).error(), ErrorKind::Internal,
               "add_marginal_pair mask shorter than tensor axis");
  Tensor line = Tensor::zeros(std::vector<std::uint64_t>{3}).value();
  expect_error(add_marginal_pair(line, a, b, c).error(), ErrorKind::Internal,
               "add_marginal_pair requires a rank-2 tensor");
  // Leaves five values behind a 3 x 2 shape. This damages the tensor for good, so it has to come
  // after the other checks that use it.
  std::get<Tensor::Dense>(dense.data).values.pop_back();
  expect_error(add_marginal_pair(dense, a, b, c).error(), ErrorKind::ShapeMismatch,
               "add_marginal_pair dense backing length does not match shape");
}

// An order-3 shed adds into an existing pair table on top of its values and
// creates a missing one dense.
TEST(FactoredShed, OrderThreeShedsIntoPairTables) {
  Model m = test::bare_model(3, 5);
  m.trees.push_back(tree_with({split(0, 1, true), split(1, 2, false), split(2, 3, true)},
                              leaves_from(8, 1.0f, 0.5f), 1.0f));
  auto grids = merge_model_grids(m);
  ASSERT_TRUE(grids);
  std::mt19937_64 gen(4);
  const AxisWeights w = test::random_weights(*grids, gen);
  RawTables raw;
  RawTable pair01;
  pair01.support = support_of({0, 1});
  pair01.axes = {merged_axis_id(*grids, 0).value(), merged_axis_id(*grids, 1).value()};
  pair01.values = Tensor::sparse_zeros(support_extents(*grids, pair01.support).value()).value();
  // A preset the shed must keep. It sits in a sparse table so that the test can also see the
  // storage form survive the additions.
  ASSERT_TRUE(pair01.values.set(std::vector<std::uint64_t>{1, 1}, 7.0));
  raw.emplace(pair01.support, pair01);
  DepositMap dm;
  const std::vector<std::size_t> one{0};
  auto e = factored_shed(m, support_of({0, 1, 2}), one, *grids, w, raw, {}, dm);
  ASSERT_TRUE(e) << to_string(e.error());
  // What order 3 sheds goes into pair tables, not into boxes for a later support, so no deposit
  // may appear.
  EXPECT_TRUE(dm.empty());
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_TRUE(raw.at(support_of({0, 1})).values.is_sparse());
  EXPECT_TRUE(raw.at(support_of({0, 2})).values.is_dense());
  EXPECT_TRUE(raw.at(support_of({1, 2})).values.is_dense());
  test::for_every_tuple(*grids, [&](std::span<const std::uint32_t> x) {
    double g = e->value_at_cells(x).value();
    for (const auto& [u, t] : raw) g += test::tensor_at(t.values, u, x);
    // The preset 7 belongs to no tree, so the sum of effect and tables exceeds the model by it at
    // cells (1, 1) of raws 0 and 1.
    const double extra = x[0] == 1 && x[1] == 1 ? 7.0 : 0.0;
    EXPECT_NEAR(g, test::model_at(m, *grids, x) - 0.25 + extra, 1e-14);
  });
}

TEST(FactoredShed, Errors) {
  Model m = test::bare_model(4, 5);
  // The tree's support is {0, 1, 3}, which the last two cases depend on. Its leaves are all zero,
  // as the errors do not hinge on values.
  m.trees.push_back(tree_with({split(0, 1, true), split(1, 2, false), split(3, 3, true)}, {}, 1.0f));
  auto grids = merge_model_grids(m);
  ASSERT_TRUE(grids);
  std::mt19937_64 gen(1);
  const AxisWeights w = test::random_weights(*grids, gen);
  RawTables raw;
  DepositMap dm;
  const std::vector<std::size_t> first{0}, beyond{5}, none;
  struct Case {
    FeatureSet u;
    std::vector<std::size_t> trees;
    ErrorKind kind;
    std::string message;
  };
  // Each case is valid up to the check it targets. The order-9 support also names raws without
  // weights, yet the order is what gets reported, so that check comes first.
  const std::vector<Case> cases{
      {support_of({0, 1}), first, ErrorKind::Internal, "a factored effect needs an order in 3..=8, got 2"},
      {support_of({0, 1, 2, 3, 4, 5, 6, 7, 8}), first, ErrorKind::Internal,
       "a factored effect needs an order in 3..=8, got 9"},
      {support_of({0, 1, 9}), first, ErrorKind::Internal, "weight cache missing raw feature 9"},
      {support_of({0, 1, 2}), first, ErrorKind::Internal,
       "tree 0 indexed under FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)]) realizes another support"},
      {support_of({0, 1, 3}), beyond, ErrorKind::Internal, "factored tree index 5 escaped the ensemble"},
  };
  for (const Case& c : cases) {
    auto r = factored_shed(m, c.u, c.trees, *grids, w, raw, {}, dm);
    ASSERT_FALSE(r) << c.message;
    expect_error(r.error(), c.kind, c.message);
  }
  // A box of order 2 reaches the order-3 pair mapping.
  FactoredBox flat{{1.0, 2.0, 3.0, 4.0}, {{true, false}, {false, true}}};
  // Calls shed_boxes directly, because factored_shed would already refuse order 2 and the inner
  // guard would not be reached.
  auto low = shed_boxes(support_of({0, 1}), {{0.5, 0.5}, {0.5, 0.5}}, {}, {flat}, false, *grids, raw, dm);
  expect_error(low.error(), ErrorKind::Internal,
               "the dense order-3 shed was reached at order 2: the two-axis mapping below is only valid at order 3 "
               "(higher orders shed as boxes)");
  // An empty list sheds nothing and still drops a raw table of the support.
  RawTables own;
  // A table under the effect's own support, which must be gone afterwards even though there is no
  // box to shed.
  own[support_of({0, 1, 3})] = RawTable{support_of({0, 1, 3}), {}, Tensor::zeros(std::vector<std::uint64_t>{2, 2, 2}).value()};
  auto empty = shed_boxes(support_of({0, 1, 3}), {{}, {}, {}}, {}, {}, false, *grids, own, dm);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->boxes.empty());
  EXPECT_TRUE(own.empty());
  EXPECT_TRUE(dm.empty());
}

// Runs a fixed shedding in a child process and returns what it wrote to stderr. A null profile
// removes the variable from the child's environment; any other pointer sets it to that string.
std::string shed_stderr(const char* profile) {
  char path[] = "/tmp/vostrel_shed_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // The fork confines the changed environment and the redirected stderr to the child, so the test
  // runner keeps its own.
  const pid_t pid = fork();
  if (pid == 0) {
    if (profile) {
      setenv("VOSTREL_PROFILE", profile, 1);
    } else {
      unsetenv("VOSTREL_PROFILE");
    }
    dup2(fd, 2);
    // The model and weight seeds must match those in ProfileLinePerSupport, which compares these
    // lines with effects it computes itself.
    const Model m = random_high_order_model(3, 10);
    auto grids = merge_model_grids(m);
    std::mt19937_64 gen(1);
    auto s = test::run_shed(m, *grids, test::random_weights(*grids, gen));
    // _exit does not flush stdio buffers, so this has to be done by hand. In return it skips the
    // exit handlers the child inherited from the test runner.
    std::fflush(stderr);
    _exit(s ? 0 : 1);
  }
  int status = 0;
  // The file is read only after the child has ended, so the text is complete.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Opened afresh by its path, since fd shares its file offset with the child and would stand at
  // the end of the text.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  close(fd);
  unlink(path);
  return text.str();
}

TEST(FactoredShed, ProfileLinePerSupport) {
  const std::string text = shed_stderr("");
  const Model m = random_high_order_model(3, 10);
  auto grids = merge_model_grids(m);
  std::mt19937_64 gen(1);
  auto s = test::run_shed(m, *grids, test::random_weights(*grids, gen));
  ASSERT_TRUE(s);
  // Group 2 captures the number of trees and group 3 the number of boxes; group 1 is only the
  // repeated part of the feature list.
  const std::regex line(
      R"(\[shed\] u=\[FeatureId\(\d\)(, FeatureId\(\d\))*\] trees=(\d+) boxes=(\d+) \| scan=\d+\.\dms build=\d+\.\dms)");
  std::istringstream lines(text);
  std::string l;
  std::size_t n = 0;
  bool deposit_only = false;
  while (std::getline(lines, l)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(l, match, line)) << l;
    // Guards the indexing below. Lines must come in the order the effects were produced, one for
    // each.
    ASSERT_LT(n, s->effects.size());
    // The prefix "[shed] u=" is 9 characters long, so the list starts at 9 and runs up to "
    // trees".
    EXPECT_EQ(l.substr(9, l.find(" trees") - 9), bare_list(s->effects[n].u));
    EXPECT_EQ(std::stoul(match[3]), s->effects[n].boxes.size());
    // trees=0 marks a support no tree realizes, visited only because a higher order left boxes on
    // it. The fixed seeds must yield at least one such line.
    deposit_only |= match[2] == "0";
    ++n;
  }
  EXPECT_EQ(n, s->effects.size());
  EXPECT_TRUE(deposit_only);
  EXPECT_EQ(shed_stderr(nullptr), "");
}

// A folded order-3 cell correction on a support trees also use is kept: the
// effect gains its non-zero cells as boxes and the model is reproduced with
// its corrections.
TEST(FactoredShed, CellCorrectionOfAShedSupportIsKept) {
  std::mt19937_64 gen(9);
  Model m = test::bare_model(4, 5);
  m.trees.push_back(tree_with({split(0, 1, true), split(1, 2, false), split(2, 3, true)},
                              leaves_from(8, 1.0f, 0.5f), 1.0f));
  // This tree has a support of order 2, so it stays in the raw tables and the run yields a single
  // effect.
  m.trees.push_back(tree_with({split(3, 2, false), split(1, 4, true)}, leaves_from(4, -1.0f, 0.5f), 1.0f));
  auto grids = merge_model_grids(m);
  ASSERT_TRUE(grids);
  CorrectionTable corr = test::merged_correction(m, *grids, {0, 1, 2}, gen);
  // Two cells are cleared, one of them with a negative zero. Neither may turn into a box, and the
  // count below skips both because -0.0 != 0.0 is false.
  corr.values[1] = 0.0;
  corr.values[4] = -0.0;
  std::size_t nonzero = 0;
  for (double v : corr.values) nonzero += v != 0.0;
  m.correction = CorrectionBank{{corr}};
  ASSERT_TRUE(validate(m)) << to_string(validate(m).error());

  auto s = test::run_shed(m, *grids, test::random_weights(*grids, gen));
  ASSERT_TRUE(s) << to_string(s.error());
  ASSERT_EQ(s->effects.size(), 1u);
  // One box from the tree plus one for each non-zero cell of the correction.
  EXPECT_EQ(s->effects[0].boxes.size(), 1u + nonzero);
  // The folded table must be gone once its cells are boxes, or the sums below would include the
  // correction twice.
  EXPECT_FALSE(s->acc.tables.contains(support_of({0, 1, 2})));
  test::for_every_tuple(s->grids, [&](std::span<const std::uint32_t> x) {
    const double want = test::model_at(m, s->grids, x);
    EXPECT_NEAR(test::shed_sum_at(*s, x), want, 1e-12 * (1.0 + std::fabs(want)));
  });
  auto ok = verify_raw(m, s->acc.f0, s->acc.tables, s->effects, s->grids);
  EXPECT_TRUE(ok) << to_string(ok.error());
}

}  // namespace
}  // namespace vostrel
