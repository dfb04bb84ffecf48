#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "engine/hist/histogram.hpp"
#include "engine/split/leaf.hpp"
#include "engine/split/split.hpp"
#include "fixtures.hpp"
#include "parallel/parallel.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using namespace testing_trees;

LevelHistogram root_hist(const Design& d, std::span<const float> g, std::span<const float> h,
                         std::span<const std::uint32_t> axes) {
  const std::vector<std::uint8_t> leaf(d.n_rows, 0);
  const auto rows = iota_rows(d.n_rows);
  auto got = assemble_histograms(d.view(), HistRows{g, h, {}, rows, leaf, 1, true}, axes);
  EXPECT_TRUE(got.has_value());
  return *got;
}

std::vector<std::uint64_t> data_bins(const Design& d, std::span<const std::uint32_t> axes) {
  std::vector<std::uint64_t> out;
  for (auto a : axes) out.push_back(d.n_bins[a] - 1u);
  return out;
}

TEST(FindBestSplit, FindsTheGradientStepAtBin40OfAxis2) {
  const Design d = random_design(20000, {100, 100, 100, 100}, 8, false);
  std::vector<float> g(d.n_rows), h(d.n_rows, 1.0f);
  const auto noise = uniform(d.n_rows, 4, -0.2f, 0.2f);
  for (std::size_t r = 0; r < d.n_rows; ++r) g[r] = (d.cols[2][r] <= 40 ? -1.0f : 1.0f) + noise[r];
  const std::vector<std::uint32_t> axes{0, 1, 2, 3};
  const LevelHistogram hist = root_hist(d, g, h, axes);
  SplitParams sp;
  sp.lambda = 1.0;
  auto best = find_best_split(hist, axes, data_bins(d, axes), sp, 0, {}, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(best.has_value());
  ASSERT_TRUE(best->has_value());
  EXPECT_EQ((*best)->axis, 2u);
  EXPECT_EQ((*best)->bin_le, 40);
  EXPECT_FALSE((*best)->missing_left);
  EXPECT_GT((*best)->gain, 0.0);
}

// Equal scores: the earlier axis, then the lower bin_le, then missing on the right.
TEST(FindBestSplit, TiesGoToEarlierAxisLowerBinAndMissingRight) {
  Design d = random_design(8, {8, 8}, 1, false);
  // Bins 1..7; gradients step after bin 3, and bins 4, 5 are empty, so
  // bin_le 3, 4 and 5 give the same gain; bin 0 is empty, so both sides tie.
  const std::vector<std::uint8_t> codes{1, 2, 3, 3, 6, 6, 7, 7};
  d.cols[0] = codes;
  d.cols[1] = codes;
  d.views = {d.cols[0], d.cols[1]};
  std::vector<float> g{-1, -1, -1, -1, 1, 1, 1, 1}, h(8, 1.0f);
  const std::vector<std::uint32_t> axes{1, 0};
  const LevelHistogram hist = root_hist(d, g, h, axes);
  SplitParams sp;
  auto best = find_best_split(hist, axes, data_bins(d, axes), sp, 0, {}, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(best && *best);
  EXPECT_EQ((*best)->axis, 1u);
  EXPECT_EQ((*best)->bin_le, 3);
  EXPECT_FALSE((*best)->missing_left);
}

// A search large enough to run its axes on the pool equals the one-pass
// search of width 1: ties keep the earlier axis, a candidate scored NaN wins
// only when it is the very first admissible one, and the error is the lowest
// failing axis's.
struct PooledSearch {
  LevelHistogram hist;
  std::vector<std::uint32_t> axes;
  std::vector<std::uint64_t> bins;
};

PooledSearch pooled_search(std::uint64_t seed) {
  PooledSearch s;
  const std::uint64_t n_leaves = 32, n_axes = 12, n_bins = 128;
  s.hist.n_leaves = n_leaves;
  s.hist.n_axes = n_axes;
  s.hist.n_bins = n_bins;
  const std::size_t cells = n_leaves * n_axes * n_bins;
  const auto g = uniform(cells, seed, -1.0f, 1.0f), h = uniform(cells, seed + 1, 0.5f, 2.0f);
  s.hist.g.assign(g.begin(), g.end());
  s.hist.h.assign(h.begin(), h.end());
  s.hist.count.assign(cells, 3);
  s.hist.wsum.assign(cells, 3.0);
  // Axes 4 and 9 carry the same strong step, so they tie for the best score.
  for (std::uint64_t l = 0; l < n_leaves; ++l)
    for (std::uint64_t b = 0; b < n_bins; ++b)
      for (std::uint64_t p : {4u, 9u}) {
        s.hist.g[(l * n_axes + p) * n_bins + b] = b < 20 ? -9.0 : 9.0;
        s.hist.h[(l * n_axes + p) * n_bins + b] = 1.0;
      }
  for (std::uint32_t a = 0; a < n_axes; ++a) s.axes.push_back(100 + a);
  s.bins.assign(n_axes, n_bins - 1);
  return s;
}

std::string search_text(const Result<std::optional<SplitCandidate>>& r) {
  if (!r) return to_string(r.error());
  if (!*r) return "none";
  const SplitCandidate& c = **r;
  return str_cat(c.axis, "/", unsigned{c.bin_le}, "/", c.missing_left, "/", std::isnan(c.score) ? -1.0 : c.score);
}

TEST(FindBestSplit, PooledSearchEqualsOnePass) {
  const PooledSearch s = pooled_search(21);
  const std::vector<std::pair<double, double>> plain(s.axes.size(), {1.0, 1.0});
  // Known bins (only bin 0 is) take the first weight, the others the second.
  std::vector<BinSet256> realized(s.axes.size());
  for (BinSet256& r : realized) r.insert(0);
  std::vector<std::pair<double, double>> nan_first = plain, nan_later = plain, nan_mixed = plain;
  nan_first[0] = {NAN, NAN};
  nan_later[6] = {NAN, NAN};
  nan_mixed[4] = {NAN, 1.0};
  struct Variant {
    const char* name;
    const std::vector<std::pair<double, double>>* prior;
    std::uint32_t min_data;
    const char* want_prefix;
  };
  const Variant variants[] = {{"tie", nullptr, 0, "104/19/"},
                              {"credibility", nullptr, 40, ""},
                              {"nan_first", &nan_first, 0, "100/0/true/-1"},
                              {"nan_later", &nan_later, 0, "104/19/"},
                              {"nan_then_best_on_one_axis", &nan_mixed, 0, "104/19/"}};
  for (const Variant& v : variants) {
    SplitParams sp;
    sp.lambda = 1.0;
    sp.min_data_in_leaf = v.min_data;
    std::optional<std::span<const std::pair<double, double>>> prior;
    if (v.prior) prior = std::span<const std::pair<double, double>>(*v.prior);
    std::string want;
    for (std::size_t width : kWidths) {
      const std::string got = search_text(in_pool(width, [&] {
        return find_best_split(s.hist, s.axes, s.bins, sp, 4, {}, nullptr, prior,
                               std::span<const BinSet256>(realized));
      }));
      if (want.empty()) want = got;
      EXPECT_EQ(got, want) << v.name << " width " << width;
    }
    EXPECT_EQ(want.substr(0, std::string(v.want_prefix).size()), v.want_prefix) << v.name << ": " << want;
  }
  // Axis 7's data bins exceed the grid and two candidates lie past the
  // record's axes: the first failure in search order is axis 7's.
  std::vector<std::uint32_t> axes = s.axes;
  axes.insert(axes.end(), {200, 201});
  std::vector<std::uint64_t> bins = s.bins;
  bins[7] = 500;
  bins.insert(bins.end(), {63, 63});
  for (std::size_t width : kWidths)
    EXPECT_EQ(search_text(in_pool(width, [&] {
                return find_best_split(s.hist, axes, bins, SplitParams{}, 4, {}, nullptr, std::nullopt, std::nullopt);
              })),
              to_string(internal_error("prefix offset")))
        << "width " << width;
}

struct GateCase {
  const char* name;
  int which;  // 0: min_split_gain == gain, 1: hurdle == gain
  bool accepted;
};

class SplitGates : public ::testing::TestWithParam<GateCase> {};

TEST_P(SplitGates, GainEqualToMinIsRejectedAndEqualToHurdleAccepted) {
  const GateCase c = GetParam();
  // A 2-bin grid: the only candidate is bin_le 0 with missing left.
  Design d = random_design(6, {2}, 1);
  d.cols[0] = {0, 0, 1, 1, 1, 0};
  d.views = {d.cols[0]};
  std::vector<float> g{-2, -2, 1, 1, 1, -2}, h(6, 1.0f);
  const std::vector<std::uint32_t> axes{0};
  const LevelHistogram hist = root_hist(d, g, h, axes);
  SplitParams sp;
  auto free = find_best_split(hist, axes, data_bins(d, axes), sp, 0, {}, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(free && *free);
  EXPECT_EQ((*free)->bin_le, 0);
  EXPECT_TRUE((*free)->missing_left);
  const double gain = (*free)->gain;
  Hurdle hurdle;
  if (c.which == 0) sp.min_split_gain = gain;
  if (c.which == 1) hurdle = Hurdle{true, gain};
  auto got = find_best_split(hist, axes, data_bins(d, axes), sp, 0, hurdle, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->has_value(), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(Gates, SplitGates,
                         ::testing::Values(GateCase{"min_split_gain", 0, false}, GateCase{"hurdle", 1, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// The scores of many pairs at once carry side_score's bits, for odd counts
// and every kind of pair: signed zeros, a non-positive or non-number
// denominator, infinities, steps past the clamp, with and without L1.
TEST(SideScores, EachEqualsItsSideScore) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> gs{0.0, -0.0, 1.5, -2.25, 1e300, -1e-300, inf, -inf, nan, 3.0, -7.0};
  const std::vector<double> hs{0.0, -0.0, 0.5, -1.0, -2.0, 1e-300, 1e300, inf, -inf, nan, 4.0};
  std::vector<double> G, H;
  for (double g : gs)
    for (double h : hs) {
      G.push_back(g);
      H.push_back(h);
    }
  for (const double lambda : {0.0, 1.0})
    for (const double l1 : {0.0, 0.5})
      for (const std::optional<double> mds : {std::optional<double>{}, std::optional<double>{0.7}})
        for (const std::size_t n : {G.size(), G.size() - 1, std::size_t{1}}) {
          std::vector<double> out(n, -1.0);
          side_scores(G.data(), H.data(), n, lambda, l1, mds, out.data());
          for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i]),
                      std::bit_cast<std::uint64_t>(side_score(G[i], H[i], lambda, l1, mds)))
                << G[i] << " " << H[i] << " lambda " << lambda << " l1 " << l1 << " mds " << mds.has_value();
        }
}

TEST(SplitScoreNoise, KnownValueAndRange) {
  EXPECT_EQ(split_score_noise(0, 0, 1.0, 0, 0, 0, false), -0.14821309255744675);
  for (std::uint32_t round : {0u, 3u})
    for (std::uint64_t bin = 0; bin < 50; ++bin) {
      const double n = split_score_noise(9, 2, 2.0, round, 5, bin, bin % 2 == 0);
      EXPECT_GE(n, -2.0 / std::sqrt(round + 1.0));
      EXPECT_LT(n, 2.0 / std::sqrt(round + 1.0));
    }
}

TEST(ReachableLeaves, CrossingThresholdsOnOneAxisLeaveDeadLeaves) {
  // Level 0: axis 3, bin <= 5 left; level 1: axis 3, bin <= 2 left. A row left
  // at level 1 (bin <= 2) cannot go right at level 0 (bin > 5): leaf 2 is dead.
  const std::vector<Split> s{{3, 5, false}, {3, 2, false}};
  const LeafFlags f = reachable_leaves(s);
  EXPECT_EQ(f[0], 1);  // bin > 5
  EXPECT_EQ(f[1], 1);  // 3..5
  EXPECT_EQ(f[2], 0);
  EXPECT_EQ(f[3], 1);  // <= 2 or missing
  EXPECT_EQ(f[4], 1);  // beyond 2^n stays set
}

// ---- leaf values ----

TEST(ClampMonotone, IncreasingDepth1AveragesTheViolatingPair) {
  std::vector<float> leaves{1.0f, 2.0f, 0, 0, 0, 0, 0, 0};
  const std::vector<Split> splits{{0, 4, false}};
  const std::vector<MonotoneSign> signs{MonotoneSign::Increasing};
  ASSERT_TRUE(clamp_monotone(leaves, splits, 1, std::span<const MonotoneSign>(signs)).has_value());
  EXPECT_EQ(leaves[0], 1.5f);
  EXPECT_EQ(leaves[1], 1.5f);
  std::vector<float> same{1.0f, 2.0f, 0, 0, 0, 0, 0, 0};
  for (MonotoneSign s : {MonotoneSign::Unconstrained, MonotoneSign::NoSign, MonotoneSign::Decreasing}) {
    const std::vector<MonotoneSign> one{s};
    ASSERT_TRUE(clamp_monotone(same, splits, 1, std::span<const MonotoneSign>(one)).has_value());
    EXPECT_EQ(same[0], 1.0f);
    EXPECT_EQ(same[1], 2.0f);
  }
}

// After the clamp every reachable constrained pair respects its sign.
TEST(ClampMonotone, DeepTreeEndsInTheCone) {
  std::vector<float> leaves = uniform(64, 3, -1, 1);
  const std::vector<Split> splits{{0, 3, false}, {1, 3, true}, {0, 7, false}, {2, 1, false}, {1, 9, false},
                                  {3, 2, true}};
  const std::vector<MonotoneSign> signs{MonotoneSign::Increasing, MonotoneSign::Decreasing,
                                        MonotoneSign::Unconstrained, MonotoneSign::Increasing};
  ASSERT_TRUE(clamp_monotone(leaves, splits, 6, std::span<const MonotoneSign>(signs)).has_value());
  const LeafFlags reach = reachable_leaves(splits);
  for (std::uint32_t l = 0; l < 6; ++l) {
    const MonotoneSign s = signs[splits[l].axis];
    if (s != MonotoneSign::Increasing && s != MonotoneSign::Decreasing) continue;
    for (std::uint32_t j = 0; j < 64; ++j) {
      if ((j >> l) & 1u || !reach[j] || !reach[j + (1u << l)]) continue;
      const float hi = leaves[j], lo = leaves[j + (1u << l)];
      if (s == MonotoneSign::Increasing) {
        EXPECT_GE(hi + 1e-6f, lo);
      }
      if (s == MonotoneSign::Decreasing) {
        EXPECT_LE(hi, lo + 1e-6f);
      }
    }
  }
}

TEST(LeafValues, MaxDeltaStepBoundsEveryLeaf) {
  const std::size_t n = 400;
  const auto g = uniform(n, 1, -50, 50), h = uniform(n, 2, 0.01f, 0.1f);
  std::vector<std::uint8_t> leaf(n);
  for (std::size_t r = 0; r < n; ++r) leaf[r] = static_cast<std::uint8_t>(r % 8);
  auto v = leaf_values(g, h, iota_rows(n), leaf, 3, 0.0, 0.0, 0.1, 0.7);
  ASSERT_TRUE(v.has_value());
  for (float x : *v) EXPECT_LE(std::fabs(x), 0.07f);
  auto shallow = leaf_values(g, h, iota_rows(n), std::vector<std::uint8_t>(n, 1), 2, 0.0, 0.0, 0.1, std::nullopt);
  ASSERT_TRUE(shallow.has_value());
  ASSERT_EQ(shallow->size(), 8u);
  EXPECT_EQ((*shallow)[0], 0.0f);  // no rows, lambda 0
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ((*shallow)[i], 0.0f);
}

TEST(LeafValues, UnrepresentableValuesFail) {
  const std::vector<float> g{-1e38f}, h{0.1f};
  const std::vector<std::uint8_t> leaf{0};
  auto v = leaf_values(g, h, iota_rows(1), leaf, 1, 0.0, 0.0, 1.0, std::nullopt);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(to_string(v.error()), "invalid input: Newton leaf value is not finite/representable as f32");
  auto deep = leaf_values(g, h, iota_rows(1), leaf, 9, 0.0, 0.0, 1.0, std::nullopt);
  EXPECT_EQ(to_string(deep.error()), "internal bug: leaf_values depth 9 exceeds the cap 8");
}

// The leaf sums at width 8 group the rows by leaf first; every sum must still
// be its leaf's rows added in list order, as on one thread.
TEST(LeafAggregates, PooledSumsEqualOnePass) {
  const std::size_t n = 200000;
  const auto g = uniform(n, 3, -1e4f, 1e4f), h = uniform(n, 4, 1e-4f, 1e3f);
  std::vector<std::uint8_t> leaf(n);
  for (std::size_t r = 0; r < n; ++r) leaf[r] = static_cast<std::uint8_t>((r * 2654435761u >> 7) % 61);
  std::vector<std::uint32_t> rows;  // every third row, as a subsample would list them
  for (std::uint32_t r = 0; r < n; r += 3) rows.push_back(r);
  auto pool = parallel::build_pool(8);
  ASSERT_TRUE(pool.has_value());
  for (const std::vector<std::uint32_t>& list : {iota_rows(n), rows}) {
    auto one = parallel::serially([&] { return leaf_aggregates(g, h, list, leaf, 6); });
    auto pooled = parallel::install(**pool, [&] { return leaf_aggregates(g, h, list, leaf, 6); });
    ASSERT_TRUE(one.has_value());
    ASSERT_TRUE(pooled.has_value());
    for (std::size_t l = 0; l < 64; ++l) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(one->g[l]), std::bit_cast<std::uint64_t>(pooled->g[l])) << l;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(one->h[l]), std::bit_cast<std::uint64_t>(pooled->h[l])) << l;
      EXPECT_EQ(one->n[l], pooled->n[l]) << l;
    }
  }
  // A row in a leaf past the depth fails in both.
  leaf[150000] = 64;
  auto bad = parallel::install(**pool, [&] { return leaf_aggregates(g, h, iota_rows(n), leaf, 6); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(to_string(bad.error()), "internal bug: leaf id out of range in the leaf sums");
}

TEST(PathSmooth, EmptyLeafTakesItsParentsSmoothedValue) {
  // Depth 1: leaf 1 has no rows; with count weighting its weight is 0, so it
  // takes the root's smoothed value.
  const std::vector<float> g{-3, -2, -4}, h{1, 1, 1};
  const std::vector<std::uint8_t> leaf{0, 0, 0};
  LeafParams lp;
  lp.lambda = 1.0;
  lp.learning_rate = 0.5;
  lp.path_smooth = 2.0f;
  const std::vector<Split> splits{{0, 1, false}};
  auto v = leaf_pipeline(g, h, iota_rows(3), leaf, splits, 1, lp);
  ASSERT_TRUE(v.has_value());
  // Root: G = -9, H = 3, raw = 9/4, weight 3, L = 0: (2.25 * 0.5 * 3) / (2 + 3).
  const double root = (9.0 / 4.0 * 0.5 * 3.0 + 0.0) / (2.0 + 3.0);
  EXPECT_EQ((*v)[1], static_cast<float>((0.0 + 2.0 * root) / 2.0));
  const float newton0 = static_cast<float>(9.0 / 4.0 * 0.5);
  EXPECT_EQ((*v)[0], static_cast<float>((static_cast<double>(newton0) * 3.0 + 2.0 * root) / 5.0));
}

}  // namespace
}  // namespace vostrel

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using namespace testing_trees;

// One axis of 4 bins (no missing rows): gradients fall with the bin, so the
// natural split sends the low bins (left) to the higher value.
struct MonoFixture {
  Design d = random_design(40, {5}, 1, false);
  std::vector<float> g, h;
  MonoFixture() {
    for (std::size_t r = 0; r < 40; ++r) {
      d.cols[0][r] = static_cast<std::uint8_t>(1 + r % 4);
      g.push_back(d.cols[0][r] <= 2 ? -1.0f : 1.0f);
      h.push_back(1.0f);
    }
    d.views = {d.cols[0]};
  }
};

class MonotoneSearch : public ::testing::TestWithParam<std::pair<MonotoneSign, bool>> {};

TEST_P(MonotoneSearch, IncreasingSignRejectsAFallingSplit) {
  MonoFixture f;
  const std::vector<std::uint32_t> axes{0};
  const std::vector<std::uint8_t> leaf(40, 0);
  const auto rows = iota_rows(40);
  auto hist = assemble_histograms(f.d.view(), HistRows{f.g, f.h, {}, rows, leaf, 1, true}, axes);
  ASSERT_TRUE(hist.has_value());
  MonotoneContext mc;
  mc.candidate_signs = {GetParam().first};
  mc.learning_rate = 0.1;
  SplitParams sp;
  sp.lambda = 1.0;
  const std::vector<std::uint64_t> nb{4};
  auto best = find_best_split(*hist, axes, nb, sp, 0, {}, &mc, std::nullopt, std::nullopt);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->has_value(), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Signs, MonotoneSearch,
                         ::testing::Values(std::pair{MonotoneSign::Increasing, false},
                                           std::pair{MonotoneSign::Decreasing, true},
                                           std::pair{MonotoneSign::Unconstrained, true},
                                           std::pair{MonotoneSign::NoSign, true}));

struct CredCase {
  std::uint8_t max_depth;
  bool accepted;
};

class CredibilityFloorSearch : public ::testing::TestWithParam<CredCase> {};

// Two leaves; leaf 1 holds only bins 3..4, so bin_le 1 leaves its left side
// empty. Depth 3 tests the empty side (and rejects); depth 5 exempts it.
TEST_P(CredibilityFloorSearch, EmptySideExemptFromDepthFour) {
  Design d = random_design(40, {5}, 1, false);
  std::vector<std::uint8_t> leaf(40);
  std::vector<float> g(40), h(40, 1.0f);
  for (std::size_t r = 0; r < 40; ++r) {
    leaf[r] = r < 20 ? 0 : 1;
    d.cols[0][r] = r < 20 ? static_cast<std::uint8_t>(1 + r % 2) : static_cast<std::uint8_t>(3 + r % 2);
    g[r] = d.cols[0][r] % 2 ? -1.0f : 1.0f;
  }
  d.views = {d.cols[0]};
  const std::vector<std::uint32_t> axes{0};
  const auto rows = iota_rows(40);
  auto hist = assemble_histograms(d.view(), HistRows{g, h, {}, rows, leaf, 2, true}, axes);
  ASSERT_TRUE(hist.has_value());
  SplitParams sp;
  sp.min_data_in_leaf = 5;
  sp.max_depth = GetParam().max_depth;
  // Only bin_le 1 is offered (nb 2).
  const std::vector<std::uint64_t> nb{2};
  auto best = find_best_split(*hist, axes, nb, sp, 1, {}, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(best.has_value());
  ASSERT_EQ(best->has_value(), GetParam().accepted);
  if (GetParam().accepted) {
    EXPECT_EQ((*best)->bin_le, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, CredibilityFloorSearch, ::testing::Values(CredCase{3, false}, CredCase{5, true}));

// The prior's first weight applies to realized bins, the second to new ones.
TEST(BudgetPrior, WeightsScaleTheScoreByRealizedCut) {
  MonoFixture f;
  const std::vector<std::uint32_t> axes{0};
  const std::vector<std::uint8_t> leaf(40, 0);
  const auto rows = iota_rows(40);
  auto hist = assemble_histograms(f.d.view(), HistRows{f.g, f.h, {}, rows, leaf, 1, true}, axes);
  SplitParams sp;
  const std::vector<std::uint64_t> nb{4};
  auto plain = find_best_split(*hist, axes, nb, sp, 0, {}, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(plain && *plain);
  const std::vector<std::pair<double, double>> prior{{0.5, 0.25}};
  BinSet256 cuts;
  cuts.insert((*plain)->bin_le);
  const std::vector<BinSet256> realized{cuts};
  auto known = find_best_split(*hist, axes, nb, sp, 0, {}, nullptr, prior, realized);
  EXPECT_EQ((*known)->score, (*plain)->gain * 0.5);
  auto fresh = find_best_split(*hist, axes, nb, sp, 0, {}, nullptr, prior, std::vector<BinSet256>{BinSet256{}});
  EXPECT_EQ((*fresh)->score, (*plain)->gain * 0.25);
  EXPECT_EQ((*fresh)->gain, (*plain)->gain);
}

}  // namespace
}  // namespace vostrel
