/*
 * Checks how one banding state per table is chosen by weighing a move in the predictions against a
 * cell count at a common price, and how that price is searched to meet a budget. A run supplies
 * the sources, from which the lattice of nested tables and the first frontiers are built;
 * sub_table_states picks a point from each frontier, and calibrate looks for a price whose
 * combined move fits the budget. The loop tests add deepening, which extends unfinished frontiers
 * in place, so sizes and moves depend on whether they are read before or after it.
 */
#include "banding/calibration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "band_run_fixture.hpp"
#include "parallel/parallel.hpp"
#include "banding/band_construction.hpp"
#include "banding_fixtures.hpp"

namespace vostrel::banding {
namespace VOSTREL_TEST_SCOPE {

using test::expect_internal;
using test::index_error;

using States = std::vector<std::uint8_t>;

std::vector<BandSource> tables_of(const std::vector<std::vector<std::uint64_t>>& raws) {
  std::vector<BandSource> out;
  for (const auto& r : raws) {
    BandSource s;
    s.raw_ids = r;
    s.cells.assign(r.size(), 10);
    out.push_back(s);
  }
  return out;
}

FrontierPoint point(States s, double move, double cells) { return {std::move(s), move, cells}; }

TEST(SubTableLattice, StrictSubsetsInTableOrder) {
  // Entry i lists the tables whose features lie strictly inside table i. Tables 0 and 6 hold the
  // same two features in a different order, so neither lists the other, while tables 1 and 5 list
  // both. Table 3 needs raw 4, so table 5 leaves it out.
  const auto tables = tables_of({{0, 1}, {0, 1, 2}, {1, 2}, {3, 4}, {2}, {0, 1, 2, 3}, {1, 0}});
  const SubTableLattice want = {{}, {0, 2, 4, 6}, {4}, {}, {}, {0, 1, 2, 4, 6}, {}};
  EXPECT_EQ(sub_table_lattice(tables).value(), want);
}

TEST(SubTableStates, CheapestPointTiesNaNAndTheLatticeRaise) {
  // 0: triple (0, 1, 2); 1: pair (1, 2) inside it; 2: single (2) inside both; 3: pair (3, 4) alone.
  const auto tables = tables_of({{0, 1, 2}, {1, 2}, {2}, {3, 4}});
  const SubTableLattice lattice = sub_table_lattice(tables).value();
  std::vector<Frontier> frontiers = {
      {point({0, 0, 0}, 9.0, 1), point({2, 5, 1}, 1.0, 30)},
      {point({3, 0}, 2.0, 8)},
      {point({0}, 4.0, 3), point({4}, 1.0, 6)},
      {point({0, 0}, 3.0, 1), point({1, 0}, 2.0, 2), point({1, 1}, 1.0, 4)},
  };
  // At price 1: triple 10 vs 31 -> point 0; single 7 vs 7 -> the earlier point; pair (3, 4): 4, 4, 5 -> point 0.
  StateChoice at1 = sub_table_states(frontiers, tables, lattice, 1.0).value();
  EXPECT_EQ(at1.states, (std::vector<States>{{0, 0, 0}, {3, 0}, {0}, {0, 0}}));
  // The pair (1, 2) has a single point, first and last at once, so it counts as at its end even at
  // price 1.
  EXPECT_EQ(at1.at_end, (std::vector<std::uint8_t>{0, 1, 0, 0}));

  // At price 0 the triple takes (2, 5, 1): the pair is raised from 3 to 5 on raw 1 and from 0 to 1 on
  // raw 2, and the single, already at 4, keeps it.
  StateChoice at0 = sub_table_states(frontiers, tables, lattice, 0.0).value();
  EXPECT_EQ(at0.states, (std::vector<States>{{2, 5, 1}, {5, 1}, {4}, {1, 1}}));
  EXPECT_EQ(at0.at_end, (std::vector<std::uint8_t>{1, 1, 1, 1}));

  // A NaN cost never replaces, and a first NaN cost stays chosen.
  frontiers[3] = {point({0, 0}, 3.0, 1), point({1, 0}, std::nan(""), 2), point({1, 1}, 1.0, 4)};
  // The costs run 3, NaN, 1: NaN < 3 is false, so the first point stays, then 1 < 3 takes the
  // last.
  EXPECT_EQ(sub_table_states(frontiers, tables, lattice, 0.0).value().states[3], (States{1, 1}));
  frontiers[3] = {point({0, 0}, std::nan(""), 1), point({1, 1}, 1.0, 4)};
  EXPECT_EQ(sub_table_states(frontiers, tables, lattice, 0.0).value().states[3], (States{0, 0}));

  // An empty frontier chooses nothing; under a larger table it has no axis to raise.
  frontiers[3].clear();
  const StateChoice empty = sub_table_states(frontiers, tables, lattice, 0.0).value();
  EXPECT_TRUE(empty.states[3].empty());
  EXPECT_EQ(empty.at_end[3], 0);
  // Table 2 lies under the triple and the pair, so emptying its frontier leaves a raise with no
  // axis to write to, unlike table 3 above, which no other table contains. It is put back so that
  // the next two errors come from their own cause.
  const Frontier single = frontiers[2];
  frontiers[2].clear();
  expect_internal(sub_table_states(frontiers, tables, lattice, 0.0).error(), index_error("state axis"));
  frontiers[2] = single;

  expect_internal(sub_table_states(frontiers, std::span(tables).first(3), lattice, 0.0).error(),
                  index_error("table"));
  const SubTableLattice short_lattice(lattice.begin(), lattice.begin() + 3);
  expect_internal(sub_table_states(frontiers, tables, short_lattice, 0.0).error(), index_error("sub tables"));
}

// The triple (0, 1, 2) contains the first two pairs, so the choice has states to raise. The last
// pair spans 30 x 200 = 6000 cells and is the one left unfinished at the first cap.
test::RunSpec calibration_spec() {
  test::RunSpec spec;
  spec.raw_cells = {12, 9, 15, 30, 200};
  spec.tables = {{0, 1}, {1, 2}, {0, 1, 2}, {2, 3}, {3, 4}};
  spec.n_rows = 800;
  spec.max_select = 500;
  return spec;
}

struct Calibrated {
  test::BandRun run;
  SubTableLattice lattice;
  Frontiers frontiers;
  // A floor of 1e9 leaves one point in each frontier, as the first Calibrate test asserts; the
  // default of -1.0 leaves more for the price to choose from.
  explicit Calibrated(const test::RunSpec& spec, double floor = -1.0) : run(spec) {
    lattice = sub_table_lattice(run.ctx.sources).value();
    frontiers = first_frontiers({&run.ctx, floor}, run.ctx.sources.size(), kFirstFrontierCap).value();
  }
  Result<std::optional<Calibration>> calibrate_at(double budget) const {
    return calibrate(frontiers.frontiers, run.ctx.sources, lattice, run.ctx, budget);
  }
  // The reference value: the choice at a price turned into its combined move without going through
  // calibrate.
  double move_at(double price) const {
    const StateChoice c = sub_table_states(frontiers.frontiers, run.ctx.sources, lattice, price).value();
    return combined_move(run.ctx, c.states, c.states.size()).value();
  }
};

TEST(Calibrate, SinglePointFrontiersNeedTwoRounds) {
  const Calibrated c(calibration_spec(), 1e9);
  for (const Frontier& f : c.frontiers.frontiers) ASSERT_EQ(f.size(), 1u);
  const Calibration got = c.calibrate_at(std::numeric_limits<double>::infinity()).value().value();
  EXPECT_EQ(got.rounds, 2u);
  EXPECT_EQ(got.price, 2.0 * 2.2250738585072014e-308);
  // With one point per frontier no price can change the choice, so the move at price 0 is also the
  // move at the price returned.
  EXPECT_EQ(got.mse, c.move_at(0.0));
  for (const States& s : got.choice.states) EXPECT_EQ(s, States(s.size(), 0));
}

TEST(Calibrate, BudgetAtTheTopPriceAndBetween) {
  const Calibrated c(calibration_spec());
  const Calibration top = c.calibrate_at(std::numeric_limits<double>::infinity()).value().value();
  EXPECT_EQ(top.rounds, 2u);
  EXPECT_EQ(top.mse, c.move_at(top.price));

  // A budget equal to the move at the top price is met there.
  const Calibration equal = c.calibrate_at(top.mse).value().value();
  // The budget test is inclusive: a move equal to the budget passes, after the same two rounds.
  EXPECT_EQ(equal.rounds, 2u);
  EXPECT_EQ(equal.price, top.price);

  const double finest = c.move_at(0.0);
  ASSERT_LT(finest, top.mse);
  // Budgets inside the reachable span: with a finest move of 2 and a top move of 12, share 0.3
  // would give 2 + 0.3 * 10 = 5. Each needs a price under the top one, since a lower price makes
  // cells cheaper and favours finer points, and may take at most 24 rounds beyond the first two.
  for (const double share : {0.02, 0.3, 0.7, 0.999}) {
    const double budget = finest + share * (top.mse - finest);
    const Calibration got = c.calibrate_at(budget).value().value();
    EXPECT_GT(got.rounds, 2u);
    EXPECT_LE(got.rounds, 26u);
    EXPECT_LE(got.mse, budget);
    EXPECT_LT(got.price, top.price);
    // The result is the lattice choice at its own price, evaluated as the combined move.
    const StateChoice again = sub_table_states(c.frontiers.frontiers, c.run.ctx.sources, c.lattice, got.price).value();
    EXPECT_EQ(again.states, got.choice.states);
    EXPECT_EQ(got.mse, c.move_at(got.price));
  }

  // Below the finest move nothing is feasible.
  EXPECT_FALSE(c.calibrate_at(finest * 0.5).value().has_value());
}

TEST(Calibrate, MovesThatAreNotNumbersAreNeverWithinBudget) {
  // Zero selection weight: every move is 0/0.
  test::RunSpec spec = calibration_spec();
  test::BandRun run(spec);
  // Row weights, their total and the pseudo weights are zeroed together, so that numerator and
  // denominator both vanish and the move is 0/0.
  for (double& w : run.ctx.selection_set.weights) w = 0.0;
  run.ctx.total_weight = 0.0;
  run.ctx.pseudo_weight = {0.0, 0.0};
  const SubTableLattice lattice = sub_table_lattice(run.ctx.sources).value();
  const FrontierSettings settings{&run.ctx, frontier_floor(1.0, run.ctx.sources.size())};
  Frontiers f = first_frontiers(settings, run.ctx.sources.size(), kFirstFrontierCap).value();
  for (const Frontier& fr : f.frontiers)
    for (const FrontierPoint& p : fr) ASSERT_TRUE(std::isnan(p.move));
  // A comparison of NaN with the budget is false, so the result is an empty optional and not an
  // error.
  EXPECT_FALSE(calibrate(f.frontiers, run.ctx.sources, lattice, run.ctx, 1.0).value().has_value());
  const CalibrationOutcome out = calibrate_with_deepening(settings, f, lattice, 1.0, kFirstFrontierCap, false).value();
  EXPECT_FALSE(out.calibration.has_value());
  EXPECT_EQ(out.rounds, 0u);
  EXPECT_TRUE(std::isnan(out.finest_mse));
}

struct ProfileLine {
  bool calibrate;
  std::uint64_t count;  // frontier points or deepened frontiers
  std::string cap;
};

// Reads the profile output back in order. regex_match must cover a whole line, so a changed
// wording or number format falls to the last branch, which fails the test but goes on reading. The
// seconds are matched but not captured, since they vary from run to run.
std::vector<ProfileLine> parse_profile(const std::string& text) {
  const std::regex cal(R"(\[banding\]   calibrate over (\d+) frontier points: \d+\.\d\ds)");
  const std::regex deep(R"(\[banding\]   deepened (\d+) frontiers to cap (\d+): \d+\.\d\ds)");
  std::vector<ProfileLine> out;
  std::istringstream lines(text);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, cal)) {
      out.push_back({true, std::stoull(m[1]), ""});
    } else if (std::regex_match(line, m, deep)) {
      out.push_back({false, std::stoull(m[1]), m[2]});
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  return out;
}

std::uint64_t points_of(const Frontiers& f) {
  std::uint64_t n = 0;
  for (const Frontier& fr : f.frontiers) n += fr.size();
  return n;
}

TEST(CalibrationLoop, InfeasibleDeepensEveryUnfinishedFrontierThroughEveryCap) {
  // Two 100 x 100 pairs (done at cap 32768) and a factored effect of 1.6e9 cells that no cap finishes.
  test::RunSpec spec;
  spec.raw_cells = {100, 100, 200, 200, 200, 200};
  spec.tables = {{0, 1}, {0, 1}};
  spec.factored = {{2, 3, 4, 5}};
  spec.n_rows = 300;
  spec.max_select = 200;
  spec.pseudo_rows = 60;
  test::BandRun run(spec);
  const SubTableLattice lattice = sub_table_lattice(run.ctx.sources).value();
  // A mean squared move cannot be negative, so a budget of -1 is never met and the loop runs
  // through all its caps.
  const double budget = -1.0;
  const FrontierSettings settings{&run.ctx, frontier_floor(budget, 3)};
  Frontiers f = first_frontiers(settings, 3, kFirstFrontierCap).value();
  EXPECT_EQ(f.finished, (std::vector<std::uint8_t>{0, 0, 0}));
  // Counted now because the loop extends f in place: the first profile line must show this number,
  // the last one the count after deepening.
  const std::uint64_t first_points = points_of(f);

  testing::internal::CaptureStderr();
  const CalibrationOutcome out = calibrate_with_deepening(settings, f, lattice, budget, kFirstFrontierCap, true).value();
  const std::vector<ProfileLine> lines = parse_profile(testing::internal::GetCapturedStderr());

  const char* caps[] = {"32768", "262144", "2097152", "16777216", "134217728", "1073741824"};
  // Six rounds of calibrate and deepen give twelve lines, and a last calibrate makes thirteen.
  // Each cap is eight times the one before: 32768 * 8 = 262144.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0].count, first_points);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(lines[2 * i].calibrate);
    EXPECT_FALSE(lines[2 * i + 1].calibrate);
    // The first deepening takes both pairs and the factored effect. The pairs have 10,000 cells
    // each and finish under 32768, so the later ones take the factored effect alone.
    EXPECT_EQ(lines[2 * i + 1].count, i == 0 ? 3u : 1u);
    EXPECT_EQ(lines[2 * i + 1].cap, caps[i]);
  }
  EXPECT_TRUE(lines[12].calibrate);
  EXPECT_EQ(lines[12].count, points_of(f));
  EXPECT_EQ(f.finished, (std::vector<std::uint8_t>{1, 1, 0}));
  EXPECT_GT(f.frontiers[2].back().cells, 1073741824.0);

  // No calibration: the finest choice, its combined move, no rounds.
  EXPECT_FALSE(out.calibration.has_value());
  EXPECT_EQ(out.rounds, 0u);
  const StateChoice finest = sub_table_states(f.frontiers, run.ctx.sources, lattice, 0.0).value();
  EXPECT_EQ(out.finest.states, finest.states);
  EXPECT_EQ(out.finest_mse, combined_move(run.ctx, finest.states, 3).value());
}

TEST(CalibrationLoop, FeasibleAtOnceAndQuietWithoutProfiling) {
  Calibrated c(calibration_spec());
  const FrontierSettings settings{&c.run.ctx, -1.0};
  testing::internal::CaptureStderr();
  const CalibrationOutcome out = calibrate_with_deepening(settings, c.frontiers, c.lattice,
                                                          std::numeric_limits<double>::infinity(),
                                                          kFirstFrontierCap, false).value();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(out.calibration.has_value());
  EXPECT_EQ(out.rounds, 2u);
  EXPECT_EQ(out.calibration->rounds, 2u);
  EXPECT_TRUE(out.finest.states.empty());

  // A budget met only near the finest points leans on the end of the one unfinished frontier
  // (the 30 x 200 pair) and deepens it alone.
  EXPECT_EQ(c.frontiers.finished, (std::vector<std::uint8_t>{1, 1, 1, 1, 0}));
  // Size and finest move are read before the second call, which lengthens this frontier in place.
  const std::size_t before = c.frontiers.frontiers[4].size();
  const double finest = c.move_at(0.0);
  testing::internal::CaptureStderr();
  const CalibrationOutcome tight =
      calibrate_with_deepening(settings, c.frontiers, c.lattice, finest, kFirstFrontierCap, true).value();
  const std::vector<ProfileLine> lines = parse_profile(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(tight.calibration.has_value());
  EXPECT_LE(tight.calibration->mse, finest);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_FALSE(lines[1].calibrate);
  EXPECT_EQ(lines[1].count, 1u);
  EXPECT_EQ(lines[1].cap, "32768");
  EXPECT_GT(c.frontiers.frontiers[4].size(), before);
  std::uint32_t n_cal = 0;
  for (const ProfileLine& l : lines) n_cal += l.calibrate ? 1 : 0;
  EXPECT_GE(n_cal, 2u);
  // A feasible calibration takes at least two rounds and the total adds them up, so three
  // calibrate lines mean at least six rounds.
  EXPECT_GE(tight.rounds, 2 * n_cal);  // every calibration was feasible and counted
}

TEST(CalibrationLoop, SameOutcomeAtEveryPoolWidth) {
  test::RunSpec spec = calibration_spec();
  spec.factored = {{0, 2, 4}};
  const test::BandRun run(spec);
  const SubTableLattice lattice = sub_table_lattice(run.ctx.sources).value();
  const std::uint64_t n = run.ctx.sources.size();
  struct Run {
    Frontiers frontiers;
    CalibrationOutcome out;
  };
  auto calibrate_on = [&](std::size_t width, double budget) {
    auto pool = parallel::build_pool(width).value();
    // Frontiers and calibration both run inside the installed pool, so the width applies to the
    // frontier search as well as to the price rounds.
    return parallel::install(*pool, [&] {
      const FrontierSettings settings{&run.ctx, frontier_floor(budget, n)};
      Run r{first_frontiers(settings, n, kFirstFrontierCap).value(), {}};
      r.out = calibrate_with_deepening(settings, r.frontiers, lattice, budget, kFirstFrontierCap, false).value();
      return r;
    });
  };
  const Run coarse = calibrate_on(1, std::numeric_limits<double>::infinity());
  ASSERT_TRUE(coarse.out.calibration.has_value());
  const double finest = [&] {
    const StateChoice c = sub_table_states(coarse.frontiers.frontiers, run.ctx.sources, lattice, 0.0).value();
    return combined_move(run.ctx, c.states, n).value();
  }();
  // The first budget lies halfway between the finest and the coarsest move, the second at half the
  // finest move seen at the first cap, which deepening may or may not reach. The branches below
  // therefore compare whichever outcome the two widths share.
  for (const double budget : {0.5 * (finest + coarse.out.calibration->mse), 0.5 * finest}) {
    const Run one = calibrate_on(1, budget);
    const Run four = calibrate_on(4, budget);
    EXPECT_EQ(one.frontiers.finished, four.frontiers.finished);
    ASSERT_EQ(one.out.calibration.has_value(), four.out.calibration.has_value());
    EXPECT_EQ(one.out.rounds, four.out.rounds);
    if (one.out.calibration) {
      EXPECT_EQ(one.out.calibration->choice.states, four.out.calibration->choice.states);
      EXPECT_EQ(std::memcmp(&one.out.calibration->mse, &four.out.calibration->mse, sizeof(double)), 0);
      EXPECT_EQ(one.out.calibration->price, four.out.calibration->price);
    } else {
      EXPECT_EQ(one.out.finest.states, four.out.finest.states);
      EXPECT_EQ(std::memcmp(&one.out.finest_mse, &four.out.finest_mse, sizeof(double)), 0);
    }
  }
}

}  // namespace
}  // namespace vostrel::banding
