// The walk core: the cost and pick rules over hand-made paths, the drop
// order (lattice, tie-break, sticky main effects) and the lazy evaluation,
// through a synthetic evaluation whose deviance is a sum of drop penalties.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "error/format.hpp"
#include "parallel/parallel.hpp"
#include "prune/walk.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

FeatureSet fs(std::initializer_list<std::uint32_t> ids) {
  FeatureSet u;
  for (const std::uint32_t id : ids) u.push_back(FeatureId{id});
  return u;
}

PrunePathStep step(std::uint32_t n_tables, double mean, double se = 0.0) {
  PrunePathStep s;
  s.n_tables = n_tables;
  s.mean_deviance = mean;
  s.se = se;
  return s;
}

// The pick over a four-step path: costs 1.0, 0.9, 0.95, 1.2, the
// best step's se 0.1.
TEST(WalkPick, StandardErrorBandOverAHandMadePath) {
  const std::vector<PrunePathStep> path{step(4, 1.0, 0.3), step(3, 0.9, 0.1), step(2, 0.95, 0.2), step(1, 1.2, 0.1)};
  const PruneParams p;
  const auto best = best_path_step(path, p);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->index, 1u);
  EXPECT_EQ(best->cost, 0.9);
  struct Case {
    double se_rule;
    std::optional<std::size_t> chosen;
  };
  for (const Case c : {Case{1.0, 2}, Case{0.0, 1}, Case{-5.0, std::nullopt}, Case{100.0, 3}, Case{kNaN, std::nullopt}}) {
    const double t = c.se_rule * path[best->index].se + best->cost;
    EXPECT_EQ(within_threshold_step(path, p, t), c.chosen) << c.se_rule;
  }
  // Equal costs: the first is best, the last within the band is chosen.
  const std::vector<PrunePathStep> flat{step(3, 1.0), step(2, 0.5), step(1, 0.5), step(0, 0.7)};
  EXPECT_EQ(best_path_step(flat, p)->index, 1u);
  EXPECT_EQ(within_threshold_step(flat, p, 0.5), 2u);
  EXPECT_FALSE(best_path_step(std::vector<PrunePathStep>{}, p).has_value());
  // Total order: a NaN step is never the best over a number; -inf beats all.
  const std::vector<PrunePathStep> odd{step(3, kNaN), step(2, 2.0), step(1, -kInf)};
  EXPECT_EQ(best_path_step(odd, p)->index, 2u);
}

TEST(WalkCost, LambdasAndTheMinimumArity) {
  PrunePathStep s = step(6, 1.0);
  s.n_boxes = 10;
  s.n_tables_by_arity = {3, 2, 1, 0, 0, 0, 0, 4};
  for (const double lambda : {0.0, -1.0, kInf, -kInf, kNaN}) {
    PruneParams p;
    p.lambda_boxes = lambda;
    p.lambda_tables = lambda;
    p.table_min_arity = 0;
    EXPECT_EQ(candidate_cost(p, s), 1.0) << lambda;
  }
  PruneParams boxes;
  boxes.lambda_boxes = 0.5;
  EXPECT_EQ(candidate_cost(boxes, s), 6.0);
  struct Case {
    std::uint8_t min_arity;
    double charged;
  };
  for (const Case c : {Case{0, 10}, Case{1, 10}, Case{2, 7}, Case{3, 5}, Case{8, 4}, Case{9, 4}, Case{255, 4}}) {
    PruneParams p;
    p.lambda_tables = 1.0;
    p.table_min_arity = c.min_arity;
    EXPECT_EQ(candidate_cost(p, s), 1.0 + c.charged) << int(c.min_arity);
  }
}

TEST(WalkLattice, StrictContainmentOnly) {
  const std::vector<FeatureSet> u{fs({1}), fs({1, 2}), fs({2, 3}), fs({1, 2, 3}), fs({4})};
  const SupportLattice l = support_lattice(u);
  EXPECT_EQ(l.superset_count, (std::vector<std::uint32_t>{2, 1, 1, 0, 0}));
  EXPECT_EQ(l.subsets[3], (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(l.subsets[1], (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(l.subsets[0].empty());
  EXPECT_EQ(kept_supports(u, std::vector<FeatureSet>{fs({1, 2}), fs({4})}),
            (std::vector<FeatureSet>{fs({1}), fs({2, 3}), fs({1, 2, 3})}));
  EXPECT_EQ(max_support_order(u), 3);
  EXPECT_FALSE(max_support_order(std::vector<FeatureSet>{}).has_value());
}

// Dropping candidate c raises every fold's deviance by penalty[c]; fold f
// scales the deviance by (1 + f / 10) so the folds differ.
struct PenaltyEvaluation {
  using Scratch = int;
  std::vector<double> penalty;
  std::size_t n_folds = 1;
  double dropped_sum = 0.0;
  mutable std::atomic<std::size_t> calls{0};
  std::vector<std::size_t> calls_at_drop{};

  Result<Scratch> make_scratch() const { return 0; }
  // calls counts evaluations of a state, on their first fold.
  Result<double> evaluate_fold(std::optional<std::size_t> without, std::size_t f, Scratch&) const {
    if (f == 0) ++calls;
    double d = 1.0 + dropped_sum;
    if (without) d += penalty[*without];
    return d * (1.0 + 0.1 * static_cast<double>(f));
  }
  Result<void> drop(std::size_t c) {
    calls_at_drop.push_back(calls.load());
    dropped_sum += penalty[c];
    return {};
  }
};

std::vector<WalkCandidate> candidates(const std::vector<FeatureSet>& u) {
  std::vector<WalkCandidate> out;
  for (const FeatureSet& s : u) out.push_back({s, s.size() >= 3 ? 2u : 0u, 0.5});
  return out;
}

std::vector<FeatureSet> drop_order(const PruneReport& r) {
  std::vector<FeatureSet> out;
  for (std::size_t i = 1; i < r.path.size(); ++i) out.push_back(*r.path[i].dropped);
  return out;
}

TEST(WalkDrops, TiesGoToTheSmallerSupportAndSupersetsLeaveFirst) {
  const std::vector<FeatureSet> u{fs({3, 4}), fs({1, 3}), fs({2, 9}), fs({1, 2})};
  PenaltyEvaluation ev{{0.2, 0.1, 0.2, 0.1}, 2};
  PruneParams p;
  p.prune_main_effects = true;
  const PruneReport r = run_prune_walk(candidates(u), 2, p, ev).value();
  EXPECT_EQ(drop_order(r), (std::vector<FeatureSet>{fs({1, 2}), fs({1, 3}), fs({2, 9}), fs({3, 4})}));

  // [0] is the cheapest drop but waits for every table containing it.
  const std::vector<FeatureSet> v{fs({0}), fs({1}), fs({0, 1}), fs({0, 1, 2}), fs({2})};
  for (const bool mains : {false, true}) {
    PenaltyEvaluation e{{0.0, 0.3, 0.2, 0.4, 0.3}, 3};
    PruneParams q;
    q.prune_main_effects = mains;
    q.se_rule = 0.0;
    const PruneReport w = run_prune_walk(candidates(v), 3, q, e).value();
    const std::vector<FeatureSet> order = drop_order(w);
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], fs({0, 1, 2}));
    EXPECT_EQ(order[1], fs({0, 1}));
    const PrunePathStep& last = w.path.back();
    if (mains) {
      EXPECT_EQ(w.path.size(), v.size() + 1);
      EXPECT_EQ(last.n_tables, 0u);
      EXPECT_EQ(order[2], fs({0}));
    } else {
      EXPECT_EQ(w.path.size(), 3u);
      EXPECT_EQ(last.n_tables, 3u);
      EXPECT_EQ(last.n_tables_by_arity, (std::array<std::uint32_t, 8>{3, 0, 0, 0, 0, 0, 0, 0}));
      for (const TableScore& s : w.table_scores) {
        EXPECT_EQ(s.sticky, s.u.size() == 1);
        if (s.sticky) {
          EXPECT_TRUE(s.selected);
        }
      }
    }
    // Penalties only add deviance: the full bank is the least cost, and with
    // se_rule 0 the pick stays at step 0.
    EXPECT_TRUE(w.dropped.empty());
    EXPECT_EQ(w.kept, v);
    EXPECT_EQ(w.delta_vs_full, 0.0);
    EXPECT_EQ(w.effective_order, 3);
    EXPECT_EQ(w.path[0].n_boxes, 2u);
    EXPECT_EQ(w.path[1].n_boxes, 0u);
  }
}

TEST(WalkScores, GainsAndStandardErrors) {
  const std::vector<FeatureSet> u{fs({0, 1}), fs({1, 2})};
  PenaltyEvaluation ev{{0.5, -0.25}, 2};
  const PruneReport r = run_prune_walk(candidates(u), 2, PruneParams{}, ev).value();
  ASSERT_EQ(r.table_scores.size(), 2u);
  // Full bank folds 1.0, 1.1: mean 1.05, se 0.05.
  EXPECT_DOUBLE_EQ(r.path[0].mean_deviance, 1.05);
  EXPECT_NEAR(r.path[0].se, 0.05, 1e-15);
  EXPECT_DOUBLE_EQ(r.table_scores[0].mean_gain, 0.525);
  EXPECT_NEAR(r.table_scores[0].se_gain, 0.025, 1e-15);
  EXPECT_EQ(r.table_scores[0].order, 2);
  EXPECT_EQ(r.table_scores[0].variance, 0.5);
  // Dropping [1,2] lowers the deviance: it is dropped first and chosen.
  EXPECT_EQ(r.dropped, (std::vector<FeatureSet>{fs({1, 2})}));
  EXPECT_EQ(r.kept, (std::vector<FeatureSet>{fs({0, 1})}));
  EXPECT_FALSE(r.table_scores[1].selected);
  EXPECT_TRUE(r.table_scores[0].selected);
  EXPECT_DOUBLE_EQ(r.delta_vs_full, r.path[0].mean_deviance - r.path[1].mean_deviance);

  // One fold: every se and se_gain is 0.
  PenaltyEvaluation one{{0.5, -0.25}, 1};
  const PruneReport s = run_prune_walk(candidates(u), 1, PruneParams{}, one).value();
  for (const PrunePathStep& st : s.path) EXPECT_EQ(st.se, 0.0);
  for (const TableScore& ts : s.table_scores) EXPECT_EQ(ts.se_gain, 0.0);

  EXPECT_EQ(to_string(run_prune_walk(candidates(u), 0, PruneParams{}, one).error()),
            "invalid input: prune_bank requires at least one held-out fold");
  // No candidates: step 0 alone.
  PenaltyEvaluation none{{}, 1};
  const PruneReport e = run_prune_walk(std::span<const WalkCandidate>{}, 1, PruneParams{}, none).value();
  EXPECT_EQ(e.path.size(), 1u);
  EXPECT_TRUE(e.kept.empty());
  EXPECT_EQ(e.effective_order, 0);
}

// n candidates: sticky main effects on ids 0.. and, last, 20 droppable pairs
// over ids from 1000 on, none containing another. The regime follows the
// total count, not the number of droppables.
std::vector<FeatureSet> mains_and_pairs(std::size_t n) {
  std::vector<FeatureSet> out;
  for (std::uint32_t i = 0; i + 20 < n; ++i) out.push_back(fs({i}));
  for (std::uint32_t i = 1000; out.size() < n; ++i) out.push_back(fs({i, i + 100}));
  return out;
}

TEST(WalkLazy, FromOneThousandCandidatesTheDropIsChosenInBlocks) {
  struct Case {
    std::size_t n;
    bool equal_penalties;
    std::size_t first_step_evaluations;
  };
  // 999: every droppable. 1000: the first block of 16 alone when its best is
  // below the 17th cached mean; the next block too when the means are equal.
  for (const Case c : {Case{999, false, 20}, Case{1000, false, 16}, Case{1000, true, 20}}) {
    std::vector<double> penalty(c.n);
    for (std::size_t i = 0; i < c.n; ++i) penalty[i] = c.equal_penalties ? 0.5 : 0.001 * static_cast<double>(c.n - i);
    PenaltyEvaluation ev{penalty, 1};
    const std::vector<FeatureSet> u = mains_and_pairs(c.n);
    const PruneReport r = run_prune_walk(candidates(u), 1, PruneParams{}, ev).value();
    ASSERT_EQ(ev.calls_at_drop.size(), 20u);
    EXPECT_EQ(ev.calls_at_drop[0], 1 + c.n + c.first_step_evaluations) << c.n;
    // Least penalty first (the last candidate), ties to the smallest support.
    EXPECT_EQ(*r.path[1].dropped, c.equal_penalties ? u[c.n - 20] : u.back()) << c.n;
    EXPECT_EQ(r.path.size(), 21u);
    EXPECT_EQ(r.path.back().n_tables, c.n - 20);
  }
}

// Every (candidate, fold) pair is its own task; the error reported is that of
// the first failing pair in index order (candidate, then fold) at every width.
struct FailingEvaluation {
  using Scratch = int;
  Result<Scratch> make_scratch() const { return 0; }
  Result<double> evaluate_fold(std::optional<std::size_t> without, std::size_t f, Scratch&) const {
    if (without && ((*without == 3 && f == 2) || (*without == 5 && f == 0) || *without == 37))
      return fail(CoreError::invalid_input(str_cat("candidate ", *without, " fold ", f)));
    return 1.0 + 0.01 * static_cast<double>(f);
  }
  Result<void> drop(std::size_t) { return {}; }
};

TEST(WalkErrors, FirstFailingCandidateAndFoldWinsAtEveryWidth) {
  std::vector<FeatureSet> u;
  for (std::uint32_t i = 0; i < 40; ++i) u.push_back(fs({i, i + 100}));
  for (const std::size_t width : {1u, 3u, 8u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    FailingEvaluation ev;
    const Result<PruneReport> r =
        parallel::install(**pool, [&] { return run_prune_walk(candidates(u), 4, PruneParams{}, ev); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), "invalid input: candidate 3 fold 2") << width;
  }
}

}  // namespace
}  // namespace vostrel
