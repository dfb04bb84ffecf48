/*
 * Tests how neighbouring positions of a feature axis are merged one pair at a time, cheapest
 * first, into a ranked list of cuts. World owns the rows, tables and orders; a test adds tables,
 * fills the rows, calls finish, then runs one task through cuts_of or a whole task list through
 * run_phase. The last entry of a cut list is the first merge, so the front holds the cuts that
 * survive longest. Position 0 never merges, which is why the lists hold 2 to n - 1. Later tests
 * cover the helpers for task order, pass weights, axis order and row gathering.
 */
#include "banding/master_cuts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "banding_fixtures.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::banding {
namespace VOSTREL_TEST_SCOPE {

using test::expect_internal;
using test::index_error;

// Everything the phase reads, owned in one place.
struct World {
  std::vector<std::uint64_t> cell_counts;
  // orders[raw][cell] is the position of that cell on the merged axis, not the cell found at a
  // position. The two readings agree for the identity set up here and differ once a test shuffles
  // the order.
  std::vector<std::vector<std::uint32_t>> orders;
  std::vector<BandSource> sources;
  // Holds pointers into `sources`. A table added after finish can move that vector and leave them
  // dangling, and a copied World still points at the sources of the one it was copied from until
  // finish runs on the copy.
  std::vector<std::vector<RawTable>> raw_tables;
  std::vector<std::vector<float>> sel_values, pseudo_values;
  BandRows sel, pseudo;
  std::vector<std::uint8_t> half_of;
  std::vector<CutTask> tasks;

  World(std::vector<std::uint64_t> cells, std::size_t n_sel, std::size_t n_pseudo) : cell_counts(std::move(cells)) {
    for (const auto n : cell_counts) {
      // Only master features need an order; huge cross axes get none.
      std::vector<std::uint32_t> o(n <= 4096 ? n : 0);
      for (std::uint32_t c = 0; c < o.size(); ++c) o[c] = c;
      orders.push_back(o);
    }
    // Cells are stored by column, cells[raw][row], while the weights hold one entry per row shared
    // by all columns.
    sel.cells.assign(cell_counts.size(), std::vector<std::uint32_t>(n_sel, 0));
    sel.weights.assign(n_sel, 1.0);
    pseudo.cells.assign(cell_counts.size(), std::vector<std::uint32_t>(n_pseudo, 0));
    pseudo.weights.assign(n_pseudo, 0.0);
    half_of.assign(n_sel, 0);
    for (std::size_t r = 0; r < n_sel; ++r) half_of[r] = static_cast<std::uint8_t>(r % 2);
  }
  // Tables are numbered by their place in `sources`, and the value columns are pushed in step so
  // that one index serves all three vectors. Each raw id must already have a cell count.
  std::size_t add_table(const std::vector<std::uint64_t>& raws) {
    BandSource s;
    for (const auto r : raws) {
      s.raw_ids.push_back(r);
      s.cells.push_back(cell_counts[r]);
    }
    sources.push_back(s);
    sel_values.emplace_back(sel.weights.size(), 0.0f);
    pseudo_values.emplace_back(pseudo.weights.size(), 0.0f);
    return sources.size() - 1;
  }
  // Call this after the last add_table, since value columns added later keep their zeros. The
  // draws run in a fixed order, so an extra draw changes all that follow for a given seed. Taking
  // a remainder uses one draw per cell whatever the axis size, so worlds that differ in one axis
  // size still get the same weights and values.
  void randomise(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0.2, 2.0);
    std::normal_distribution<float> v(0.0f, 1.0f);
    for (std::size_t r = 0; r < cell_counts.size(); ++r) {
      for (auto& c : sel.cells[r]) c = static_cast<std::uint32_t>(rng() % cell_counts[r]);
      for (auto& c : pseudo.cells[r]) c = static_cast<std::uint32_t>(rng() % cell_counts[r]);
    }
    for (auto& w : sel.weights) w = u(rng);
    for (auto& t : sel_values)
      for (auto& x : t) x = v(rng);
    for (auto& t : pseudo_values)
      for (auto& x : t) x = v(rng);
  }
  // Rebuilds the table lists from empty, so it can be called again on a copy. Tables are visited
  // in index order, which leaves each feature's list ascending by table.
  void finish() {
    raw_tables.assign(cell_counts.size(), {});
    for (std::size_t t = 0; t < sources.size(); ++t)
      for (const auto r : sources[t].raw_ids) raw_tables[r].push_back({t, &sources[t]});
    tasks = make_cut_tasks(raw_tables);
  }
  // The result refers to this World's data, so the World must outlive it. The pass weights are
  // computed here from the current row weights and would be stale if those changed afterwards.
  MasterCutsInputs inputs() const {
    MasterCutsInputs in;
    in.tasks = tasks;
    in.pass_weight = pass_weights(half_of, sel.weights);
    in.half_of = half_of;
    in.pseudo_share = 0.01;
    in.pseudo_rows = pseudo.weights.size();
    in.cell_counts = cell_counts;
    in.axis_orders = orders;
    in.raw_tables = raw_tables;
    in.selection_values = sel_values;
    in.pseudo_values = pseudo_values;
    in.selection = &sel;
    in.pseudo = &pseudo;
    return in;
  }
  // Runs a single task and returns its list, or passes on the error. `next` and `stop` are new for
  // each call, so no progress or stop signal carries over from an earlier one.
  Result<std::vector<std::uint32_t>> cuts_of(std::uint64_t pass, std::uint64_t raw) const {
    MasterCutsInputs in = inputs();
    const std::vector<CutTask> one = {{pass, raw}};
    in.tasks = one;
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
    auto lists = VOSTREL_TRY(merge_bands(in, next, stop));
    return lists.at(0).cuts;
  }
};

// Selection rows with fixed cells and values on one order-1 table over raw 0.
World line_world(std::uint64_t n, const std::vector<std::pair<std::uint32_t, float>>& rows) {
  World w({n}, rows.size(), 0);
  w.add_table({0});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    w.sel.cells[0][i] = rows[i].first;
    w.sel_values[0][i] = rows[i].second;
  }
  w.finish();
  return w;
}

// Entries must be written in ascending key order, because both ways of matching two groups rely on
// it.
MasterGroup group(std::initializer_list<CrossEntry> entries) { return MasterGroup(entries); }

TEST(MergeCost, WardIncreaseOverCommonKeys) {
  struct Case {
    MasterGroup a, b;
    double cost;
  };
  // Each entry is a key, a weight and a weighted sum. A common key costs wa · wb / (wa + wb) times
  // the squared difference of the means: weights 3 and 1 with sums 6 and 1 have means 2 and 1,
  // giving 3/4 · 1 = 0.75. Weights that are zero, negative or NaN add nothing.
  const Case cases[] = {
      {group({{{0, 0}, 1, 2}}), group({{{0, 0}, 1, 4}}), 2.0},
      {group({{{0, 0}, 3, 6}}), group({{{0, 0}, 1, 1}}), 0.75},
      {group({{{0, 0}, 3, 6}}), group({{{0, 1}, 1, 1}}), 0.0},                            // no common key
      {group({{{0, 0}, 0, 6}, {{1, 2}, 1, 2}}), group({{{0, 0}, 1, 1}, {{1, 2}, 1, 4}}), 2.0},  // zero weight
      {group({{{0, 0}, -1, 6}}), group({{{0, 0}, 1, 1}}), 0.0},
      {group({{{0, 0}, NAN, 6}}), group({{{0, 0}, 1, 1}}), 0.0},
      {group({}), group({{{0, 0}, 1, 1}}), 0.0},
  };
  for (const Case& c : cases) {
    const std::vector<MasterGroup> g = {c.a, c.b};
    EXPECT_EQ(merge_cost(g, 0, 1).value(), c.cost);
    EXPECT_EQ(merge_cost(g, 1, 0).value(), c.cost);
  }
  const std::vector<MasterGroup> g(2);
  expect_internal(merge_cost(g, 0, 2).error(), index_error("master group"));
}

TEST(MergeCost, BinarySearchAndJointWalkGiveIdenticalSums) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.1, 5.0);
  for (int trial = 0; trial < 20; ++trial) {
    MasterGroup longer;
    for (std::uint64_t k = 0; k < 100; ++k) longer.push_back({{k / 50, k * 3}, u(rng), u(rng) - 2.5});
    MasterGroup shorter;  // 3 keys: 3 · 16 < 100 takes the binary search
    for (const std::uint64_t at : {7u, 51u, 93u}) shorter.push_back({longer[at].key, u(rng), u(rng) - 2.5});
    MasterGroup padded = shorter;  // keys absent from `longer` force the joint walk
    // Table number 5 sorts after the 0 and 1 in `longer`, so the keys stay ascending. With 13
    // keys, 13 · 16 = 208 is no longer below 100.
    for (std::uint64_t k = 0; k < 10; ++k) padded.push_back({{5, k}, u(rng), u(rng)});
    const std::vector<MasterGroup> g = {shorter, longer, padded};
    const double by_search = merge_cost(g, 0, 1).value();
    // Exact equality holds only if both routes add the same terms in the same key order, since
    // floating-point sums depend on order.
    EXPECT_EQ(by_search, merge_cost(g, 2, 1).value());
    EXPECT_EQ(merge_cost(g, 1, 0).value(), merge_cost(g, 1, 2).value());
    EXPECT_GT(by_search, 0.0);
  }
}

// A full list for n positions holds each of 2 to n - 1 once: for n = 5 that is 2, 3 and 4 in some
// order. The test for n < 3 keeps the unsigned n - 2 from wrapping.
bool is_permutation_of_two_on(const std::vector<std::uint32_t>& cuts, std::uint64_t n) {
  std::vector<std::uint32_t> sorted = cuts;
  std::sort(sorted.begin(), sorted.end());
  if (sorted.size() != (n < 3 ? 0 : n - 2)) return false;
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i] != i + 2) return false;
  return true;
}

TEST(MergeBands, SmallAxesAndPermutations) {
  for (const std::uint64_t n : {1u, 2u, 3u}) {
    World w = line_world(n, {{0, 1.0f}, {static_cast<std::uint32_t>(n - 1), 2.0f}});
    const auto cuts = w.cuts_of(2, 0).value();
    EXPECT_EQ(cuts, n == 3 ? std::vector<std::uint32_t>{2} : std::vector<std::uint32_t>{});
  }
  std::mt19937_64 rng(17);
  World w({9, 4, 13, 2, 6}, 300, 40);
  w.add_table({0, 1});
  w.add_table({0, 2, 4});
  w.add_table({2, 3});
  w.add_table({1});
  w.randomise(rng);
  for (auto& o : w.orders) o = test::shuffled_order(static_cast<std::uint32_t>(o.size()), rng);
  w.finish();
  for (std::uint64_t raw = 0; raw < 5; ++raw)
    for (std::uint64_t pass = 0; pass < 3; ++pass)
      EXPECT_TRUE(is_permutation_of_two_on(w.cuts_of(pass, raw).value(), w.cell_counts[raw])) << raw << " " << pass;
}

TEST(MergeBands, EmptyPositionsMergeFirstAndTheRightOneIsRecorded) {
  // Values p² at position p, two rows each; `empty` gets no rows.
  auto world_without = [](std::uint32_t empty) {
    // Two rows at each position give neighbours the weight factor 2 · 2 / 4 = 1, so positions 1
    // and 2 with means 1 and 4 cost 9. A zero cost therefore comes from the empty position alone.
    std::vector<std::pair<std::uint32_t, float>> rows;
    for (std::uint32_t p = 1; p < 6; ++p)
      if (p != empty) rows.insert(rows.end(), 2, {p, static_cast<float>(p * p)});
    return line_world(6, rows);
  };
  EXPECT_EQ(world_without(1).cuts_of(2, 0).value().back(), 2u);  // empty group on the left
  EXPECT_EQ(world_without(5).cuts_of(2, 0).value().back(), 5u);  // empty group on the right
  EXPECT_EQ(world_without(3).cuts_of(2, 0).value().back(), 3u);  // (2,3) is the leftmost zero pair
}

TEST(MergeBands, TiedCostsMergeTheLeftmostPair) {
  // Means 1, 2, 3, 4, 5 at equal weights: every adjacent pair costs the same.
  std::vector<std::pair<std::uint32_t, float>> rows;
  // Each pair starts at 1/2 · 1 = 0.5, so positions 1 and 2 merge first and record cut 2. That
  // group has weight 2 and mean 1.5, and joining position 3 would now cost 2/3 · 2.25 = 1.5. The
  // pairs (3,4) and (4,5) still tie at 0.5, and the left one records cut 4.
  for (std::uint32_t p = 1; p < 6; ++p) rows.push_back({p, static_cast<float>(p)});
  const auto cuts = line_world(6, rows).cuts_of(2, 0).value();
  ASSERT_EQ(cuts.size(), 4u);
  EXPECT_EQ(cuts[3], 2u);
  EXPECT_EQ(cuts[2], 4u);
}

TEST(MergeBands, TablesOverOneFeatureNeverMixTheirSums) {
  std::mt19937_64 rng(23);
  World one({8, 5}, 400, 0);
  one.add_table({0, 1});
  one.randomise(rng);
  World both = one;
  both.add_table({0, 1});
  for (std::size_t i = 0; i < both.sel_values[1].size(); ++i) both.sel_values[1][i] = -both.sel_values[0][i];
  one.finish();
  both.finish();
  // Opposite values would cancel if the two tables shared keys; kept apart, the
  // costs double and the cut list is the single table's.
  EXPECT_EQ(both.cuts_of(2, 0).value(), one.cuts_of(2, 0).value());
  // This is the list that would result if all costs were 0: the leftmost pair merges each time,
  // recording 2, 3 and so on up to 7, stored from the back. Ruling it out shows that the equality
  // above was not met by cancelled sums.
  EXPECT_NE(one.cuts_of(2, 0).value(), (std::vector<std::uint32_t>{7, 6, 5, 4, 3, 2}));
}

TEST(MergeBands, DenseAndSparseAccumulationGiveIdenticalCuts) {
  // Cross axes 1024 x 1024 (exactly 2^20: dense) and 1025 x 1024 (sparse); the
  // digits stay below 1024, so both number the cross cells in the same order.
  auto world_with = [](std::uint64_t first_radix) {
    std::mt19937_64 rng(31);
    World w({7, first_radix, 1024}, 3000, 200);
    w.add_table({0, 1, 2});
    w.randomise(rng);
    for (auto* rows : {&w.sel, &w.pseudo})
      for (std::size_t i = 0; i < rows->cells[1].size(); ++i) {
        // At most 3 · 4 = 12 cross cells remain for 3000 rows, so neighbouring positions share
        // keys and their costs are not zero. Digits drawn from the full axes would spread the rows
        // over about 2^20 cells.
        rows->cells[1][i] = static_cast<std::uint32_t>(rng() % 3);
        rows->cells[2][i] = static_cast<std::uint32_t>(rng() % 4);
      }
    w.finish();
    return w;
  };
  const World dense = world_with(1024), sparse = world_with(1025);
  for (std::uint64_t pass = 0; pass < 3; ++pass)
    EXPECT_EQ(dense.cuts_of(pass, 0).value(), sparse.cuts_of(pass, 0).value());
}

TEST(MergeBands, CrossCellsAtTwoToTheFortyKeepTablesApart) {
  // Table 0 has cross cells up to 2^40 and beyond; with ordinal · 2^40 + cell its
  // cell 2^40 would be table 1's cell 0. Reference: the same rows at cross cell 0.
  const std::uint64_t big = (std::uint64_t{1} << 20) + 1;
  // Digit 2^20 is the last valid cell of the first cross axis, and times the second radix 2^20 it
  // gives cross cell 2^40 exactly. Both worlds use the same seed, so they differ in this digit
  // alone.
  auto world_at = [&](std::uint32_t digit) {
    std::mt19937_64 rng(41);
    World w({7, big, std::uint64_t{1} << 20}, 500, 0);
    w.add_table({0, 1, 2});
    w.add_table({0});
    w.randomise(rng);
    for (std::size_t i = 0; i < 500; ++i) {
      w.sel.cells[1][i] = digit;
      w.sel.cells[2][i] = 0;
    }
    w.finish();
    return w;
  };
  const World at_2_40 = world_at(1u << 20), at_0 = world_at(0);
  EXPECT_EQ(at_2_40.cuts_of(2, 0).value(), at_0.cuts_of(2, 0).value());

  // A cross-cell count beyond 64 bits is refused before any accumulation.
  World w({5, std::uint64_t{1} << 33, std::uint64_t{1} << 33}, 10, 0);
  w.add_table({0, 1, 2});
  w.finish();
  expect_internal(w.cuts_of(2, 0).error(), "banding: cross cell index out of range");
}

TEST(MergeBands, TaskFailures) {
  std::mt19937_64 rng(8);
  World w({5, 4}, 20, 5);
  w.add_table({0, 1});
  w.randomise(rng);
  w.sel.cells[0][19] = 1;
  w.finish();
  struct Case {
    CutTask task;
    std::string name;
  };
  // Passes run from 0 to 2 and this World has raws 0 and 1, so each task is one past the end in a
  // different field.
  const Case cases[] = {{{3, 0}, "cut pass"}, {{0, 2}, "cell count"}};
  for (const Case& c : cases) {
    MasterCutsInputs in = w.inputs();
    in.tasks = std::span<const CutTask>(&c.task, 1);
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
    expect_internal(merge_bands(in, next, stop).error(), index_error(c.name));
  }
  World short_values = w;
  // Points the copy's table lists at its own sources.
  short_values.finish();
  short_values.sel_values[0].pop_back();
  expect_internal(short_values.cuts_of(2, 0).error(), index_error("selection value"));
  World bad_cell = w;
  bad_cell.finish();
  // The axis has cells 0 to 4. Cell 9 fails when it is looked up in the order, so the error names
  // the position and not the cell.
  bad_cell.sel.cells[0][3] = 9;
  expect_internal(bad_cell.cuts_of(2, 0).error(), index_error("master position"));
}

// Runs the phase inside a pool of the given width. The task list is passed separately so that a
// caller can reorder it without changing the World.
MasterCuts run_phase(const World& w, std::size_t width, std::span<const CutTask> tasks) {
  auto pool = parallel::build_pool(width);
  EXPECT_TRUE(pool.has_value());
  MasterCutsInputs in = w.inputs();
  in.tasks = tasks;
  auto got = parallel::install(**pool, [&] { return master_cuts(in); });
  EXPECT_TRUE(got.has_value()) << got.error().message;
  return *got;
}

TEST(MasterCutsPhase, SameFiledListsForEveryWidthAndTaskOrder) {
  std::mt19937_64 rng(99);
  World w({12, 8, 30, 3, 2, 17, 9}, 2000, 300);
  for (int t = 0; t < 14; ++t) {
    // The step from a is 1 to 6 modulo 7, so b never equals a: a = 5 with a step of 4 gives b = 2,
    // filed as table {2, 5}.
    const std::uint64_t a = rng() % 7, b = (a + 1 + rng() % 6) % 7;
    w.add_table({std::min(a, b), std::max(a, b)});
  }
  w.add_table({0, 2, 5});
  w.randomise(rng);
  for (auto& o : w.orders) o = test::shuffled_order(static_cast<std::uint32_t>(o.size()), rng);
  w.finish();
  EXPECT_EQ(w.tasks.size() % 3, 0u);
  const MasterCuts base = run_phase(w, 1, w.tasks);
  for (std::uint64_t raw = 0; raw < 7; ++raw)
    for (std::uint64_t pass = 0; pass < 3; ++pass)
      if (!w.raw_tables[raw].empty()) {
        EXPECT_TRUE(is_permutation_of_two_on(base.by_pass[pass][raw], w.cell_counts[raw]));
      }
  std::vector<CutTask> shuffled = w.tasks;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (const std::size_t width : {2u, 8u}) {
    // Lists are filed by pass and raw, so neither the thread that ran a task nor its place in the
    // task list may show in the result.
    EXPECT_EQ(run_phase(w, width, w.tasks).by_pass, base.by_pass);
    EXPECT_EQ(run_phase(w, width, shuffled).by_pass, base.by_pass);
  }
}

TEST(MasterCutsPhase, FailingTaskEndsThePhase) {
  std::mt19937_64 rng(5);
  World w({6, 6, 6, 6}, 100, 10);
  w.add_table({0, 1});
  // Raws 0 and 1 share no table with raw 3, so their tasks can succeed while others fail, and the
  // phase must still return the error.
  w.add_table({2, 3});
  w.randomise(rng);
  w.finish();
  w.pseudo.cells[3].resize(4);  // the tasks of raw 3 meet a short column
  auto pool = parallel::build_pool(4);
  ASSERT_TRUE(pool.has_value());
  const MasterCutsInputs in = w.inputs();
  const auto got = parallel::install(**pool, [&] { return master_cuts(in); });
  ASSERT_FALSE(got.has_value());
  expect_internal(got.error(), index_error("row cell"));
}

TEST(MakeCutTasks, LargestFeaturesFirstThenPassThenRaw) {
  const BandSource s{};
  std::vector<std::vector<RawTable>> raw_tables(4);
  raw_tables[0] = {{0, &s}};
  raw_tables[2] = {{0, &s}, {1, &s}};
  raw_tables[3] = {{1, &s}};
  // Raw 2 has two tables and goes first with its three passes. Raws 0 and 3 tie at one table and
  // are ordered by pass, then raw; raw 1 has no table and gets no task.
  const std::vector<CutTask> want = {{0, 2}, {1, 2}, {2, 2}, {0, 0}, {0, 3}, {1, 0}, {1, 3}, {2, 0}, {2, 3}};
  EXPECT_EQ(make_cut_tasks(raw_tables), want);
  const std::vector<std::uint8_t> half = {0, 1, 1};
  const std::vector<double> weights = {1.0, 2.0, 4.0, 8.0};  // row 3 is in neither half
  // Passes 0 and 1 weigh one half each, here 1 and 2 + 4 = 6. Pass 2 weighs all rows, 1 + 2 + 4 +
  // 8 = 15, including a row outside both halves.
  EXPECT_EQ(pass_weights(half, weights), (std::array<double, 3>{1.0, 6.0, 15.0}));
  // The share of the pass weight is spread over the pseudo rows: 300 · 0.01 / 100 = 0.03. With no
  // rows the divisor is 1, which gives 15 · 0.01 = 0.15.
  EXPECT_EQ(pass_pseudo_weight(15.0, 0.01, 0), 0.15);
  EXPECT_EQ(pass_pseudo_weight(300.0, 0.01, 100), 0.03);
}

TEST(BuildAxisOrder, IdentityUnlessAJointAxisOfFourOrMoreCells) {
  AxisId numeric = test::axis(0, 5);
  AxisId joint3 = test::axis(1, 3);
  joint3.joint_channels = std::vector<std::uint8_t>{0};
  AxisId joint5 = test::axis(2, 5);
  joint5.joint_channels = std::vector<std::uint8_t>{0, 1};
  const std::vector<std::optional<AxisId>> templates = {numeric, joint3, joint5, std::nullopt, joint5};
  const std::vector<std::uint64_t> counts = {5, 3, 5, 5, 5};
  // Raw 2: cell 1 mean 3, cell 2 massless, cell 3 mean 1, cell 4 mean 3 (tie with cell 1).
  // Raw 4: cell 1 NaN (overflowed sums), cell 2 mean 5, cell 3 massless, cell 4 mean -1.
  const std::vector<std::vector<std::uint32_t>> cells = {
      {1, 2, 3, 4, 1, 0, 0}, {1, 2, 1, 0, 0, 0, 0}, {1, 3, 4, 1, 0, 3, 0}, {1, 2, 3, 4, 0, 0, 0}, {1, 1, 2, 4, 0, 0, 0}};
  const std::vector<double> mass = {1e10, 1e10, 2.0, 1.0, 1.0, 1.0, 0.0};
  const std::vector<double> target_raw2 = {3.0, 1.0, 3.0, 3.0, 7.0, 1.0, 0.0};
  // Multiplied by a mass of 1e10, the first two targets overflow to plus and minus infinity, and
  // their sum in cell 1 is NaN. Such a mean needs a rank of its own, as NaN has no place in an
  // ordinary comparison sort.
  const std::vector<double> target_raw4 = {1e308, -1e308, 5.0, -1.0, 0.0, 0.0, 0.0};
  using V = std::vector<std::uint32_t>;
  for (const std::uint64_t raw : {0u, 1u, 3u})
    EXPECT_EQ(build_axis_order(raw, counts, templates, cells, mass, target_raw2).value(),
              (raw == 1 ? V{0, 1, 2} : V{0, 1, 2, 3, 4}));
  // Means: cell 3 → 1, cells 1 and 4 → 3 (cell order), cell 2 last.
  std::vector<double> mass2 = {1.0, 0.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  // The result maps cell to position. Sorted by mean the cells run 3, 1, 4, 2, so cell 1 gets
  // position 2, cell 2 gets 4, cell 3 gets 1 and cell 4 gets 3. Cell 0 keeps position 0 whatever
  // its mean.
  EXPECT_EQ(build_axis_order(2, counts, templates, cells, mass2, target_raw2).value(), (V{0, 2, 4, 1, 3}));
  // NaN sorts last with the massless cell, in cell order: 4, 2, then 1, 3.
  std::vector<double> mass4 = {1e10, 1e10, 1.0, 1.0, 1.0, 1.0, 1.0};
  EXPECT_EQ(build_axis_order(4, counts, templates, cells, mass4, target_raw4).value(), (V{0, 3, 2, 4, 1}));

  expect_internal(build_axis_order(5, counts, templates, cells, mass, target_raw2).error(), index_error("cell count"));
  const std::vector<std::uint64_t> more_counts = {5, 3, 5, 5, 5, 5};
  // A sixth cell count gets raw 5 past the first check, so the missing template is what fails.
  expect_internal(build_axis_order(5, more_counts, templates, cells, mass, target_raw2).error(),
                  index_error("axis template"));
  const std::vector<std::vector<std::uint32_t>> two_columns(cells.begin(), cells.begin() + 2);
  expect_internal(build_axis_order(2, counts, templates, two_columns, mass, target_raw2).error(),
                  index_error("row cells"));
  std::vector<std::vector<std::uint32_t>> wide = cells;
  wide[2][0] = 5;
  expect_internal(build_axis_order(2, counts, templates, wide, mass, target_raw2).error(), index_error("level mass"));
}

TEST(GatherRowCells, DrawOrderKept) {
  const std::vector<std::uint32_t> column = {4, 5, 6, 7};
  // Indices may repeat and need not ascend; row 3 is drawn twice and its cell 7 appears twice.
  EXPECT_EQ(gather_row_cells(column, std::vector<std::uint64_t>{3, 0, 3, 1}).value(),
            (std::vector<std::uint32_t>{7, 4, 7, 5}));
  EXPECT_TRUE(gather_row_cells(column, std::vector<std::uint64_t>{}).value().empty());
  expect_internal(gather_row_cells(column, std::vector<std::uint64_t>{1, 4}).error(), index_error("row cell"));
}

}  // namespace
}  // namespace vostrel::banding
