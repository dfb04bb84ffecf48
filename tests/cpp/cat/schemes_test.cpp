/*
 * Checks target-statistic encodings, where a row's level mean is pulled towards a prior without
 * the row's own target. Three schemes are tested: leave one out, folds, and averages over random
 * orders. Random rows are encoded and compared, within a tolerance, with sums rebuilt directly for
 * each row; then single targets are altered to see that the row's own encoding keeps its bits. The
 * last part writes two schemes out row by row on a plain prior and demands equal bits from the
 * real ones in pools of several widths.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "cat/encoder_fit.hpp"
#include "cat/level_bins.hpp"
#include "cat/schemes.hpp"
#include "cat/training_prior/training_prior.hpp"
#include "parallel/parallel.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

TEST(KFoldAssignment, FixedFoldsForSeeds) {
  // Folds are not dealt out evenly: for seed 0, fold 4 gets no row and fold 1 gets four. Rows 0
  // and 8 share fold 0, which later tests with the same seed and k rely on.
  EXPECT_EQ(*kfold_assignment(10, 0, 5), (std::vector<std::uint32_t>{0, 2, 1, 1, 1, 2, 2, 1, 0, 3}));
  EXPECT_EQ(*kfold_assignment(10, 42, 5), (std::vector<std::uint32_t>{1, 1, 0, 4, 4, 4, 3, 1, 4, 2}));
  auto r = kfold_assignment(3, 0, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "invalid config: KFold target statistics require k >= 2");
}

TEST(OrderedPermutation, FixedOrdersForSeedZero) {
  // The last argument is the index of the permutation, so one seed yields separate orders for
  // indices 0 and 1.
  EXPECT_EQ(*ordered_permutation(5, 0, 0), (std::vector<std::uint32_t>{4, 2, 1, 3, 0}));
  EXPECT_EQ(*ordered_permutation(5, 0, 1), (std::vector<std::uint32_t>{1, 0, 4, 3, 2}));
}

struct Data {
  std::vector<std::uint32_t> level;
  std::uint32_t n_levels = 0;
  // Each term holds the weighted target and the weight, so a target is num / den and can be
  // recovered only where den > 0.
  std::vector<RowTerm> terms;
};

// Random rows; some weigh nothing so they add no observation.
Data random_data(std::uint32_t seed, std::size_t n, std::uint32_t n_levels) {
  std::mt19937 rng(seed);
  Data d;
  d.n_levels = n_levels;
  std::uniform_int_distribution<std::uint32_t> lv(0, n_levels - 1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> level_mean(n_levels);
  for (auto& m : level_mean) m = 4.0 * u(rng);
  // Level ids must follow first appearance: renumber.
  std::vector<std::uint32_t> remap(n_levels, UINT32_MAX);
  std::uint32_t next = 0;
  for (std::size_t r = 0; r < n; ++r) {
    std::uint32_t raw = lv(rng);
    if (remap[raw] == UINT32_MAX) remap[raw] = next++;
    const double w = u(rng) < 0.1 ? 0.0 : static_cast<double>(static_cast<float>(0.5 + u(rng)));
    const double y = static_cast<double>(static_cast<float>(level_mean[raw] + u(rng)));
    d.level.push_back(remap[raw]);
    d.terms.push_back({w * y, w});
  }
  // Levels that were not drawn take no id, so the count may end below the one asked for.
  d.n_levels = next;
  return d;
}

void expect_close(float got, double want, std::size_t row) {
  // Relative for values above 1 in size and absolute below: 1e-5 around 0.3, 2e-3 around 200.
  EXPECT_NEAR(got, want, 1e-5 * std::max(1.0, std::fabs(want))) << "row " << row;
}

double shrink_ref(double sum_wy, double sum_w, double prior, double m) {
  // A level without weight gets the bare prior, which also avoids 0 / 0 when m is 0. With sum 6,
  // weight 2, prior 1 and m 2.5 the line below gives 8.5 / 4.5.
  if (!(sum_w > 0.0)) return prior;
  return (sum_wy + prior * m) / (sum_w + m);
}

// Moments over a row subset computed by direct summation.
struct Direct {
  std::vector<double> num, den;
  double all_num = 0, all_den = 0;
};
Direct direct(const Data& d, const std::vector<bool>& use) {
  Direct s;
  s.num.assign(d.n_levels, 0.0);
  s.den.assign(d.n_levels, 0.0);
  for (std::size_t r = 0; r < d.terms.size(); ++r) {
    if (!use[r] || !(d.terms[r].den > 0)) continue;
    s.num[d.level[r]] += d.terms[r].num;
    s.den[d.level[r]] += d.terms[r].den;
    s.all_num += d.terms[r].num;
    s.all_den += d.terms[r].den;
  }
  return s;
}
double prior_of(const Direct& s) {
  // The mean is rounded to float before use, and is 0 when no row with weight is left.
  return s.all_den > 0 ? static_cast<double>(static_cast<float>(s.all_num / s.all_den)) : 0.0;
}

constexpr float kM = 2.5f;

TEST(LeaveOneOut, MatchesDirectLeaveOutSums) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    Data d = random_data(seed, 300, 12);
    auto out = loo_statistics(d.level, d.n_levels, d.terms, Smooth::fixed(kM));
    ASSERT_TRUE(out.has_value());
    // Sums are rebuilt for each row with that row left out, so its target is gone from the prior
    // as well as from its level.
    for (std::size_t r = 0; r < d.terms.size(); ++r) {
      std::vector<bool> use(d.terms.size(), true);
      use[r] = false;
      Direct s = direct(d, use);
      const std::uint32_t l = d.level[r];
      expect_close((*out)[r], shrink_ref(s.num[l], s.den[l], prior_of(s), kM), r);
    }
  }
}

TEST(KFold, MatchesExplicitPartition) {
  for (std::uint32_t k : {2u, 5u, 40u}) {
    Data d = random_data(7 + k, 200, 9);
    const std::uint64_t seed = 99;
    auto out = kfold_statistics(d.level, d.n_levels, d.terms, Smooth::fixed(kM), seed, k);
    ASSERT_TRUE(out.has_value());
    auto fold = *kfold_assignment(d.terms.size(), seed, k);
    for (std::size_t r = 0; r < d.terms.size(); ++r) {
      std::vector<bool> use(d.terms.size());
      // A row sees only the rows of other folds; those in its own fold are hidden along with it.
      for (std::size_t s = 0; s < use.size(); ++s) use[s] = fold[s] != fold[r];
      Direct s = direct(d, use);
      const std::uint32_t l = d.level[r];
      // The choice of m does not matter when no weight is left: the level is then empty too, and
      // the prior 0 is returned.
      const double m = s.all_den > 0 ? kM : 0.0;
      expect_close((*out)[r], shrink_ref(s.num[l], s.den[l], prior_of(s), m), r);
    }
  }
}

TEST(Ordered, MatchesExplicitPrefixWalks) {
  for (std::uint32_t perms : {1u, 4u}) {
    Data d = random_data(20 + perms, 150, 7);
    const std::uint64_t seed = 5;
    auto out = ordered_statistics(d.level, d.n_levels, d.terms, Smooth::fixed(kM), seed, perms);
    ASSERT_TRUE(out.has_value());
    std::vector<double> sum(d.terms.size(), 0.0);
    for (std::uint32_t t = 0; t < perms; ++t) {
      auto order = *ordered_permutation(d.terms.size(), seed, t);
      std::vector<bool> use(d.terms.size(), false);
      for (std::uint32_t r : order) {
        Direct s = direct(d, use);
        const std::uint32_t l = d.level[r];
        const double m = s.all_den > 0 ? kM : 0.0;
        sum[r] += static_cast<float>(shrink_ref(s.num[l], s.den[l], prior_of(s), m));
        // Set after the value is taken, so that each row sees only the rows before it in this
        // order.
        use[r] = true;
      }
      // The first row of an order has no history, so with a single permutation its value is 0. An
      // average over four mixes in other values, so the check then compares 0 with 0.
      EXPECT_EQ(perms == 1 ? (*out)[order[0]] : 0.0f, 0.0f);
    }
    for (std::size_t r = 0; r < d.terms.size(); ++r) expect_close((*out)[r], sum[r] / perms, r);
  }
}

// Auto strength of the leave-one-out prior against the batch estimator over the same levels.
TEST(LeaveOneOut, AutoStrengthMatchesBatchEstimator) {
  Data d = random_data(11, 120, 6);
  auto out = loo_statistics(d.level, d.n_levels, d.terms, Smooth::automatic());
  ASSERT_TRUE(out.has_value());
  for (std::size_t r = 0; r < d.terms.size(); ++r) {
    std::vector<bool> use(d.terms.size(), true);
    use[r] = false;
    Direct s = direct(d, use);
    std::vector<LevelStat> stats;
    std::vector<double> mean(d.n_levels, 0.0);
    for (std::uint32_t l = 0; l < d.n_levels; ++l) {
      // Levels left without weight give the estimator no entry. Their mean stays 0 and is not read
      // below, where only rows with weight count.
      if (s.den[l] > 0) {
        mean[l] = s.num[l] / s.den[l];
        stats.push_back({s.den[l], mean[l]});
      }
    }
    // Sums the weighted squared distance of each target from its own level's mean: two rows of
    // weight 1 with targets 1 and 3 add 2.
    double ssw = 0;
    for (std::size_t q = 0; q < d.terms.size(); ++q) {
      if (!use[q] || !(d.terms[q].den > 0)) continue;
      const double dev = d.terms[q].num / d.terms[q].den - mean[d.level[q]];
      ssw += d.terms[q].den * dev * dev;
    }
    const double prior = prior_of(s);
    const float m = *estimate_smooth_strength(stats, ssw, prior);
    const std::uint32_t l = d.level[r];
    expect_close((*out)[r], shrink_ref(s.num[l], s.den[l], prior, m), r);
  }
}

// The defining property: no training row's encoding reads its own target.
struct LeakCase {
  const char* name;
  int scheme;  // 0 LOO, 1 KFold, 2 Ordered
  bool is_auto;
};

class OwnTargetUnseen : public ::testing::TestWithParam<LeakCase> {};

// Seeds, fold count and permutation count are fixed, so two runs of one case differ only through
// the data.
Result<std::vector<float>> run_scheme(const LeakCase& c, const Data& d) {
  const Smooth s = c.is_auto ? Smooth::automatic() : Smooth::fixed(kM);
  switch (c.scheme) {
    case 0: return loo_statistics(d.level, d.n_levels, d.terms, s);
    case 1: return kfold_statistics(d.level, d.n_levels, d.terms, s, 17, 4);
    default: return ordered_statistics(d.level, d.n_levels, d.terms, s, 17, 3);
  }
}

TEST_P(OwnTargetUnseen, ChangingARowsTargetLeavesItsEncodingBitIdentical) {
  const LeakCase& c = GetParam();
  Data d = random_data(31, 400, 15);
  auto base = run_scheme(c, d);
  ASSERT_TRUE(base.has_value());
  int changed_others = 0;
  for (std::size_t r : {0ul, 7ul, 123ul, 399ul}) {
    Data e = d;
    // Turns a target y into 3y + 11 and leaves the weight alone. A row of weight 0 stays as it
    // was, so the count of changes is kept over all four rows together.
    e.terms[r].num = e.terms[r].num * 3.0 + 11.0 * e.terms[r].den;
    auto out = run_scheme(c, e);
    ASSERT_TRUE(out.has_value());
    // Comparing bits catches even an influence that moves only the last digit.
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*out)[r]), std::bit_cast<std::uint32_t>((*base)[r])) << r;
    for (std::size_t q = 0; q < d.terms.size(); ++q) changed_others += (*out)[q] != (*base)[q];
  }
  EXPECT_GT(changed_others, 0);  // the target does reach other rows
}

INSTANTIATE_TEST_SUITE_P(Schemes, OwnTargetUnseen,
                         ::testing::Values(LeakCase{"LooFixed", 0, false}, LeakCase{"LooAuto", 0, true},
                                           LeakCase{"KFoldFixed", 1, false}, LeakCase{"KFoldAuto", 1, true},
                                           LeakCase{"OrderedFixed", 2, false},
                                           LeakCase{"OrderedAuto", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KFold, LevelOnlyInOneFoldGetsThatFoldsPrior) {
  // Rows 0, 8 are the two rows of fold 0 (seed 0, k 5); give them a level of their own.
  std::vector<std::uint32_t> level{0, 1, 1, 1, 1, 1, 1, 1, 0, 1};
  std::vector<RowTerm> terms;
  for (int r = 0; r < 10; ++r) terms.push_back({static_cast<double>(r), 1.0});
  auto out = kfold_statistics(level, 2, terms, Smooth::fixed(3.0f), 0, 5);
  ASSERT_TRUE(out.has_value());
  // All targets sum to 45, and hiding rows 0 and 8 takes away 0 + 8; eight rows remain, so the
  // prior is 37 / 8 = 4.625. The strength 3 has no effect, as the level has no weight outside the
  // fold.
  const float prior = static_cast<float>((45.0 - 8.0) / 8.0);
  EXPECT_EQ((*out)[0], prior);
  EXPECT_EQ((*out)[8], prior);
}

TEST(KFold, WeightInOneFoldGivesZerosThereAndHugeKWorks) {
  std::vector<std::uint32_t> level{0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  std::vector<RowTerm> terms(10, RowTerm{0, 0});
  terms[0] = {5, 1};
  terms[8] = {2, 1};  // both in fold 0
  // Outside fold 0 there is no weight at all, so rows 0 and 8 have neither a level mean nor a
  // prior mean and get 0, even with automatic strength.
  auto out = kfold_statistics(level, 2, terms, Smooth::automatic(), 0, 5);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)[0], 0.0f);
  EXPECT_EQ((*out)[8], 0.0f);
  // A fold count far above the row count allocates nothing per fold.
  Data d = random_data(3, 50, 4);
  auto big = kfold_statistics(d.level, d.n_levels, d.terms, Smooth::fixed(1.0f), 1, 4000000000u);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 50u);
}

TEST(Schemes, FixedZeroGivesPlainLeaveOutRatios) {
  std::vector<std::uint32_t> level{0, 0, 0, 1};
  std::vector<RowTerm> terms{{1, 1}, {2, 1}, {6, 2}, {10, 1}};
  auto out = loo_statistics(level, 2, terms, Smooth::fixed(0.0f));
  ASSERT_TRUE(out.has_value());
  // Row 0 leaves (2 + 6) / (1 + 2), row 1 (1 + 6) / (1 + 2) and row 2 (1 + 2) / (1 + 1); with
  // strength 0 the prior adds nothing to them.
  EXPECT_EQ((*out)[0], 8.0f / 3.0f);
  EXPECT_EQ((*out)[1], 7.0f / 3.0f);
  EXPECT_EQ((*out)[2], 1.5f);
  EXPECT_EQ((*out)[3], 9.0f / 4.0f);  // single-row level: prior of all other rows
}

TEST(Schemes, SameSeedSameResultOtherSeedDiffers) {
  Data d = random_data(5, 500, 20);
  auto a = ordered_statistics(d.level, d.n_levels, d.terms, Smooth::automatic(), 8, 2);
  auto b = ordered_statistics(d.level, d.n_levels, d.terms, Smooth::automatic(), 8, 2);
  auto c = ordered_statistics(d.level, d.n_levels, d.terms, Smooth::automatic(), 9, 2);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

// The schemes written out row by row on one plain prior: no memoised ranges,
// no in-place updates, no rollback, no pieces.
TrainingPrior plain_prior(std::uint32_t n_levels) {
  TrainingPrior p = *make_training_prior(n_levels);
  p.memo.clear();
  p.path.clear();
  return p;
}

std::vector<float> plain_loo(const Data& d, Smooth smooth) {
  const std::size_t n = d.terms.size();
  std::vector<LevelMoments> level(d.n_levels), loo(n), suffix(d.n_levels);
  // The forward pass stores what came before the row in its level and only then adds the row;
  // swapped, the row would see itself. Afterwards level holds the full totals used for the prior
  // below.
  for (std::size_t r = 0; r < n; ++r) {
    loo[r] = level[d.level[r]];
    if (d.terms[r].den > 0) moments_add(level[d.level[r]], d.terms[r].num / d.terms[r].den, d.terms[r].den);
  }
  // The backward pass merges in the later rows. In a level with targets 2, 5, 9 the middle row
  // gets {2} and {9}: nothing is subtracted, so no rounding residue of its own target stays
  // behind.
  for (std::size_t r = n; r-- > 0;) {
    loo[r] = moments_merge(loo[r], suffix[d.level[r]]);
    if (d.terms[r].den > 0) moments_add(suffix[d.level[r]], d.terms[r].num / d.terms[r].den, d.terms[r].den);
  }
  TrainingPrior p = plain_prior(d.n_levels);
  for (std::uint32_t l = 0; l < d.n_levels; ++l) {
    EXPECT_TRUE(training_prior_update(p, l, level[l].weight, level[l].mean, level[l].m2));
  }
  std::vector<float> out(n);
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t l = d.level[r];
    // The row's level is swapped for its moments without the row, so the prior is queried as if
    // the row did not exist.
    EXPECT_TRUE(training_prior_update(p, l, loo[r].weight, loo[r].mean, loo[r].m2));
    const PriorQuery q = *training_prior_query(p, smooth.is_auto(), smooth.m);
    out[r] = *shrink_with_prior(loo[r], q.prior, q.strength);
    // Puts the full totals back, or the next row's prior would still miss this one.
    EXPECT_TRUE(training_prior_update(p, l, level[l].weight, level[l].mean, level[l].m2));
  }
  return out;
}

std::vector<float> plain_ordered(const Data& d, Smooth smooth, std::uint64_t seed, std::uint32_t n_perms) {
  const std::size_t n = d.terms.size();
  std::vector<double> sums(n, 0.0);
  for (std::uint32_t t = 0; t < n_perms; ++t) {
    const std::vector<std::uint32_t> order = *ordered_permutation(n, seed, t);
    std::vector<LevelMoments> moments(d.n_levels);
    TrainingPrior p = plain_prior(d.n_levels);
    for (std::uint32_t r : order) {
      // Query and shrink come before the row is added. A row of weight 0 still gets a value but
      // changes nothing for later rows.
      const PriorQuery q = *training_prior_query(p, smooth.is_auto(), smooth.m);
      LevelMoments& lm = moments[d.level[r]];
      sums[r] += static_cast<double>(*shrink_with_prior(lm, q.prior, q.strength));
      if (d.terms[r].den > 0) {
        moments_add(lm, d.terms[r].num / d.terms[r].den, d.terms[r].den);
        // Passes the level's whole running moments, which replace its earlier entry rather than
        // add to it.
        EXPECT_TRUE(training_prior_update(p, d.level[r], lm.weight, lm.mean, lm.m2));
      }
    }
  }
  std::vector<float> out(n);
  for (std::size_t r = 0; r < n; ++r) out[r] = static_cast<float>(sums[r] / n_perms);
  return out;
}

struct FastCase {
  const char* name;
  std::size_t rows;
  std::uint32_t levels;
  bool automatic;
};

class FastFormsEqualPlain : public ::testing::TestWithParam<FastCase> {};

// Enough rows that wider pools cut the passes into pieces.
TEST_P(FastFormsEqualPlain, BitForBitAtEveryWidth) {
  const FastCase& c = GetParam();
  const Data d = random_data(11, c.rows, c.levels);
  const Smooth smooth = c.automatic ? Smooth::automatic() : Smooth::fixed(kM);
  // The references do not depend on the pool, so one pair serves all three widths.
  const std::vector<float> loo_want = plain_loo(d, smooth);
  const std::vector<float> ord_want = plain_ordered(d, smooth, 5, 2);
  for (std::size_t width : {1u, 3u, 8u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    auto loo = parallel::install(**pool, [&] { return loo_statistics(d.level, d.n_levels, d.terms, smooth); });
    auto ord = parallel::install(**pool, [&] { return ordered_statistics(d.level, d.n_levels, d.terms, smooth, 5, 2); });
    ASSERT_TRUE(loo.has_value());
    ASSERT_TRUE(ord.has_value());
    for (std::size_t r = 0; r < d.terms.size(); ++r) {
      // Stops at the first differing row; as bits are compared, 0.0 and -0.0 count as different
      // too.
      ASSERT_EQ(std::bit_cast<std::uint32_t>((*loo)[r]), std::bit_cast<std::uint32_t>(loo_want[r]))
          << "loo row " << r << " width " << width;
      ASSERT_EQ(std::bit_cast<std::uint32_t>((*ord)[r]), std::bit_cast<std::uint32_t>(ord_want[r]))
          << "ordered row " << r << " width " << width;
    }
  }
}

// The shapes lie far apart: 40000 rows over 6000 levels leave about seven rows a level, 36000 over
// 7 leave thousands.
INSTANTIATE_TEST_SUITE_P(Shapes, FastFormsEqualPlain,
                         ::testing::Values(FastCase{"ManyLevelsAuto", 40000, 6000, true},
                                           FastCase{"ManyLevelsFixed", 40000, 6000, false},
                                           FastCase{"FewLevelsAuto", 36000, 7, true},
                                           FastCase{"SmallAuto", 300, 40, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel
