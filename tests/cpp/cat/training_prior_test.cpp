/*
 * Drives a search tree of weighted level means through inserts, changes and removals and compares
 * it with simpler computations of the same answer. Random updates go to both the tree and a plain
 * list of terms; after each one the tree's links are walked, its root moments are set against
 * direct sums, and its query and range results against a batch estimate and a filtered sum.
 * Further tests require that the final tree does not depend on the path that led to it, whether by
 * reordered updates, a rebuild at once or a rollback to a mark.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <compare>
#include <random>
#include <vector>

#include "cat/level_bins.hpp"
#include "cat/training_prior/training_prior.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// The default has weight zero, which stands for an absent level: the helpers below skip it, and
// passing it to an update takes the level out of the tree.
struct Term {
  double weight = 0, mean = 0, m2 = 0;
};

// Checks search order, heap order, membership and subtree moments of every node.
void check_structure(const TrainingPrior& p) {
  std::vector<int> seen(p.nodes.size(), 0);
  std::vector<std::uint32_t> inorder;
  std::function<void(std::uint32_t)> walk = [&](std::uint32_t i) {
    if (i == kNoPriorNode) return;
    // Stops this call of the walk before an out-of-range link is used as an index.
    ASSERT_LT(i, p.nodes.size());
    ++seen[i];
    const PriorNode& n = p.nodes[i];
    for (std::uint32_t c : {n.left, n.right}) {
      if (c == kNoPriorNode) continue;
      const PriorNode& ch = p.nodes[c];
      // The smaller priority sits above, and equal priorities put the smaller index on top, so
      // there is one valid shape for a given set of keys.
      EXPECT_TRUE(n.priority < ch.priority || (n.priority == ch.priority && i < c));
    }
    walk(n.left);
    inorder.push_back(i);
    walk(n.right);
  };
  walk(p.root);
  // A lost node counts 0 and a node linked twice counts 2, so this catches both, as well as a
  // weightless level that is still linked.
  for (std::size_t i = 0; i < p.nodes.size(); ++i) EXPECT_EQ(seen[i], p.nodes[i].weight > 0 ? 1 : 0) << i;
  for (std::size_t j = 1; j < inorder.size(); ++j) {
    const auto a = inorder[j - 1], b = inorder[j];
    // A strong order ranks -0.0 before +0.0, which a plain comparison calls equal. The index
    // decides only when the means tie under this order.
    const auto o = std::strong_order(p.nodes[a].mean, p.nodes[b].mean);
    EXPECT_TRUE(o < 0 || (o == 0 && a < b));
  }
}

// Summary of the levels with positive weight by direct sums.
struct Brute {
  double weight = 0, mean = 0, between = 0, within = 0;
  std::uint64_t count = 0;
  double min_mean = 0, max_mean = 0;
};
// A negative radius2 turns the filter off. Otherwise a term stays only if weight times squared
// distance from center is strictly above radius2: weight 2, mean 3 and center 1 give 8, kept for
// 7.9 and dropped for 8.
Brute brute(const std::vector<Term>& t, double center = 0, double radius2 = -1) {
  Brute b;
  double wm = 0;
  bool first = true;
  for (const Term& x : t) {
    if (!(x.weight > 0)) continue;
    if (radius2 >= 0 && !(radius2 < x.weight * (x.mean - center) * (x.mean - center))) continue;
    b.weight += x.weight;
    wm += x.weight * x.mean;
    b.within += x.m2;
    ++b.count;
    // The first kept term replaces the initial 0, which would otherwise win as minimum over
    // positive means or as maximum over negative ones.
    b.min_mean = first ? x.mean : std::min(b.min_mean, x.mean);
    b.max_mean = first ? x.mean : std::max(b.max_mean, x.mean);
    first = false;
  }
  if (b.weight > 0) b.mean = wm / b.weight;
  // The spread needs the finished mean, hence a second pass, and it must apply the same filter as
  // the first.
  for (const Term& x : t) {
    if (!(x.weight > 0)) continue;
    if (radius2 >= 0 && !(radius2 < x.weight * (x.mean - center) * (x.mean - center))) continue;
    b.between += x.weight * (x.mean - b.mean) * (x.mean - b.mean);
  }
  return b;
}

// Tolerances are relative above magnitude 1 and absolute below it. The extremes are compared
// exactly because they are copies of input means, not sums. With no terms, nothing but the count
// is compared.
void expect_moments(const PriorMoments& m, const Brute& b) {
  EXPECT_EQ(m.count, b.count);
  if (b.count == 0) return;
  auto tol = [](double v) { return 1e-9 * std::max(1.0, std::fabs(v)); };
  EXPECT_NEAR(m.weight, b.weight, tol(b.weight));
  EXPECT_NEAR(m.mean, b.mean, tol(b.mean));
  EXPECT_NEAR(m.between, b.between, 1e-7 * std::max(1.0, b.between));
  EXPECT_NEAR(m.within, b.within, tol(b.within));
  EXPECT_EQ(m.min_mean, b.min_mean);
  EXPECT_EQ(m.max_mean, b.max_mean);
}

// Recomputes the strength from scratch out of the positive-weight levels, their summed m2 and the
// given center, as a reference for the automatic query.
float batch_strength(const std::vector<Term>& t, double center) {
  std::vector<LevelStat> stats;
  double ssw = 0;
  for (const Term& x : t) {
    if (!(x.weight > 0)) continue;
    stats.push_back({x.weight, x.mean});
    ssw += x.m2;
  }
  return *estimate_smooth_strength(stats, ssw, center);
}

TEST(TrainingPrior, RandomUpdatesAgreeWithBruteForce) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    const std::uint32_t L = 1 + rng() % 40;
    auto p = make_training_prior(L);
    ASSERT_TRUE(p.has_value());
    std::vector<Term> terms(L);
    std::uniform_real_distribution<double> u(0, 1);
    for (int step = 0; step < 300; ++step) {
      const std::uint32_t l = rng() % L;
      Term t;
      // About one step in five leaves the weight at 0 and so removes the level, or touches one
      // that is already absent.
      if (u(rng) > 0.2) {
        t.weight = 0.1 + 5 * u(rng);
        // Few distinct means so that equal keys occur often.
        t.mean = std::floor(u(rng) * 6) * 0.5 - 1.0;
        t.m2 = u(rng) < 0.3 ? 0.0 : 3 * u(rng);
      }
      terms[l] = t;
      ASSERT_TRUE(training_prior_update(*p, l, t.weight, t.mean, t.m2).has_value());
      check_structure(*p);
      const Brute b = brute(terms);
      if (p->root == kNoPriorNode) {
        EXPECT_EQ(b.count, 0u);
      } else {
        expect_moments(p->nodes[p->root].moments, b);
      }
      auto q = training_prior_query(*p, true, 0.0f);
      ASSERT_TRUE(q.has_value());
      // A fixed strength comes back unchanged while some level has weight, but an empty tree
      // answers 0 instead of 2.5.
      auto fixed = training_prior_query(*p, false, 2.5f);
      if (b.count == 0) {
        EXPECT_EQ(q->prior, 0.0f);
        EXPECT_EQ(q->strength, 0.0f);
        EXPECT_EQ(fixed->strength, 0.0f);
        continue;
      }
      EXPECT_EQ(fixed->strength, 2.5f);
      EXPECT_NEAR(q->prior, b.mean, 1e-6 * std::max(1.0, std::fabs(b.mean)));
      // The reference is centered on the prior as the query returned it, so its rounding to float
      // does not count as a difference in strength.
      const double c = q->prior;
      const float want = batch_strength(terms, c);
      EXPECT_NEAR(q->strength, want, 1e-4 * std::max(1.0f, want)) << "step " << step;
      // Range aggregate equals the brute-force filter.
      const double r2 = 0.5 + u(rng);
      auto range = training_prior_range(*p, p->root, c, r2);
      ASSERT_TRUE(range.has_value());
      expect_moments(*range, brute(terms, c, r2));
    }
  }
}

TEST(TrainingPrior, ShapeAndBitsFollowFromKeysAlone) {
  const std::uint32_t L = 30;
  std::vector<Term> terms(L);
  std::mt19937 rng(4);
  // Thirty levels share four possible means, so ties are certain and the index tie-break takes
  // part in the shape.
  for (auto& t : terms) t = {1.0 + rng() % 5, static_cast<double>(rng() % 4), static_cast<double>(rng() % 3)};
  auto a = *make_training_prior(L);
  auto b = *make_training_prior(L);
  for (std::uint32_t l = 0; l < L; ++l) ASSERT_TRUE(training_prior_update(a, l, terms[l].weight, terms[l].mean, terms[l].m2));
  // b: reverse order with detours through other values and removals.
  for (std::uint32_t l = L; l-- > 0;) {
    ASSERT_TRUE(training_prior_update(b, l, 9.0, -3.0 + l, 1.0));
    // 7 and 30 have no common factor, so each index is zeroed exactly once: l = 29 hits 23 before
    // its insertion, while l = 5 removes the level just inserted.
    ASSERT_TRUE(training_prior_update(b, (l * 7) % L, 0.0, 0.0, 0.0));
  }
  for (std::uint32_t l = 0; l < L; ++l) ASSERT_TRUE(training_prior_update(b, l, terms[l].weight, terms[l].mean, terms[l].m2));
  ASSERT_EQ(a.root, b.root);
  for (std::uint32_t l = 0; l < L; ++l) {
    EXPECT_EQ(a.nodes[l].left, b.nodes[l].left);
    EXPECT_EQ(a.nodes[l].right, b.nodes[l].right);
    // Exact equality is required, so the moments may not carry rounding left over from the
    // detours.
    EXPECT_EQ(a.nodes[l].moments, b.nodes[l].moments);
  }
}

TEST(TrainingPrior, EmptyQueryAndRemoval) {
  auto p = *make_training_prior(3);
  auto q = training_prior_query(p, false, 4.0f);
  EXPECT_EQ(q->prior, 0.0f);
  EXPECT_EQ(q->strength, 0.0f);
  ASSERT_TRUE(training_prior_update(p, 0, 2, 1, 0));
  ASSERT_TRUE(training_prior_update(p, 1, 2, 3, 0));
  ASSERT_TRUE(training_prior_update(p, 2, 4, 5, 0));
  ASSERT_TRUE(training_prior_update(p, 1, 0, 3, 0));
  const PriorMoments& m = p.nodes[p.root].moments;
  EXPECT_EQ(m.count, 2u);
  EXPECT_EQ(m.weight, 6.0);
  // Levels 0 and 2 remain: (2 * 1 + 4 * 5) / 6 = 22 / 6 = 11 / 3.
  EXPECT_EQ(m.mean, 11.0 / 3.0);
  // With three levels the valid indices are 0 to 2, so 3 is the first one refused.
  auto bad = training_prior_update(p, 3, 1, 1, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(to_string(bad.error()), "internal bug: prior index escaped");
}

struct AutoCase {
  const char* name;
  std::vector<Term> levels;
  float strength;
};

class PriorAutoTest : public ::testing::TestWithParam<AutoCase> {};

TEST_P(PriorAutoTest, Strength) {
  const AutoCase& c = GetParam();
  auto p = *make_training_prior(c.levels.size());
  for (std::size_t l = 0; l < c.levels.size(); ++l) {
    ASSERT_TRUE(training_prior_update(p, l, c.levels[l].weight, c.levels[l].mean, c.levels[l].m2));
  }
  auto q = training_prior_query(p, true, 0.0f);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->strength, c.strength);
}

// Without any m2 the strength is 0, even when the means coincide. With m2 present and means equal
// or close together, it is the large finite value 1000000.
INSTANTIATE_TEST_SUITE_P(
    Cases, PriorAutoTest,
    ::testing::Values(AutoCase{"TwoSameMeanSpread", {{2, 0.5, 1}, {3, 0.5, 1}}, 1000000.0f},
                      AutoCase{"TwoSameMeanNoSpread", {{2, 0.5, 0}, {3, 0.5, 0}}, 0.0f},
                      AutoCase{"ThreeInsideBand", {{2, 1, 4}, {3, 1.1, 4}, {4, 0.9, 4}}, 1000000.0f},
                      AutoCase{"ThreeNoSpread", {{2, 1, 0}, {3, 2, 0}, {4, 3, 0}}, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// Rebuilding from all terms at once and rolling a change back both give the
// tree, moments and answers of plain one-by-one updates, bit for bit.
TEST(TrainingPrior, RebuildAndRollbackEqualPlainUpdates) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    const std::uint32_t L = 50 + rng() % 200;
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<LevelMoments> terms(L);
    for (auto& t : terms) {
      if (u(rng) < 0.15) continue;
      t = {0.5 + 20 * u(rng), std::floor(u(rng) * 40) * 0.25, u(rng) < 0.2 ? 0.0 : 5 * u(rng)};
    }
    TrainingPrior plain = *make_training_prior(L);
    // Emptying memo and path sets this tree apart from the one below, which keeps what it was made
    // with; the two must still agree bit for bit.
    plain.memo.clear();
    plain.path.clear();
    for (std::uint32_t l = 0; l < L; ++l) {
      ASSERT_TRUE(training_prior_update(plain, l, terms[l].weight, terms[l].mean, terms[l].m2));
    }
    TrainingPrior fast = *make_training_prior(L);
    ASSERT_TRUE(training_prior_rebuild(fast, terms));
    auto same_tree = [&](const TrainingPrior& a, const TrainingPrior& b) {
      ASSERT_EQ(a.root, b.root);
      for (std::uint32_t l = 0; l < L; ++l) {
        ASSERT_EQ(a.nodes[l].left, b.nodes[l].left) << l;
        ASSERT_EQ(a.nodes[l].right, b.nodes[l].right) << l;
        // For a level without weight the links are compared but not the moments.
        if (a.nodes[l].weight > 0) {
          ASSERT_EQ(a.nodes[l].moments, b.nodes[l].moments) << l;
        }
      }
    };
    same_tree(plain, fast);
    for (int step = 0; step < 300; ++step) {
      const std::uint32_t l = rng() % L;
      LevelMoments t;
      if (u(rng) > 0.2) t = {0.5 + 20 * u(rng), std::floor(u(rng) * 40) * 0.25, 5 * u(rng)};
      // The mark has to come before the update, since the rollback returns to the state at the
      // mark. The queries below also run before that rollback.
      ASSERT_TRUE(training_prior_mark(fast));
      ASSERT_TRUE(training_prior_update(fast, l, t.weight, t.mean, t.m2));
      ASSERT_TRUE(training_prior_update(plain, l, t.weight, t.mean, t.m2));
      same_tree(plain, fast);
      const float m = static_cast<float>(u(rng) * 3);
      for (bool automatic : {true, false}) {
        const PriorQuery a = *training_prior_query(plain, automatic, m);
        const PriorQuery b = *training_prior_query(fast, automatic, m);
        // Comparing bit patterns also tells -0.0 from 0.0, which a float comparison would let
        // pass.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(a.prior), std::bit_cast<std::uint32_t>(b.prior));
        ASSERT_EQ(std::bit_cast<std::uint32_t>(a.strength), std::bit_cast<std::uint32_t>(b.strength));
      }
      if (step % 2 == 0) {
        // Back to the terms before the change.
        ASSERT_TRUE(training_prior_rollback(fast));
        // The plain tree has no mark, so it goes back by a second update; terms[l] still holds the
        // old values because only the other branch overwrites it.
        ASSERT_TRUE(training_prior_update(plain, l, terms[l].weight, terms[l].mean, terms[l].m2));
        same_tree(plain, fast);
      } else {
        EXPECT_TRUE(training_prior_rollback(fast));
        // Repeating the change after undoing it must land on the same tree as the plain one, which
        // took the change once.
        ASSERT_TRUE(training_prior_update(fast, l, t.weight, t.mean, t.m2));
        terms[l] = t;
        same_tree(plain, fast);
      }
    }
  }
}

}  // namespace
}  // namespace vostrel
