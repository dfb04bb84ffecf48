// The new features' stand-in: where a level's used features chose, the
// subtracted cells bound what counting the new features' rows could give.
// A tree grows the same bits with the stand-in and without it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "config/binning_config.hpp"
#include "data/grid/fit_design.hpp"
#include "engine/boost/multiclass/mc_fit.hpp"
#include "engine/split/grow.hpp"
#include "engine/split/split.hpp"
#include "fixtures.hpp"
#include "parallel/parallel.hpp"
#include "scoring/multiclass.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using namespace testing_trees;

// Two strong features whose effects keep the tree splitting on them, a weak
// interaction through a third, noise on the rest: the used features win most
// deep levels, some closely.
Problem make_grads(std::size_t n, std::uint64_t seed, bool all_rows) {
  Problem p;
  p.d = random_design(n, {255, 255, 64, 255, 9, 255, 32, 2}, seed);
  for (std::uint32_t a = 0; a < 8; ++a) {
    p.raw.push_back(FeatureId{a});
    p.axes.push_back(a);
  }
  const auto noise = uniform(n, seed + 1, -1, 1);
  p.g.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    const float a = static_cast<float>(p.d.cols[0][r]) / 128.0f - 1.0f;
    const float b = static_cast<float>(p.d.cols[1][r]) / 128.0f - 1.0f;
    const float c = static_cast<float>(p.d.cols[2][r]) / 32.0f - 1.0f;
    p.g[r] = 2.0f * a * a - 1.5f * b + 0.3f * a * c + noise[r];
  }
  p.h = uniform(n, seed + 2, 0.2f, 1.5f);
  p.w = uniform(n, seed + 3, 0.5f, 2.0f);
  for (std::uint32_t r = 0; r < n; ++r)
    if (all_rows || r % 7 != 0) p.rows.push_back(r);
  return p;
}

struct BoundCase {
  const char* name;
  double lambda = 1.0;
  double l1 = 0.0;
  std::optional<double> mds = std::nullopt;
  double random_strength = 0.0;
  std::uint32_t min_data = 0;
  bool monotone = false;
  bool prior = false;
  bool weighted = false;
  bool gh_only = false;
  bool all_rows = true;
};

// A case's score terms, into growth or search parameters alike.
template <class Params, class Case>
void set_score_terms(Params& p, const Case& c) {
  p.lambda = c.lambda;
  p.l1_leaf = c.l1;
  p.max_delta_step = c.mds;
  p.random_strength = c.random_strength;
  p.round = 3;
  p.seed = 5;
}

Result<std::optional<GrownTree>> grow_case(const Problem& pr, const BoundCase& c, bool stand_in) {
  GrowParams gp;
  gp.max_depth = 6;
  gp.max_interaction_order = 3;
  set_score_terms(gp, c);
  gp.credibility.min_data_in_leaf = c.min_data;
  if (c.monotone)
    gp.monotone = std::vector<MonotoneSign>{MonotoneSign::NoSign, MonotoneSign::Decreasing, MonotoneSign::Increasing,
                                            MonotoneSign::NoSign, MonotoneSign::NoSign,     MonotoneSign::NoSign,
                                            MonotoneSign::NoSign, MonotoneSign::NoSign};
  gp.budget_prior = c.prior;
  gp.table_budget_beta = 0.5;
  gp.table_budget_cells = 20000;
  gp.unit_weights = !c.weighted;
  gp.gh_only_levels = c.gh_only;
  level_bound_for_testing(stand_in);
  auto out = grow_tree(pr.d.view(), pr.raw, pr.g, pr.h, pr.rows, pr.axes, gp, HurdleReference{},
                       c.weighted ? std::optional<std::span<const float>>(pr.w) : std::nullopt);
  level_bound_for_testing(true);
  return out;
}

TEST(LevelBound, TreesGrowTheSameBitsWithTheStandInAndWithout) {
  const std::vector<BoundCase> cases = {
      {.name = "plain"},
      {.name = "no L2", .lambda = 0.0},
      {.name = "L1 and a step cap", .l1 = 0.5, .mds = 0.3},
      {.name = "score noise", .random_strength = 0.5},
      {.name = "credibility floor", .min_data = 40},
      {.name = "monotone", .monotone = true},
      {.name = "budget prior", .prior = true},
      {.name = "weighted, sampled", .weighted = true, .all_rows = false},
      {.name = "g and h only", .gh_only = true},
  };
  const LevelBoundCounts before = level_bound_counts_for_testing();
  for (const BoundCase& c : cases) {
    for (std::uint64_t seed : {1u, 2u}) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      const Problem pr = make_grads(40000, seed, c.all_rows);
      auto counted = grow_case(pr, c, false);
      auto bounded = grow_case(pr, c, true);
      ASSERT_TRUE(counted.has_value()) << to_string(counted.error());
      ASSERT_TRUE(bounded.has_value()) << to_string(bounded.error());
      ASSERT_EQ(counted->has_value(), bounded->has_value());
      if (!counted->has_value()) continue;
      const GrownTree& a = **counted;
      const GrownTree& b = **bounded;
      ASSERT_EQ(a.tree.splits.size(), b.tree.splits.size());
      for (std::size_t i = 0; i < a.tree.splits.size(); ++i) {
        EXPECT_EQ(a.tree.splits[i].axis, b.tree.splits[i].axis) << "level " << i;
        EXPECT_EQ(a.tree.splits[i].bin_le, b.tree.splits[i].bin_le) << "level " << i;
        EXPECT_EQ(a.tree.splits[i].missing_left, b.tree.splits[i].missing_left) << "level " << i;
      }
      ASSERT_EQ(a.tree.leaves.size(), b.tree.leaves.size());
      EXPECT_EQ(std::memcmp(a.tree.leaves.data(), b.tree.leaves.data(), a.tree.leaves.size() * sizeof(float)), 0);
      EXPECT_EQ(a.leaf_of_row, b.leaf_of_row);
      EXPECT_EQ(std::memcmp(&a.first_split_gain, &b.first_split_gain, sizeof(double)), 0);
    }
  }
  // Both ways out were taken: rows left uncounted, and counted after all.
  const LevelBoundCounts after = level_bound_counts_for_testing();
  EXPECT_GT(after.skipped, before.skipped);
  EXPECT_GT(after.counted, before.counted);
}

// A real softmax fit of depth 6 on a pool: every class model's predictions
// are the same bits with the stand-in and without it.
TEST(LevelBound, SoftmaxFitsGiveTheSameBitsWithTheStandInAndWithout) {
  const std::size_t n = 40000;
  std::mt19937_64 gen(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> x(6, std::vector<float>(n));
  for (std::size_t r = 0; r < n; ++r)
    for (auto& col : x) col[r] = normal(gen);
  std::vector<float> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    const float s = x[0][r] - 0.5f * x[1][r] + 0.3f * x[2][r] * x[3][r] + 0.5f * normal(gen);
    y[r] = s < -0.5f ? 0.0f : (s < 0.5f ? 1.0f : 2.0f);
  }
  std::vector<std::span<const float>> cols(x.begin(), x.end());
  auto design = build_fit_columns(cols, std::nullopt, BinningConfig{}, 0);
  ASSERT_TRUE(design.has_value()) << to_string(design.error());
  BoostConfig config;
  config.n_trees = 6;
  config.learning_rate = 0.3f;
  FitInputs inputs;
  inputs.interaction.max_depth = 6;
  inputs.interaction.max_order = 3;
  const std::vector<std::string> labels{"a", "b", "c"};
  auto pool = parallel::build_pool(4);
  ASSERT_TRUE(pool.has_value());
  std::vector<std::vector<float>> proba;
  for (bool stand_in : {false, true}) {
    level_bound_for_testing(stand_in);
    parallel::install(**pool, [&] {
      auto fit = fit_multiclass_model(config, *design, y, 3, labels, inputs, {});
      ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
      auto p = multiclass_predict_proba(fit->model, *design);
      ASSERT_TRUE(p.has_value()) << to_string(p.error());
      proba.push_back(std::move(*p));
    });
    level_bound_for_testing(true);
  }
  ASSERT_EQ(proba.size(), 2u);
  ASSERT_EQ(proba[0].size(), proba[1].size());
  EXPECT_EQ(std::memcmp(proba[0].data(), proba[1].data(), proba[0].size() * sizeof(float)), 0);
}

// A search and the bound over cells the stand-in's argument allows.
struct BoundFuzzCase {
  const char* name;
  std::uint32_t level;  // the record's level: 2^level leaves
  std::uint64_t n_axes = 3;
  std::uint64_t n_bins = 24;
  double lambda = 1.0;
  double l1 = 0.0;
  std::optional<double> mds = std::nullopt;
  double random_strength = 0.0;
  bool prior = false;
};

// A level record counted from rows whose g spread over twelve decades with
// both signs and whose h spread over five, so that the float64 sums round;
// and the error the growth states for a record of its level over its rows.
struct CountedLevel {
  LevelHistogram hist;
  std::vector<std::uint64_t> data_bins;
  double err_g = 0.0;
  double err_h = 0.0;
};

CountedLevel count_level(const BoundFuzzCase& c, std::mt19937_64& rng) {
  CountedLevel out;
  LevelHistogram& hist = out.hist;
  hist.n_leaves = std::uint64_t{1} << c.level;
  hist.n_axes = c.n_axes;
  hist.n_bins = c.n_bins;
  const std::size_t cells = hist.n_leaves * hist.n_axes * hist.n_bins;
  hist.g.assign(cells, 0.0);
  hist.h.assign(cells, 0.0);
  hist.wsum.assign(cells, 0.0);
  hist.count.assign(cells, 0);
  std::vector<std::uint64_t> bins(c.n_axes);
  for (std::uint64_t a = 0; a < c.n_axes; ++a) {
    bins[a] = a == 0 ? c.n_bins : 2 + rng() % (c.n_bins - 1);
    out.data_bins.push_back(bins[a] - 1);
  }
  std::uniform_real_distribution<float> mant(1.0f, 2.0f);
  const std::size_t n = 500 + rng() % 1500;
  double ag = 0.0, ah = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    const float g = std::ldexp(mant(rng), static_cast<int>(rng() % 41) - 20) * (rng() % 2 ? 1.0f : -1.0f);
    const float h = std::ldexp(mant(rng), static_cast<int>(rng() % 17) - 12);
    ag += std::fabs(static_cast<double>(g));
    ah += static_cast<double>(h);
    const std::uint64_t l = rng() % hist.n_leaves;
    for (std::uint64_t a = 0; a < c.n_axes; ++a) {
      const std::uint64_t cell = (l * c.n_axes + a) * c.n_bins + rng() % bins[a];
      hist.g[cell] += static_cast<double>(g);
      hist.h[cell] += static_cast<double>(h);
    }
  }
  // grow.cpp's bound_from: (k + 4) 2 (n + 1) u of the sums of |g| and |h|.
  const double scale = (c.level + 4.0) * 2.0 * (static_cast<double>(n) + 1.0) * 0x1p-53;
  out.err_g = scale * ag + 1e-300;
  out.err_h = scale * ah + 1e-300;
  return out;
}

// Counted cells, the bound taken of them, and the same cells each moved by
// up to the stated error, which the bound must hold for whatever the error:
// the growth's own for these rows and up to 10^4 times it. The cells move at
// random, or to the edge of their error, or all towards the corner that
// raises the counted best candidate's score (its sides' |G| up, H down).
// The search's best score over the moved cells never passes the bound.
TEST(LevelBound, NoSearchOverCellsWithinTheErrorScoresAboveTheBound) {
  const std::vector<BoundFuzzCase> cases = {
      {.name = "plain", .level = 3},
      {.name = "no L2", .level = 2, .lambda = 0.0},
      {.name = "L1 and a step cap", .level = 3, .l1 = 0.5, .mds = 0.3},
      {.name = "score noise", .level = 1, .random_strength = 0.5},
      {.name = "budget prior", .level = 3, .prior = true},
      {.name = "many leaves, few bins", .level = 6, .n_axes = 2, .n_bins = 3},
      {.name = "one leaf, all bins", .level = 0, .n_axes = 2, .n_bins = 255},
      // Enough cells that the bound takes its axes on the pool.
      {.name = "deep and wide, on the pool", .level = 4, .n_axes = 4, .n_bins = 64},
  };
  std::size_t trials = 0, finite = 0;
  for (const BoundFuzzCase& c : cases) {
    std::mt19937_64 rng(17);
    SplitParams sp;
    set_score_terms(sp, c);
    std::vector<std::uint32_t> cand(c.n_axes);
    for (std::uint32_t a = 0; a < c.n_axes; ++a) cand[a] = a;
    for (int trial = 0; trial < 40; ++trial) {
      SCOPED_TRACE(std::string(c.name) + ", trial " + std::to_string(trial));
      const CountedLevel lv = count_level(c, rng);
      const LevelHistogram& hist = lv.hist;
      std::vector<std::pair<double, double>> prior;
      std::vector<BinSet256> realized(c.n_axes);
      for (std::uint64_t a = 0; a < c.n_axes && c.prior; ++a) {
        const double known = 0.5 + 0.5 * static_cast<double>(rng() % 64) / 64.0;
        prior.emplace_back(known, 0.1 + static_cast<double>(rng() % 64) / 128.0);
        for (std::uint64_t b = 0; b < c.n_bins; ++b)
          if (rng() % 3 == 0) realized[a].insert(static_cast<std::uint8_t>(b));
      }
      std::optional<std::span<const std::pair<double, double>>> prior_view;
      std::optional<std::span<const BinSet256>> realized_view;
      if (c.prior) {
        prior_view = std::span<const std::pair<double, double>>(prior);
        realized_view = std::span<const BinSet256>(realized);
      }
      auto search = [&](const LevelHistogram& x) {
        return find_best_split(x, cand, lv.data_bins, sp, c.level, Hurdle{}, nullptr, prior_view, realized_view);
      };
      const auto counted_best = search(hist);
      ASSERT_TRUE(counted_best.has_value()) << to_string(counted_best.error());
      const double widen = std::pow(10.0, static_cast<double>(rng() % 5));
      const double eg = lv.err_g * widen, eh = lv.err_h * widen;
      const double bound = best_score_bound(hist, cand, lv.data_bins, sp, c.level, prior_view, realized_view, eg, eh);
      // The pool's axes give the bound of the axes one after another.
      const double in_order = parallel::serially(
          [&] { return best_score_bound(hist, cand, lv.data_bins, sp, c.level, prior_view, realized_view, eg, eh); });
      EXPECT_EQ(std::memcmp(&bound, &in_order, sizeof bound), 0) << bound << " against " << in_order;
      if (*counted_best) {
        EXPECT_LE((*counted_best)->score, bound);
      }
      ++trials;
      finite += bound < std::numeric_limits<double>::infinity();
      std::uniform_real_distribution<double> unit(-1.0, 1.0);
      for (int mode = 0; mode < 3; ++mode) {
        LevelHistogram moved = hist;
        for (std::size_t i = 0; i < moved.g.size(); ++i) {
          const double tg = mode == 0 ? unit(rng) : (rng() % 2 ? 1.0 : -1.0);
          const double th = mode == 0 ? unit(rng) : (rng() % 2 ? 1.0 : -1.0);
          moved.g[i] += eg * tg;
          moved.h[i] += eh * th;
        }
        if (mode == 2 && *counted_best) {
          const SplitCandidate& s = **counted_best;
          for (std::uint64_t l = 0; l < hist.n_leaves; ++l) {
            const std::uint64_t base = (l * hist.n_axes + s.axis) * hist.n_bins;
            double gl = 0.0, gr = 0.0;
            auto left = [&](std::uint64_t b) { return b == 0 ? s.missing_left : b <= s.bin_le; };
            for (std::uint64_t b = 0; b < hist.n_bins; ++b) (left(b) ? gl : gr) += hist.g[base + b];
            for (std::uint64_t b = 0; b < hist.n_bins; ++b) {
              const double side = left(b) ? gl : gr;
              moved.g[base + b] = hist.g[base + b] + (side < 0.0 ? -eg : eg);
              moved.h[base + b] = hist.h[base + b] - eh;
            }
          }
        }
        const auto got = search(moved);
        ASSERT_TRUE(got.has_value()) << to_string(got.error());
        if (!*got) continue;
        EXPECT_LE((*got)->score, bound) << "mode " << mode << ", error x" << widen;
      }
    }
  }
  // Most bounds are numbers, so the checks above compare with something.
  EXPECT_GT(finite, trials / 2);
}

}  // namespace VOSTREL_TEST_SCOPE
}  // namespace vostrel
