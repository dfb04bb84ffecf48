#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "fixtures.hpp"
#include "scoring/tree_layout.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using namespace testing_trees;

std::vector<WeightedTree> random_trees(std::size_t n, std::uint8_t max_depth, std::uint32_t n_axes,
                                       std::uint64_t seed, std::uint32_t force_axis = UINT32_MAX) {
  std::mt19937_64 rng(seed);
  std::vector<WeightedTree> out;
  for (std::size_t i = 0; i < n; ++i) {
    WeightedTree wt;
    wt.weight = 0.5f + static_cast<float>(rng() % 100) / 64.0f;
    wt.tree.depth = static_cast<std::uint8_t>(1 + rng() % max_depth);
    for (std::uint8_t l = 0; l < wt.tree.depth; ++l)
      wt.tree.splits.push_back(Split{static_cast<std::uint32_t>(rng() % n_axes), static_cast<std::uint8_t>(rng() % 20),
                                     (rng() & 1) != 0});
    if (force_axis != UINT32_MAX && i == n / 2) wt.tree.splits[0].axis = force_axis;
    wt.tree.leaves = uniform(leaf_slots(wt.tree.depth), rng(), -1, 1);
    for (std::size_t s = std::size_t{1} << wt.tree.depth; s < wt.tree.leaves.size(); ++s) wt.tree.leaves[s] = 0.0f;
    out.push_back(std::move(wt));
  }
  return out;
}

// The row-by-row reference: f64 base, trees in order, one rounding.
std::vector<float> reference(const std::vector<WeightedTree>& trees, const Design& d, float f0) {
  std::vector<float> out(d.n_rows);
  for (std::size_t r = 0; r < d.n_rows; ++r) {
    double acc = static_cast<double>(f0);
    for (const auto& wt : trees) {
      const std::uint32_t idx = leaf_index(wt.tree.splits, [&](std::uint32_t a) { return d.cols[a][r]; });
      acc += static_cast<double>(wt.tree.leaves[idx]) * static_cast<double>(wt.weight);
    }
    out[r] = static_cast<float>(acc);
  }
  return out;
}

struct LayoutCase {
  const char* name;
  std::uint8_t max_depth;
  std::uint32_t force_axis;
  std::size_t variant;  // 0 Packed, 1 Arena, 2 Wide
};

class ScoreLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ScoreLayouts, EveryLayoutMatchesTheRowReferenceAtEveryWidth) {
  const LayoutCase c = GetParam();
  std::vector<std::uint16_t> bins(300, 20);
  const Design d = random_design(10000, bins, 4);
  const auto trees = random_trees(60, c.max_depth, 40, 9, c.force_axis);
  const auto layout = build_tree_layout(trees);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->index(), c.variant);
  const auto want = reference(trees, d, 0.25f);
  for (std::size_t width : kWidths) {
    std::vector<float> out(d.n_rows);
    auto ok = in_pool(width, [&] { return score_layout(*layout, nullptr, d.view(), 0.25f, std::nullopt, out); });
    ASSERT_TRUE(ok.has_value()) << to_string(ok.error());
    EXPECT_EQ(std::memcmp(out.data(), want.data(), out.size() * sizeof(float)), 0) << "width " << width;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ScoreLayouts,
                         ::testing::Values(LayoutCase{"packed", 3, UINT32_MAX, 0}, LayoutCase{"arena", 6, UINT32_MAX, 1},
                                           LayoutCase{"wide_shallow", 3, 256, 2}, LayoutCase{"wide_deep", 8, 299, 2}),
                         [](const auto& i) { return std::string(i.param.name); });

// Calls below and at the size that tabulates the weighted leaves, and blocks
// with a ragged tail, give the row reference's bits.
TEST(ScoreLayouts, EveryCallSizeMatchesTheRowReference) {
  std::vector<std::uint16_t> bins(40, 20);
  const auto trees = random_trees(23, 8, 40, 5);
  const auto layout = build_tree_layout(trees);
  ASSERT_TRUE(layout.has_value());
  // Short calls and short last blocks (below 16 rows) are scored row by row.
  for (std::size_t n : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{37}, std::size_t{2047},
                        std::size_t{2048}, std::size_t{4613}, std::size_t{4096 + 512 + 15}}) {
    const Design d = random_design(n, bins, 8);
    const auto want = reference(trees, d, -0.75f);
    std::vector<float> out(n);
    ASSERT_TRUE(score_layout(*layout, nullptr, d.view(), -0.75f, std::nullopt, out).has_value());
    EXPECT_EQ(std::memcmp(out.data(), want.data(), n * sizeof(float)), 0) << n << " rows";
  }
}

// A tree that reads an axis the design lacks fails the call with its layout's
// text, the same whether the call is scored from the layout (under 16 rows)
// or through a plan, and before any row is written.
TEST(ScoreLayouts, MissingAxisFailsAlikeAtEveryCallSize) {
  struct Case {
    std::uint8_t max_depth;
    std::uint32_t force_axis;
    const char* kind;
  };
  for (const Case& c : {Case{3, 45, "packed"}, Case{6, 45, "arena"}, Case{6, 300, "wide"}}) {
    const auto trees = random_trees(30, c.max_depth, 40, 4, c.force_axis);
    const auto layout = build_tree_layout(trees);
    ASSERT_TRUE(layout.has_value());
    const std::string want = str_cat("shape mismatch: row has no axis ", c.force_axis, " for ", c.kind, " scoring");
    for (std::size_t n : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{3000}}) {
      const Design d = random_design(n, std::vector<std::uint16_t>(41, 20), 2);
      std::vector<float> out(n, 7.0f);
      const auto got = score_layout(*layout, nullptr, d.view(), 0.0f, std::nullopt, out);
      ASSERT_FALSE(got.has_value()) << c.kind << " " << n;
      EXPECT_EQ(to_string(got.error()), want) << n << " rows";
      EXPECT_EQ(out, std::vector<float>(n, 7.0f)) << n << " rows";
    }
  }
}

// The same trees in every layout score to the same bits.
TEST(ScoreLayouts, PackedArenaAndWideAgreeOnShallowTrees) {
  std::vector<std::uint16_t> bins(300, 20);
  const Design d = random_design(5000, bins, 6);
  auto trees = random_trees(40, 3, 30, 2);
  auto packed = build_tree_layout(trees);
  ASSERT_EQ(packed->index(), 0u);
  auto deep = trees;
  deep.push_back(WeightedTree{0.0f, ObliviousTree{{{1, 3, false}, {2, 3, false}, {3, 3, false}, {4, 3, false}},
                                                  std::vector<float>(16, 0.0f), 4}});
  auto arena = build_tree_layout(deep);
  ASSERT_EQ(arena->index(), 1u);
  auto wide_trees = deep;
  wide_trees.push_back(WeightedTree{0.0f, ObliviousTree{{{256, 3, false}}, std::vector<float>(8, 0.0f), 1}});
  auto wide = build_tree_layout(wide_trees);
  ASSERT_EQ(wide->index(), 2u);
  std::vector<float> a(d.n_rows), b(d.n_rows), c(d.n_rows);
  ASSERT_TRUE(score_layout(*packed, nullptr, d.view(), -1.5f, std::nullopt, a).has_value());
  ASSERT_TRUE(score_layout(*arena, nullptr, d.view(), -1.5f, std::nullopt, b).has_value());
  ASSERT_TRUE(score_layout(*wide, nullptr, d.view(), -1.5f, std::nullopt, c).has_value());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
}

// Rows coded a tile at a time as they are scored give the bits of scoring the
// stored design, for every layout, at call sizes around the tile cut and past
// the size where a task scores several tiles, and at every width; a layout
// error comes first, as for the design, and a coding error fails the call.
TEST(ScoreLayouts, CodedTilesMatchTheStoredDesign) {
  struct Case {
    std::uint8_t max_depth;
    std::uint32_t force_axis;
    std::size_t n_axes;
    std::vector<std::size_t> sizes;
  };
  for (const Case& c : {Case{3, UINT32_MAX, 40, {1, 4096, 4 * 4096 + 1, 130 * 4096 + 5}},
                        Case{6, UINT32_MAX, 40, {4096 + 7, 200 * 4096 + 1}}, Case{8, 299, 300, {9 * 4096 + 7}}}) {
    const auto trees = random_trees(30, c.max_depth, 40, 6, c.force_axis);
    const auto layout = build_tree_layout(trees);
    ASSERT_TRUE(layout.has_value());
    for (std::size_t n : c.sizes) {
      const Design d = random_design(n, std::vector<std::uint16_t>(c.n_axes, 20), 3);
      const TileCoder code = [&](std::size_t r0, std::size_t m, std::uint8_t* const* cols) -> Result<void> {
        for (std::size_t a = 0; a < d.cols.size(); ++a) std::copy_n(d.cols[a].data() + r0, m, cols[a]);
        return {};
      };
      std::vector<float> want(n);
      ASSERT_TRUE(score_layout(*layout, nullptr, d.view(), 0.125f, std::nullopt, want).has_value());
      for (std::size_t width : kWidths) {
        std::vector<float> got(n);
        auto ok = in_pool(width, [&] { return score_layout_coded(*layout, nullptr, d.cols.size(), 0.125f, code, got); });
        ASSERT_TRUE(ok.has_value()) << to_string(ok.error());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(float)), 0) << n << " rows, width " << width;
      }
    }
  }
  const auto trees = random_trees(30, 6, 40, 4, 45);
  const auto layout = build_tree_layout(trees);
  const TileCoder never = [](std::size_t, std::size_t, std::uint8_t* const*) -> Result<void> {
    ADD_FAILURE() << "rows coded before the trees were checked";
    return {};
  };
  std::vector<float> out(5000, 7.0f);
  EXPECT_EQ(to_string(score_layout_coded(*layout, nullptr, 41, 0.0f, never, out).error()),
            "shape mismatch: row has no axis 45 for arena scoring");
  EXPECT_EQ(out, std::vector<float>(5000, 7.0f));
  const TileCoder failing = [](std::size_t r0, std::size_t, std::uint8_t* const*) -> Result<void> {
    if (r0 == 4096) return fail(internal_error("coder fault"));
    return {};
  };
  EXPECT_EQ(to_string(score_layout_coded(*layout, nullptr, 46, 0.0f, failing, out).error()),
            "internal bug: coder fault");
}

// Trees of the shallow layout whose depth, splits or leaf table disagree are
// refused with texts in the style of the deep layout's, never read past
// their leaves.
TEST(TreeLayoutChecks, ShallowAndDeepTreesOfTheWrongShape) {
  struct Case {
    std::uint8_t depth;
    std::size_t splits;
    std::size_t leaves;
    const char* text;
  };
  for (const Case& c : {Case{3, 3, 4, "internal bug: tree leaf table shorter than 2^depth"},
                        Case{2, 2, 3, "internal bug: tree leaf table shorter than 2^depth"},
                        Case{3, 2, 8, "internal bug: packed bank: tree depth 3 inconsistent with 2 splits (cap 3)"},
                        Case{1, 2, 8, "internal bug: packed bank: tree depth 1 inconsistent with 2 splits (cap 3)"},
                        Case{6, 6, 32, "internal bug: tree leaf table shorter than 2^depth"},
                        Case{6, 5, 64, "internal bug: arena bank: tree depth 6 inconsistent with 5 splits (cap 8)"}}) {
    auto trees = random_trees(5, 3, 10, 8);
    WeightedTree bad;
    bad.tree.depth = c.depth;
    bad.tree.splits.assign(c.splits, Split{1, 3, false});
    bad.tree.leaves.assign(c.leaves, 0.5f);
    trees.insert(trees.begin() + 2, bad);
    const auto got = build_tree_layout(trees);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(to_string(got.error()), c.text);
  }
}

// The cache builds a layout once and serves it to every caller, also to
// callers racing on the first use; a copy never serves the original's trees,
// and a failed build is not kept.
TEST(TreeLayoutCacheTest, BuiltOnceSharedAcrossThreadsAndNeverCopied) {
  const auto trees = random_trees(50, 6, 40, 3);
  const TreeLayoutCache cache;
  constexpr std::size_t kCallers = 64;
  std::vector<const TreeLayout*> seen(kCallers, nullptr);
  auto ok = in_pool(8, [&]() -> Result<void> {
    return parallel::try_for_each(kCallers, [&](std::size_t i) -> Result<void> {
      seen[i] = VOSTREL_TRY(cache.get(trees)).get();
      return {};
    });
  });
  ASSERT_TRUE(ok.has_value()) << to_string(ok.error());
  for (const TreeLayout* p : seen) EXPECT_EQ(p, seen[0]);

  // The cached layout scores to the bits of a fresh one.
  const Design d = random_design(3000, std::vector<std::uint16_t>(40, 20), 5);
  const auto fresh = build_tree_layout(trees);
  ASSERT_TRUE(fresh.has_value());
  std::vector<float> a(d.n_rows), b(d.n_rows);
  ASSERT_TRUE(score_layout(*seen[0], nullptr, d.view(), 0.5f, std::nullopt, a).has_value());
  ASSERT_TRUE(score_layout(*fresh, nullptr, d.view(), 0.5f, std::nullopt, b).has_value());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);

  // A copy starts empty, and so does a cache assigned over.
  const auto other = random_trees(7, 3, 40, 11);
  TreeLayoutCache copy = cache;
  const auto from_copy = copy.get(other);
  ASSERT_TRUE(from_copy.has_value());
  EXPECT_EQ((*from_copy)->index(), 0u);
  copy = cache;
  const auto after_assign = copy.get(trees);
  ASSERT_TRUE(after_assign.has_value());
  EXPECT_EQ((*after_assign)->index(), 1u);

  // A bad tree fails every call alike; the cache then still serves good trees.
  auto bad = trees;
  bad[3].tree.leaves.clear();
  const TreeLayoutCache failing;
  for (int i = 0; i < 2; ++i) {
    const auto got = failing.get(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(to_string(got.error()), "internal bug: tree leaf table shorter than 2^depth");
  }
  EXPECT_TRUE(failing.get(trees).has_value());
}

TEST(TreeShapeCheck, TextsInRuleOrder) {
  EXPECT_EQ(oblivious_tree_checked({}, std::vector<float>(8), 0).error(), "oblivious tree depth 0 outside 1..=8");
  EXPECT_EQ(oblivious_tree_checked({{0, 1, false}, {0, 2, false}, {0, 3, false}}, std::vector<float>(8), 2).error(),
            "oblivious tree depth 2 != splits len 3");
  EXPECT_EQ(oblivious_tree_checked(std::vector<Split>(4), std::vector<float>(8), 4).error(),
            "oblivious tree at depth 4 needs 16 leaf slots, got 8");
  EXPECT_TRUE(oblivious_tree_checked(std::vector<Split>(2), std::vector<float>(8), 2).has_value());
}

}  // namespace
}  // namespace vostrel

#include "scoring/softmax.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

struct SoftmaxCase {
  std::vector<float> row;
  std::vector<float> want;
};

class SoftmaxRows : public ::testing::TestWithParam<SoftmaxCase> {};

TEST_P(SoftmaxRows, KnownRows) {
  std::vector<float> s = GetParam().row;
  ASSERT_TRUE(softmax_rows(s, 1, s.size(), "multiclass").has_value());
  EXPECT_EQ(s, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SoftmaxRows,
    ::testing::Values(SoftmaxCase{{0.0f, NAN, 1.0f}, {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f}},
                      SoftmaxCase{{-INFINITY, -INFINITY}, {0.5f, 0.5f}},
                      SoftmaxCase{{40.0f, 0.0f}, {1.0f / (1.0f + std::exp(-30.0f)), std::exp(-30.0f) / (1.0f + std::exp(-30.0f))}}));

TEST(SoftmaxRows, SecondClassOfFortyZeroIsExpMinus30OverSum) {
  std::vector<float> s{40.0f, 0.0f, 1.0f, 2.0f};
  ASSERT_TRUE(softmax_rows(s, 2, 2, "multiclass").has_value());
  EXPECT_NEAR(s[1], 9.357623e-14f, 1e-19f);
  EXPECT_EQ(s[2] + s[3], 1.0f);
  std::vector<float> short_list(3);
  auto bad = softmax_rows(short_list, 2, 2, "multiclass tables");
  EXPECT_EQ(to_string(bad.error()), "internal bug: multiclass tables proba row escaped");
}

}  // namespace
}  // namespace vostrel
