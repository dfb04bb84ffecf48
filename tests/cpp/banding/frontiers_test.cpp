#include "banding/frontiers.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "band_run_fixture.hpp"
#include "banding/band_construction.hpp"
#include "banding_fixtures.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::banding {
namespace VOSTREL_TEST_SCOPE {

using test::expect_internal;
using test::index_error;

using States = std::vector<std::uint8_t>;

TEST(StateCells, SaturatesAtTheAxisCellCount) {
  struct Case {
    std::vector<std::uint64_t> cells;
    States states;
    double want;
  } cases[] = {
      {{4}, {0}, 3},                 // one cut shows 3 cells
      {{4}, {1}, 4},                 // 2 + 2 reaches every cell
      {{4}, {14}, 4},                // every cut: the axis's own count (ladder + 2 would wrap)
      {{1000}, {13}, 193},           // 191 + 2
      {{UINT64_MAX}, {14}, 18446744073709551615.0},
      {{1}, {0}, 1},
      {{0}, {3}, 0},
      {{10, 20, 5}, {0, 2}, 15},     // only min(states, axes) axes take part
      {{10, 20}, {0, 2, 14}, 15},
      {{}, {}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(state_cells(c.cells, c.states).value(), c.want);
  expect_internal(state_cells(std::vector<std::uint64_t>{4}, States{15}).error(), index_error("schedule state"));
}

test::RunSpec frontier_spec() {
  test::RunSpec spec;
  spec.raw_cells = {4, 1, 1, 100, 100, 200, 200, 30};
  spec.tables = {{0, 1}, {1, 2}, {3, 4}, {5, 6}, {0, 7}};
  spec.n_rows = 600;
  spec.max_select = 400;
  return spec;
}

FrontierSettings settings_for(const BandingContext& ctx, double floor) { return {&ctx, floor}; }

TEST(BandSchedule, FloorSingleCellsAndTheFourCellAxis) {
  test::BandRun run(frontier_spec());
  const BandingContext& ctx = run.ctx;

  // The first point meets the floor: one finished point, all states 0.
  Frontier met;
  EXPECT_TRUE(band_schedule(settings_for(ctx, 1e9), 2, met, kFirstFrontierCap).value());
  ASSERT_EQ(met.size(), 1u);
  EXPECT_EQ(met[0].states, (States{0, 0}));
  EXPECT_EQ(met[0].cells, 9.0);
  BlockScratch scratch;
  EXPECT_EQ(met[0].move, mean_squared_move(ctx, build_bands(ctx, 2, met[0].states, scratch).value()));

  // Single-cell axes have no raise: one finished point whatever the floor.
  Frontier single;
  EXPECT_TRUE(band_schedule(settings_for(ctx, -1.0), 1, single, kFirstFrontierCap).value());
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].cells, 1.0);

  // A 4-cell axis beside a 1-cell axis: 3 cells, then 4, then raises that add no cell, then skipped.
  Frontier four;
  EXPECT_TRUE(band_schedule(settings_for(ctx, -1.0), 0, four, kFirstFrontierCap).value());
  ASSERT_EQ(four.size(), 4u);
  const double cells[] = {3, 4, 4, 4};
  for (std::uint8_t s = 0; s < 4; ++s) {
    EXPECT_EQ(four[s].states, (States{s, 0}));
    EXPECT_EQ(four[s].cells, cells[s]);
  }
}

TEST(BandSchedule, CapStopsAfterTheFirstPointAboveItAndResumesExactly) {
  test::BandRun run(frontier_spec());
  const BandingContext& ctx = run.ctx;
  const FrontierSettings settings = settings_for(ctx, -1.0);
  for (const std::uint64_t t : {2, 3}) {
    Frontier capped;
    EXPECT_FALSE(band_schedule(settings, t, capped, kFirstFrontierCap).value());
    ASSERT_GE(capped.size(), 2u);
    EXPECT_GT(capped.back().cells, kFirstFrontierCap);
    for (std::size_t p = 0; p + 1 < capped.size(); ++p) EXPECT_LE(capped[p].cells, kFirstFrontierCap);
    // Each point raises one axis by one state from the one before.
    for (std::size_t p = 1; p < capped.size(); ++p) {
      int raised = 0;
      for (std::size_t k = 0; k < 2; ++k) raised += capped[p].states[k] - capped[p - 1].states[k];
      EXPECT_EQ(raised, 1);
    }

    Frontier direct;
    const bool direct_done = band_schedule(settings, t, direct, 8 * kFirstFrontierCap).value();
    Frontier extended = capped;
    EXPECT_EQ(band_schedule(settings, t, extended, 8 * kFirstFrontierCap).value(), direct_done);
    ASSERT_EQ(extended.size(), direct.size());
    for (std::size_t p = 0; p < direct.size(); ++p) {
      EXPECT_EQ(extended[p].states, direct[p].states);
      EXPECT_EQ(extended[p].move, direct[p].move);
      EXPECT_EQ(extended[p].cells, direct[p].cells);
    }
  }
  // The 100 x 100 table has 10,000 cells: at cap 32768 it runs to its end.
  Frontier full;
  EXPECT_TRUE(band_schedule(settings, 2, full, 8 * kFirstFrontierCap).value());
  EXPECT_EQ(full.back().states, (States{12, 12}));  // 127 cuts already show all 100 cells
  EXPECT_EQ(full.back().cells, 10000.0);
}

TEST(BandSchedule, EqualSlopesTakeTheLowerAxis) {
  // A constant table moves by exactly 0 at every state: every raise has slope 0, so
  // axis 0 is raised until it shows every cell (state 4 on 6 cells), and only then axis 1.
  test::RunSpec spec;
  spec.raw_cells = {6, 5};
  spec.tables = {{0, 1}};
  test::BandRun run(spec);
  BandingContext& ctx = run.ctx;
  for (auto& v : ctx.selection_values[0]) v = 0.5f;
  for (auto& v : ctx.pseudo_values[0]) v = 0.5f;
  run.tables[0].values = Tensor::from_values(std::vector<std::uint64_t>{6, 5}, std::vector<double>(30, 0.5)).value();
  Frontier f;
  EXPECT_TRUE(band_schedule(settings_for(ctx, -1.0), 0, f, kFirstFrontierCap).value());
  const std::vector<States> want = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {4, 1}, {4, 2}, {4, 3}};
  ASSERT_EQ(f.size(), want.size());
  for (std::size_t p = 0; p < f.size(); ++p) {
    EXPECT_EQ(f[p].states, want[p]);
    EXPECT_EQ(f[p].move, 0.0);
  }
}

TEST(FirstFrontiers, OneJobPerTableInTableOrderAtEveryWidth) {
  test::BandRun run(frontier_spec());
  const FrontierSettings settings = settings_for(run.ctx, frontier_floor(0.02, run.ctx.sources.size()));
  EXPECT_EQ(settings.floor, 0.02 / 50.0);
  std::vector<Frontier> want;
  std::vector<std::uint8_t> done;
  for (std::uint64_t t = 0; t < run.ctx.sources.size(); ++t) {
    want.emplace_back();
    done.push_back(band_schedule(settings, t, want.back(), kFirstFrontierCap).value() ? 1 : 0);
  }
  for (const std::size_t width : {1, 4}) {
    auto pool = parallel::build_pool(width).value();
    const Frontiers got = parallel::install(
        *pool, [&] { return first_frontiers(settings, run.ctx.sources.size(), kFirstFrontierCap).value(); });
    EXPECT_EQ(got.finished, done);
    ASSERT_EQ(got.frontiers.size(), want.size());
    for (std::size_t t = 0; t < want.size(); ++t) {
      ASSERT_EQ(got.frontiers[t].size(), want[t].size());
      for (std::size_t p = 0; p < want[t].size(); ++p) {
        EXPECT_EQ(got.frontiers[t][p].states, want[t][p].states);
        EXPECT_EQ(got.frontiers[t][p].move, want[t][p].move);
      }
    }
  }
  expect_internal(first_frontiers(settings, run.ctx.sources.size() + 1, kFirstFrontierCap).error(),
                  index_error("table"));
  Frontier bad = {FrontierPoint{{0, 15}, 1.0, 1.0}};
  expect_internal(band_schedule(settings_for(run.ctx, -1.0), 3, bad, kFirstFrontierCap).error(),
                  index_error("schedule state"));
}

}  // namespace
}  // namespace vostrel::banding
