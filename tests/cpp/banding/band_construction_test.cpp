#include "banding/band_construction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "band_run_fixture.hpp"
#include "banding_fixtures.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::banding {
namespace VOSTREL_TEST_SCOPE {

using test::expect_internal;
using test::index_error;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Every position of every raw feature is a cut, in some priority order.
std::vector<std::vector<std::uint32_t>> full_cuts(const std::vector<std::uint64_t>& raw_cells) {
  std::vector<std::vector<std::uint32_t>> cuts;
  for (const std::uint64_t n : raw_cells) {
    std::vector<std::uint32_t> list;
    for (std::uint64_t p = n; p-- > 2;) list.push_back(static_cast<std::uint32_t>(p));
    cuts.push_back(list);
  }
  return cuts;
}

test::RunSpec pair_spec() {
  test::RunSpec spec;
  spec.raw_cells = {9, 13, 6, 20};
  spec.tables = {{0, 1}, {1, 3}, {0, 2, 3}, {2, 3}};
  return spec;
}

TEST(BuildBands, FinestStatesReproduceEveryReachedCell) {
  test::BandRun run(pair_spec());
  BandingContext& ctx = run.ctx;
  ctx.master_cuts = {full_cuts({9, 13, 6, 20}), full_cuts({9, 13, 6, 20})};
  BlockScratch scratch;
  for (std::uint64_t t = 0; t < ctx.sources.size(); ++t) {
    const BandSource& s = ctx.sources[t];
    const std::vector<std::uint8_t> finest(s.raw_ids.size(), 14);
    const std::vector<double> moves = build_bands(ctx, t, finest, scratch).value();
    ASSERT_EQ(moves.size(), ctx.selection_set.n_rows());
    double max_abs = 0.0;
    for (const float v : ctx.selection_values[t]) max_abs = std::max(max_abs, std::fabs(double{v}));
    // The cells that every pass learns from: its half's rows and all pseudo rows.
    std::array<std::vector<std::vector<std::uint64_t>>, 2> learnt;
    for (std::size_t i = 0; i < moves.size(); ++i)
      learnt[ctx.half_of[i]].push_back(test::row_cells_of(s, ctx.selection_set, i));
    for (std::size_t j = 0; j < ctx.pseudo_set.n_rows(); ++j)
      for (auto& l : learnt) l.push_back(test::row_cells_of(s, ctx.pseudo_set, j));
    std::size_t n_reached = 0;
    for (std::size_t i = 0; i < moves.size(); ++i) {
      const auto cell = test::row_cells_of(s, ctx.selection_set, i);
      const auto& from = learnt[1 - ctx.half_of[i]];
      if (std::find(from.begin(), from.end(), cell) != from.end()) {
        ++n_reached;
        EXPECT_LE(std::fabs(moves[i]), 1e-12 * max_abs) << "table " << t << " row " << i;
      } else {
        // The prior of a single cell is the table's own value, before float32 narrowing.
        EXPECT_LE(std::fabs(moves[i]), 1e-6 * max_abs) << "table " << t << " row " << i;
      }
    }
    EXPECT_GT(n_reached, 0u);
  }
}

// A 2 x 3 table with hand-placed rows. Full cuts at state 14 make every block one cell.
struct HandRun {
  EffectTable table = test::dense_table({0, 1}, {2, 3}, {10.0, 11.0, 12.0, 20.0, 21.0, 22.0});
  BandingContext ctx = test::context_for({test::dense_source(table)}, {2, 3});
  HandRun() {
    ctx.master_cuts = {full_cuts({2, 3}), full_cuts({2, 3})};
    ctx.measures[1] = {0.0, 0.5, 0.5};  // cells (·, 0) carry no prior mass
    // (raw 0, raw 1, half, weight, value)
    struct Row {
      std::uint32_t a, b;
      std::uint8_t half;
      double w;
      float v;
    } rows[] = {{0, 0, 0, 1.0, 1.0f}, {1, 1, 0, 2.0, 2.0f}, {0, 0, 1, 1.0, 5.0f},
                {0, 1, 1, 1.0, 6.0f}, {1, 2, 1, 1.0, 7.0f}, {1, 0, 1, 1.0, 8.0f}};
    ctx.selection_set.cells = {{}, {}};
    ctx.selection_values = {{}};
    for (const Row& r : rows) {
      ctx.selection_set.cells[0].push_back(r.a);
      ctx.selection_set.cells[1].push_back(r.b);
      ctx.selection_set.weights.push_back(r.w);
      ctx.half_of.push_back(r.half);
      ctx.selection_values[0].push_back(r.v);
    }
    // Two pseudo rows, both in cell (0, 1), with values 3 and 4.
    ctx.pseudo_set.cells = {{0, 0}, {1, 1}};
    ctx.pseudo_set.weights = {0.1, 0.1};
    ctx.pseudo_values = {{3.0f, 4.0f}};
    ctx.pseudo_weight = {0.5, 0.25};
    ctx.total_weight = 7.0;
  }
};

TEST(BuildBands, BlockMeansPseudoMeansAndPriors) {
  HandRun run;
  BlockScratch scratch;
  const std::vector<std::uint8_t> finest = {14, 14};
  const std::vector<double> moves = build_bands(run.ctx, 0, finest, scratch).value();
  const std::vector<double> want = {
      5.0 - 1.0,   // pass 1: the half-1 row of cell (0, 0)
      21.0 - 2.0,  // pass 1: cell (1, 1) reached by nothing, its prior is the cell value
      1.0 - 5.0,   // pass 0: the half-0 row of cell (0, 0)
      3.5 - 6.0,   // pass 0: only the pseudo rows reach cell (0, 1)
      22.0 - 7.0,  // pass 0: nothing reaches (1, 2)
      0.0 - 8.0,   // pass 0: nothing reaches (1, 0), whose prior mass is 0
  };
  EXPECT_EQ(moves, want);

  // Pass 1 learns its own pseudo weight: a half-0 row moved to (0, 1) meets half-1 row 3 and the pseudo rows.
  HandRun moved;
  moved.ctx.selection_set.cells[1][1] = 1;
  moved.ctx.selection_set.cells[0][1] = 0;
  EXPECT_EQ(build_bands(moved.ctx, 0, finest, scratch).value()[1], (6.0 + 0.25 * 7.0) / (1.0 + 0.25 * 2) - 2.0);

  // Pseudo weight 0 in half 0: the pseudo-only cell falls back to its prior.
  HandRun unweighted;
  unweighted.ctx.pseudo_weight[0] = 0.0;
  EXPECT_EQ(build_bands(unweighted.ctx, 0, finest, scratch).value()[3], 11.0 - 6.0);

  // State 0 (one cut): raw 1 splits positions 0 | 1..2 only where the cut list's first cut lies.
  const std::vector<double> coarse = build_bands(run.ctx, 0, std::vector<std::uint8_t>{0, 0}, scratch).value();
  // Cut list {2} on raw 1: bands {0}, {1}, {2}; raw 0 has no cut beyond position 1: bands {0}, {1}.
  EXPECT_EQ(coarse, want);

  // Fewer states than axes: only the first axis takes part, so raw 1 is one band.
  const std::vector<double> first_axis = build_bands(run.ctx, 0, std::vector<std::uint8_t>{14}, scratch).value();
  // Pass 0 row 3 at raw-0 cell 0: half-0 row 0 (1 · 1) and the pseudo rows (0.5 · (3 + 4)).
  EXPECT_DOUBLE_EQ(first_axis[3], (1.0 + 0.5 * 7.0) / (1.0 + 0.5 * 2) - 6.0);

  // No selection rows: an empty vector.
  HandRun empty;
  empty.ctx.selection_set.weights.clear();
  EXPECT_TRUE(build_bands(empty.ctx, 0, finest, scratch).value().empty());
}

TEST(BuildBands, IndexErrors) {
  struct Case {
    const char* name;
    void (*spoil)(BandingContext&);
    std::uint64_t table;
    std::vector<std::uint8_t> states;
  } cases[] = {
      {"table", [](BandingContext&) {}, 1, {0, 0}},
      {"selection values", [](BandingContext& c) { c.selection_values.clear(); }, 0, {0, 0}},
      {"pseudo values", [](BandingContext& c) { c.pseudo_values.clear(); }, 0, {0, 0}},
      {"schedule state", [](BandingContext&) {}, 0, {0, 15}},
      {"master cuts", [](BandingContext& c) { c.master_cuts[1].pop_back(); }, 0, {0, 0}},
      {"axis order", [](BandingContext& c) { c.axis_orders.pop_back(); }, 0, {0, 0}},
      {"half", [](BandingContext& c) { c.half_of.pop_back(); }, 0, {0, 0}},
      {"selection value", [](BandingContext& c) { c.selection_values[0].pop_back(); }, 0, {0, 0}},
      {"prefix cache", [](BandingContext& c) { c.prefix_caches.clear(); }, 0, {14, 14}},
      {"row cell", [](BandingContext& c) { c.pseudo_set.cells[1].pop_back(); }, 0, {0, 0}},
  };
  for (const auto& c : cases) {
    HandRun run;
    c.spoil(run.ctx);
    BlockScratch scratch;
    const auto got = build_bands(run.ctx, c.table, c.states, scratch);
    ASSERT_FALSE(got.has_value()) << c.name;
    expect_internal(got.error(), index_error(c.name));
  }
}

// Assignments that cover coarse, mid and finest states and fewer states than axes.
std::vector<std::vector<std::uint8_t>> assignments(const BandingContext& ctx, std::uint64_t t) {
  const std::size_t k = ctx.sources[t].raw_ids.size();
  std::vector<std::vector<std::uint8_t>> out = {std::vector<std::uint8_t>(k, 0), std::vector<std::uint8_t>(k, 14),
                                                std::vector<std::uint8_t>(k, 3), {}, {2}};
  std::vector<std::uint8_t> mixed(k);
  for (std::size_t a = 0; a < k; ++a) mixed[a] = static_cast<std::uint8_t>((5 * a + t) % 15);
  out.push_back(mixed);
  return out;
}

TEST(BuildBands, HashPathAndReusedScratchGiveTheSameBits) {
  test::RunSpec spec = pair_spec();
  spec.n_rows = 1500;
  spec.max_select = 80;  // sparse rows, so many blocks need a prior
  test::BandRun run(spec);
  const BandingContext& ctx = run.ctx;

  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> calls;
  for (std::uint64_t t = 0; t < ctx.sources.size(); ++t)
    for (const auto& states : assignments(ctx, t)) calls.emplace_back(t, states);

  BlockScratch shared;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [t, states] : calls) {
      BlockScratch fresh;
      const std::vector<double> dense = build_bands(ctx, t, states, fresh).value();
      const std::vector<double> hashed = build_bands_at(ctx, t, states, fresh, 0).value();
      EXPECT_TRUE(same_bits(dense, hashed)) << "table " << t;
      EXPECT_TRUE(same_bits(build_bands(ctx, t, states, shared).value(), dense)) << "round " << round << " table " << t;
    }
    // The second round starts at the last generation, so its first pass wraps to 1; every
    // block carries a stale stamp of 1 that only the wrap's reset keeps from being read.
    if (round == 0) {
      ASSERT_GT(shared.generation, 2u);
      shared.generation = 0xFFFFFFFFu;
      std::fill(shared.sums.begin(), shared.sums.end(), std::pair{1e6, -3e6});
      std::fill(shared.priors.begin(), shared.priors.end(), 7e5);
      std::fill(shared.sum_stamps.begin(), shared.sum_stamps.end(), 1u);
      std::fill(shared.prior_stamps.begin(), shared.prior_stamps.end(), 1u);
      std::reverse(calls.begin(), calls.end());  // fine states first, whose blocks need priors
    }
  }
  EXPECT_EQ(shared.generation, 2 * calls.size());  // the wrap lands on 1
}

TEST(BuildBands, DenseScratchUpToTwoToTheTwentySecondBlocks) {
  // A factored table on axes of 64, 64, 64 and 16 cells: 2^22 single-cell blocks at the finest states.
  FactoredBox box;
  box.p = std::vector<double>(16, 0.0);
  for (std::size_t c = 0; c < 16; ++c) box.p[c] = 0.25 * static_cast<double>(c);
  for (const std::uint64_t n : {64, 64, 64, 16}) {
    std::vector<bool> low(n);
    for (std::uint64_t i = 0; i < n; ++i) low[i] = i % 3 == 0;
    box.low.push_back(low);
  }
  for (const std::uint64_t last : {16, 17}) {
    const std::vector<std::uint64_t> cells = {64, 64, 64, last};
    std::vector<FactoredBox> boxes = {box};
    boxes[0].low[3].resize(last, true);
    BandingContext ctx = test::context_for({test::factored_source({0, 1, 2, 3}, cells, boxes)}, cells);
    ctx.master_cuts = {full_cuts(cells), full_cuts(cells)};
    std::mt19937_64 rng(3);
    ctx.selection_set.cells.resize(4);
    ctx.pseudo_set.cells.resize(4);
    ctx.selection_values.resize(1);
    ctx.pseudo_values.resize(1);
    for (int i = 0; i < 40; ++i) {
      for (std::size_t k = 0; k < 4; ++k) ctx.selection_set.cells[k].push_back(static_cast<std::uint32_t>(rng() % cells[k]));
      ctx.selection_set.weights.push_back(1.0);
      ctx.half_of.push_back(static_cast<std::uint8_t>(i % 2));
      ctx.selection_values[0].push_back(static_cast<float>(i));
    }
    ctx.pseudo_weight = {0.1, 0.1};
    ctx.total_weight = 40.0;
    const std::vector<std::uint8_t> finest(4, 14);
    BlockScratch scratch;
    const std::vector<double> moves = build_bands(ctx, 0, finest, scratch).value();
    BlockScratch other;
    EXPECT_TRUE(same_bits(moves, build_bands_at(ctx, 0, finest, other, 0).value()));
    if (last == 16) {
      EXPECT_EQ(scratch.sums.size(), kDenseBlockLimit);
      EXPECT_EQ(scratch.generation, 2u);
    } else {
      EXPECT_TRUE(scratch.sums.empty());
      EXPECT_EQ(scratch.generation, 0u);
    }
  }
}

TEST(CombinedMove, ChunkedAndBitIdenticalAtEveryWidth) {
  test::BandRun run(pair_spec());
  // 1100 tables (three chunks) made of the four tables over and over.
  BandingContext& base = run.ctx;
  BandingContext ctx;
  const std::size_t n = 1100;
  for (std::size_t t = 0; t < n; ++t) {
    ctx.prefix_caches.push_back(std::make_unique<PrefixCacheCell>());
    ctx.sources.push_back(base.sources[t % 4]);
    ctx.selection_values.push_back(base.selection_values[t % 4]);
    ctx.pseudo_values.push_back(base.pseudo_values[t % 4]);
  }
  ctx.selection_set = base.selection_set;
  ctx.pseudo_set = base.pseudo_set;
  ctx.half_of = base.half_of;
  ctx.master_cuts = base.master_cuts;
  ctx.axis_orders = base.axis_orders;
  ctx.measures = base.measures;
  ctx.pseudo_weight = base.pseudo_weight;
  ctx.total_weight = base.total_weight;
  std::vector<std::vector<std::uint8_t>> states(n);
  for (std::size_t t = 0; t < n; ++t) {
    const auto all = assignments(ctx, t);
    states[t] = all[t % all.size()];
  }

  // The reference adds the tables' moves one after another in table order.
  std::vector<double> acc(ctx.selection_set.n_rows(), 0.0);
  for (std::size_t t = 0; t < n; ++t) {
    BlockScratch fresh;
    const std::vector<double> m = build_bands(ctx, t, states[t], fresh).value();
    for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += m[i];
  }
  double want = 0.0;
  for (std::size_t i = 0; i < acc.size(); ++i) want += ctx.selection_set.weights[i] * (acc[i] * acc[i]);
  want /= ctx.total_weight;
  EXPECT_GT(want, 0.0);
  for (const std::size_t width : {1, 2, 8}) {
    auto pool = parallel::build_pool(width).value();
    const double got = parallel::install(*pool, [&] { return combined_move(ctx, states, n).value(); });
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "width " << width << ": " << got << " vs " << want;
  }

  // One table alone is its own mean squared move; a bad state anywhere fails the call.
  BlockScratch s;
  EXPECT_EQ(combined_move(ctx, states, 1).value(), mean_squared_move(ctx, build_bands(ctx, 0, states[0], s).value()));
  states[1030][0] = 15;
  expect_internal(combined_move(ctx, states, n).error(), index_error("schedule state"));
  expect_internal(combined_move(ctx, std::span(states).first(3), n).error(), index_error("state"));
}

}  // namespace
}  // namespace vostrel::banding
