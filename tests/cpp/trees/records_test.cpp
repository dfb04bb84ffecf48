/*
 * Checks plain records and lookups around tree models: the schema version a list of trees needs,
 * correction tables, merged gate reports, seeded random streams and phase timings. Small builders
 * make a valid tree or table, and the parameterized suites then vary one aspect at a time and
 * compare exact values or full error texts. One larger test scores the same random trees through
 * the layout, row-list and single-row paths and compares the results. The phase table outlives a
 * single test, so the timer test clears it before and after use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "engine/mod/correction.hpp"
#include "engine/mod/gate_report.hpp"
#include "engine/mod/schema_version.hpp"
#include "fixtures.hpp"
#include "scoring/tree_layout.hpp"
#include "scoring/tree_scorer.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using namespace testing_trees;

// The axes repeat when the tree is deeper than the list: {0, 1, 2} at depth 4 gives levels on axes
// 0, 1, 2, 0. The list must not be empty for a depth above 0, because its size is the divisor.
WeightedTree tree_over(std::vector<std::uint32_t> axes, std::uint8_t depth) {
  WeightedTree wt;
  wt.tree.depth = depth;
  for (std::uint8_t l = 0; l < depth; ++l) wt.tree.splits.push_back(Split{axes[l % axes.size()], 1, false});
  wt.tree.leaves.assign(leaf_slots(depth), 0.0f);
  return wt;
}

struct VersionCase {
  const char* name;
  std::vector<WeightedTree> trees;
  std::uint32_t want;
};

class RequiredSchemaVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(RequiredSchemaVersion, FollowsDepthAndRawFeatureCount) {
  // Axes 0..5 from raw 0..5; axis 6 is a second channel of raw 0.
  const std::vector<FeatureId> raw{FeatureId{0}, FeatureId{1}, FeatureId{2}, FeatureId{3},
                                   FeatureId{4}, FeatureId{5}, FeatureId{0}};
  EXPECT_EQ(required_schema_version(GetParam().trees, raw), GetParam().want);
}

// The most demanding tree sets the version, wherever it stands: depth7 expects 5 although its last
// tree alone gives 4, as four_raw shows. Raw ids are counted, not axes: channels_count_once reads
// axes 0, 6, 1, 2, which come from raw 0, 0, 1, 2, so three ids give 3. An empty list gets the
// lowest version here, 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequiredSchemaVersion,
    ::testing::Values(VersionCase{"shallow", {tree_over({0, 1, 2}, 3), tree_over({6, 0, 1}, 2)}, 2},
                      VersionCase{"one_depth4", {tree_over({0, 1, 2}, 3), tree_over({0, 6, 1}, 4)}, 3},
                      VersionCase{"four_raw", {tree_over({0, 1, 2, 3}, 4)}, 4},
                      VersionCase{"four_raw_then_depth4", {tree_over({0, 1, 2, 3}, 4), tree_over({0}, 5)}, 4},
                      VersionCase{"depth7", {tree_over({0}, 7), tree_over({0, 1, 2, 3}, 4)}, 5},
                      VersionCase{"five_raw", {tree_over({0, 1, 2, 3, 4}, 5)}, 5},
                      VersionCase{"channels_count_once", {tree_over({0, 6, 1, 2}, 4)}, 3},
                      VersionCase{"no_trees", {}, 2}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(CountDistinctIds, SkipsAxesBeyondProvenance) {
  const std::vector<FeatureId> raw{FeatureId{3}, FeatureId{3}};
  // Axes 0 and 1 both map to id 3 and count once; axis 9 has no entry in the two-element list and
  // adds nothing.
  const std::vector<Split> s{{0, 1, false}, {1, 1, false}, {9, 1, false}};
  EXPECT_EQ(count_distinct_ids(s, raw), 1u);
}

// ---- corrections ----

CorrectionTable table_2x3() {
  // Axes 0 (3 bins -> 2 cells) and 2 (4 bins -> 3 cells).
  return CorrectionTable{{0, 2}, {2, 3}, {{0, 0, 1}, {0, 1, 2, 2}}, {0.5, 1.0, 2.0, 4.0, 8.0, 16.0}};
}

TEST(CorrectionForRow, RowMajorFirstAxisMostSignificant) {
  const CorrectionBank bank{{table_2x3(), CorrectionTable{{1}, {2}, {{0, 1}}, {-0.25, 0.125}}}};
  const std::vector<std::uint8_t> row{2, 1, 1};  // cells (1, 1) and (1)
  // In the first table bin 2 of axis 0 and bin 1 of axis 2 both map to cell 1, so the flat index
  // is 1 * 3 + 1 = 4 and the value 8.0. The second table adds 0.125 for axis 1. The contributions
  // of the tables are summed.
  auto c = correction_for_row(bank, row);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, 8.0 + 0.125);
  const std::vector<std::uint8_t> short_row{2, 1};
  EXPECT_EQ(to_string(correction_for_row(bank, short_row).error()),
            "shape mismatch: row has no axis 2 for correction lookup");
  const std::vector<std::uint8_t> bad_bin{2, 1, 7};
  EXPECT_EQ(to_string(correction_for_row(bank, bad_bin).error()),
            "invalid input: correction: model bin 7 outside bin_to_cell for axis 2");
}

TEST(CorrectionForRow, FlatIndexOverflowThrows) {
  // Cell 5 lies inside each shape, so only the index arithmetic can fail: (5 * (2^32 - 1) + 5) *
  // (2^32 - 1) is about 5 * 2^64, beyond 64 bits. The values are empty, so the throw has to come
  // before any value is read.
  CorrectionTable t{{0, 1, 2}, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, {{5}, {5}, {5}}, {}};
  const CorrectionBank bank{{t}};
  const std::vector<std::uint8_t> row{0, 0, 0};
  EXPECT_THROW((void)correction_for_row(bank, row), std::overflow_error);
}

struct CorrCase {
  const char* name;
  CorrectionTable table;
  const char* text;
};

class ValidateCorrections : public ::testing::TestWithParam<CorrCase> {};

// A valid table comes first, so the expected texts name table 1 and show that the index counts
// within the bank. Some cases break several rules at once, and the text then fixes which rule is
// checked first: order0 also has mismatched lengths, and repeated also has a bin map of 4 entries
// for an axis of 3 bins.
TEST_P(ValidateCorrections, TextsInRuleOrder) {
  const std::vector<std::uint16_t> grids{3, 2, 4};
  auto r = validate_corrections(CorrectionBank{{table_2x3(), GetParam().table}}, grids);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), GetParam().text);
}

// Each call edits a fresh valid table, so cases can't affect one another. The callable must take
// its argument by reference, or the edit is lost.
CorrectionTable with(auto f) {
  CorrectionTable t = table_2x3();
  f(t);
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateCorrections,
    ::testing::Values(
        CorrCase{"order0", with([](auto& t) { t.axes.clear(); }), "invalid input: correction table 1 order 0 not in 1..=8"},
        CorrCase{"lens", with([](auto& t) { t.shape.pop_back(); }),
                 "shape mismatch: correction table 1: axes 2, shape 1, bin_to_cell 2"},
        CorrCase{"descending", CorrectionTable{{2, 1}, {3, 2}, {{0, 1, 2, 2}, {0, 1}}, std::vector<double>(6)},
                 "invalid input: correction table 1 axes not strictly ascending"},
        CorrCase{"repeated", with([](auto& t) { t.axes = {0, 0}; }),
                 "invalid input: correction table 1 axes not strictly ascending"},
        CorrCase{"absent", with([](auto& t) { t.axes[1] = 3; }),
                 "shape mismatch: correction table 1 axis 3 absent from grids"},
        CorrCase{"b2c_len", with([](auto& t) { t.bin_to_cell[1].pop_back(); }),
                 "shape mismatch: correction table 1 axis 2 bin_to_cell len 3 != n_bins 4"},
        CorrCase{"cell", with([](auto& t) { t.bin_to_cell[1][2] = 3; }),
                 "invalid input: correction table 1 axis 2 cell 3 >= shape 3"},
        CorrCase{"values_len", with([](auto& t) { t.values.push_back(0.0); }),
                 "shape mismatch: correction table 1 values len 7 != cell count 6"},
        CorrCase{"nonfinite", with([](auto& t) {
                   // Two bad values show that the lowest index is the one reported.
                   t.values[3] = NAN;
                   t.values[5] = INFINITY;
                 }),
                 "invalid input: correction table 1 value 3 must be finite, got NaN"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- gate reports ----

TEST(MergeGateReports, FoldsInMemberOrder) {
  // The NaN stands in the first report present, where a plain less-than minimum would keep it; the
  // merge must still reach -0.7. The threshold -3.0 and step 0.3 also come from this report: they
  // are neither the smallest nor the largest of the three, so no minimum or maximum could give
  // them.
  DeltaStepGateReport a{false, std::nullopt, 1, 2, NAN, -3.0, 0.3, 10};
  DeltaStepGateReport b{true, 12u, 2, 3, -0.5, -9.0, 0.9, 5};
  DeltaStepGateReport c{false, 15u, 0, 1, -0.7, 0.0, 0.0, 1};
  const std::vector<std::optional<DeltaStepGateReport>> members{std::nullopt, a, std::nullopt, b, c};
  auto m = merge_delta_step_gate_reports(members);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->engaged);
  EXPECT_EQ(m->engaged_round, 12u);
  EXPECT_EQ(m->bags_engaged, 3u);
  EXPECT_EQ(m->bags_total, 6u);
  EXPECT_EQ(m->rounds_checked, 16u);
  EXPECT_EQ(m->min_log_rate_ratio, -0.7);
  EXPECT_EQ(m->log_threshold, -3.0);
  EXPECT_EQ(m->capped_step, 0.3);
  // A lone report comes back unchanged, and a list without any report gives no result rather than
  // a zeroed one.
  const std::vector<std::optional<DeltaStepGateReport>> only_second{std::nullopt, b};
  EXPECT_EQ(merge_delta_step_gate_reports(only_second), b);
  EXPECT_FALSE(merge_delta_step_gate_reports(std::vector<std::optional<DeltaStepGateReport>>(3)).has_value());
  DeltaStepGateReport big = b;
  // Added to the 3 bags of the other report, this total passes the 32-bit range, which must throw
  // instead of wrapping.
  big.bags_total = 0xFFFFFFFFu;
  const std::vector<std::optional<DeltaStepGateReport>> overflow{b, big};
  EXPECT_THROW((void)merge_delta_step_gate_reports(overflow), std::overflow_error);
}

// ---- scorers agree ----

TEST(TreeScorers, RowsLayoutsAndRawScoreAgree) {
  std::vector<std::uint16_t> bins(12, 6);
  const Design d = random_design(9000, bins, 17);
  std::mt19937_64 rng(3);
  std::vector<WeightedTree> trees;
  for (int t = 0; t < 30; ++t) {
    WeightedTree wt;
    wt.weight = 0.75f;
    wt.tree.depth = static_cast<std::uint8_t>(1 + rng() % 6);
    // Braced initializers are evaluated left to right, so the three draws for a split keep a fixed
    // order and the seed gives the same trees with each compiler.
    for (int l = 0; l < wt.tree.depth; ++l)
      wt.tree.splits.push_back(Split{static_cast<std::uint32_t>(rng() % 12), static_cast<std::uint8_t>(rng() % 5),
                                     (rng() & 1) != 0});
    wt.tree.leaves = uniform(leaf_slots(wt.tree.depth), rng(), -1, 1);
    trees.push_back(std::move(wt));
  }
  const CorrectionBank bank{{CorrectionTable{{3, 7}, {2, 2}, {{0, 0, 1, 1, 1, 0}, {1, 1, 0, 0, 1, 1}}, {0.5, -1, 2, 0.25}}}};
  const float f0 = 0.3f;
  auto layout = build_tree_layout(trees);
  ASSERT_TRUE(layout.has_value());
  // The cast gives both list elements one type; a bare nullptr beside &bank would not let the
  // loop's list type be deduced.
  for (const CorrectionBank* corr : {static_cast<const CorrectionBank*>(nullptr), &bank}) {
    std::vector<float> served(d.n_rows);
    ASSERT_TRUE(score_layout(*layout, corr, d.view(), f0, std::nullopt, served).has_value());
    // 99 can't be a real score: 30 trees with leaves within -1..1 and weight 0.75 reach at most
    // 22.5, and the base and correction add at most 2.3. An odd row still holding it was therefore
    // not written.
    std::vector<float> listed(d.n_rows, 99.0f);
    std::vector<std::uint32_t> rows;
    for (std::uint32_t r = 0; r < d.n_rows; r += 2) rows.push_back(r);
    ASSERT_TRUE(score_trees_rows(trees, corr, f0, d.views, rows, listed).has_value());
    std::vector<std::uint8_t> row(12);
    for (std::uint32_t r = 0; r < d.n_rows; ++r) {
      if (r % 2 == 0) {
        if (!corr) {
          ASSERT_EQ(listed[r], served[r]) << r;  // same order without corrections
        }
      } else {
        ASSERT_EQ(listed[r], 99.0f);
      }
      for (std::size_t c = 0; c < 12; ++c) row[c] = d.cols[c][r];
      // The single-row score leaves out the base, so f0 is added here. It is a double summed in
      // another order than the float results, hence a tolerance instead of equal bits.
      const double raw = *raw_score_row(trees, corr, row);
      ASSERT_NEAR(raw + f0, served[r], 1e-5) << r;
    }
  }
}

}  // namespace
}  // namespace vostrel

#include "engine/mod/bag_rng.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

TEST(SeedBagRng, KnownDrawsAndIndependentStreams) {
  // The literal draws pin the seeding and the generator together; a change to either alters the
  // random choices made from a given seed.
  auto g = seed_bag_rng(0, 0, 4, 0);
  EXPECT_EQ(g.next_u64(), 0x364de2b687cb95a8ULL);
  EXPECT_EQ(g.next_u64(), 0x6cbc64d93397429aULL);
  EXPECT_EQ(g.next_u64(), 0x6f07cbed8cb670c5ULL);
  auto a = seed_bag_rng(7, 3, 4, 11), b = seed_bag_rng(7, 3, 4, 11), c = seed_bag_rng(7, 3, 5, 11),
       d = seed_bag_rng(7, 3, 4, 12);
  // The first draw is stored because each call advances its generator, and the other streams must
  // be compared at the same position. Equal arguments repeat the stream; changing just the third
  // or the fourth gives a different first draw.
  const auto x = a.next_u64();
  EXPECT_EQ(x, b.next_u64());
  EXPECT_NE(x, c.next_u64());
  EXPECT_NE(x, d.next_u64());
}

}  // namespace
}  // namespace vostrel

#include "engine/profile/profile.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

TEST(PhaseTimer, CarriesNanosecondsAndReportsOverflow) {
  // 999999999 + 2 nanoseconds is one second and 1 nanosecond, so the carry gives {2, 1}. With the
  // seconds already at their maximum, the same carry has nowhere to go and must return an error.
  PhaseDuration a{1, 999999999u};
  ASSERT_TRUE(add_duration(a, PhaseDuration{0, 2}).has_value());
  EXPECT_EQ(a, (PhaseDuration{2, 1}));
  PhaseDuration top{UINT64_MAX, 999999999u};
  auto r = add_duration(top, PhaseDuration{0, 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "internal bug: overflow when adding durations");
  // Entries from earlier tests in this process would upset the size and positions checked below.
  // Labels keep the order of first use, and a repeated label adds to its entry: 5 + 7 = 12
  // nanoseconds.
  clear_phase_table();
  ASSERT_TRUE(phase_timer("grow.hist_build", PhaseDuration{0, 5}).has_value());
  ASSERT_TRUE(phase_timer("grow.split_find", PhaseDuration{1, 0}).has_value());
  ASSERT_TRUE(phase_timer("grow.hist_build", PhaseDuration{0, 7}).has_value());
  ASSERT_EQ(phase_table().size(), 2u);
  EXPECT_EQ(phase_table()[0].label, "grow.hist_build");
  EXPECT_EQ(phase_table()[0].total, (PhaseDuration{0, 12}));
  EXPECT_EQ(profile_scope("x", [] { return 41 + 1; }), 42);
  clear_phase_table();
}

}  // namespace
}  // namespace vostrel
