// Bag row draws: reference values, quotas, whole groups, the bag's own
// early-stopping mask and the training-mass repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/boost/ensemble/bag_draws.hpp"
#include "util/rng.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using Rows = std::vector<std::uint32_t>;
using Mask = std::vector<std::uint8_t>;

// Pins the exact draws, so a change to the seed derivation, the generator or the mapping to
// positions shows up here instead of silently changing the rows of existing seeds. Bootstrap draws
// keep their repeats, such as the four 9s, while the subagging draw is distinct and ascending.
TEST(BagDraws, ReferenceDrawsOfSeedZeroBagZero) {
  EXPECT_EQ(*bootstrap_rows(0, 0, 10, 10), (Rows{4, 8, 5, 9, 9, 9, 6, 9, 7, 0}));
  // Checks the seeded state apart from the draws, which tells a seeding change from a change in
  // how numbers become rows.
  const rng::Pcg64 g = rng::Pcg64::from_seed(bag_stream_seed(0, 0));
  EXPECT_EQ(g.state_lo(), 0x4e3e1938eff320c5ULL);
  EXPECT_EQ(g.state_hi(), 0x7b49a0eda97ee4adULL);
  EXPECT_EQ(g.increment_lo(), 0x1989a81d2e4c4f07ULL);
  EXPECT_EQ(g.increment_hi(), 0x13855bca069b8696ULL);
  // Drawing advances the generator, so it is done on a copy.
  rng::Pcg64 h = g;
  EXPECT_EQ(h.next_u64(), 0x1a6c814f57cc6e44ULL);
  EXPECT_EQ(*subagging_partition(0, 0, 10, std::nullopt, 5), (Rows{2, 4, 6, 7, 9}));
}

TEST(BagDraws, BootstrapOfNoPositionsIsEmptyAndDrawsArePure) {
  EXPECT_TRUE(bootstrap_rows(3, 1, 0, 50)->empty());
  const Rows a = *bootstrap_rows(11, 2, 97, 500);
  EXPECT_EQ(a, *bootstrap_rows(11, 2, 97, 500));
  // Changing only the bag, or only the seed on the next line, must give another draw.
  EXPECT_NE(a, *bootstrap_rows(11, 3, 97, 500));
  EXPECT_NE(a, *bootstrap_rows(12, 2, 97, 500));
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](std::uint32_t p) { return p < 97; }));
  // 500 draws over 97 positions must repeat; draw order is kept (not sorted).
  EXPECT_FALSE(std::is_sorted(a.begin(), a.end()));
}

// Asks for m of n positions. m may exceed n, and either may be 0.
struct SubagCase {
  std::uint64_t n;
  std::uint64_t m;
  bool stratified;
};

class Subagging : public ::testing::TestWithParam<SubagCase> {};

TEST_P(Subagging, DistinctAscendingOfSizeMinNM) {
  const SubagCase c = GetParam();
  std::vector<std::uint32_t> labels(c.n);
  // Since 7 leaves remainder 1 when divided by 3, the labels cycle through 0, 1, 2 and the strata
  // are interleaved and nearly equal in size.
  for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<std::uint32_t>((i * 7) % 3);
  std::optional<std::span<const std::uint32_t>> strata;
  if (c.stratified) strata = std::span<const std::uint32_t>(labels);
  for (std::uint32_t bag = 0; bag < 4; ++bag) {
    const Rows r = *subagging_partition(5, bag, c.n, strata, c.m);
    EXPECT_EQ(r.size(), std::min(c.n, c.m));
    // Looks for a neighbour pair whose left value is not smaller than the right. Finding none
    // proves ascending order and distinct positions in one pass.
    EXPECT_TRUE(std::adjacent_find(r.begin(), r.end(), std::greater_equal<>()) == r.end());
    // back() needs a non-empty vector, and the cases with n = 0 or m = 0 draw nothing.
    if (!r.empty()) {
      EXPECT_LT(r.back(), c.n);
    }
    // Asking for n or more returns each position once: 40 out of 10 gives 0 to 9.
    if (c.m >= c.n) {
      for (std::uint32_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], i);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Subagging,
                         ::testing::Values(SubagCase{10, 5, false}, SubagCase{10, 10, false}, SubagCase{10, 40, false},
                                           SubagCase{1000, 333, false}, SubagCase{0, 3, false},
                                           SubagCase{10, 5, true}, SubagCase{12, 12, true},
                                           SubagCase{1000, 333, true}, SubagCase{7, 0, true}));

TEST(BagDraws, StratifiedQuotasUseLargestRemaindersWithTiesInLabelOrder) {
  const std::vector<std::uint32_t> labels{0, 1, 0, 0, 1, 0, 0, 1, 0, 0};  // seven 0, three 1
  for (std::uint32_t bag = 0; bag < 6; ++bag) {
    const Rows r = *subagging_partition(9, bag, labels.size(), std::span<const std::uint32_t>(labels), 5);
    ASSERT_EQ(r.size(), 5u);
    const auto ones = std::count_if(r.begin(), r.end(), [&](std::uint32_t p) { return labels[p] == 1; });
    // The shares are 5 * 7 / 10 = 3.5 and 5 * 3 / 10 = 1.5. The whole parts take 3 and 1 places,
    // and the last place goes to label 0, which wins the tie of the halves, leaving one row of
    // label 1.
    EXPECT_EQ(ones, 1) << bag;
  }
  // A stratum whose quota equals its size gives all its positions.
  const std::vector<std::uint32_t> l2{0, 0, 0, 0, 5, 5};
  const Rows r = *subagging_partition(1, 0, 6, std::span<const std::uint32_t>(l2), 3);
  // The shares are whole here, 3 * 4 / 6 = 2 and 3 * 2 / 6 = 1, so no remainder has to be settled.
  // The labels 0 and 5 also show that gaps in the numbering do no harm.
  EXPECT_EQ(std::count_if(r.begin(), r.end(), [&](std::uint32_t p) { return l2[p] == 5; }), 1);
  const std::vector<std::uint32_t> bad{0, 1};
  auto e = subagging_partition(1, 0, 3, std::span<const std::uint32_t>(bad), 2);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(to_string(e.error()), "shape mismatch: stratified subagging strata len 2 != n_rows 3");
}

TEST(BagDraws, GroupDrawsKeepWholeGroups) {
  std::vector<std::uint32_t> groups(100);
  // Ten groups of ten, with members spread ten positions apart and labels that fall as positions
  // rise, so the draw cannot lean on neighbouring positions or small ascending labels.
  for (std::size_t p = 0; p < groups.size(); ++p) groups[p] = static_cast<std::uint32_t>(1000 - 7 * (p % 10));
  for (std::uint32_t bag = 0; bag < 5; ++bag) {
    const Rows r = *group_subagging_partition(4, bag, groups, std::nullopt, 25);
    ASSERT_EQ(r.size(), 30u);  // round(25 * 10 / 100) = 3 groups of 10
    EXPECT_TRUE(std::is_sorted(r.begin(), r.end()));
    for (std::uint32_t p : r) {
      // Counts the drawn positions that share this one's group; fewer than 10 would mean that a
      // group was split.
      const auto in_group = std::count_if(r.begin(), r.end(), [&](std::uint32_t q) { return groups[q] == groups[p]; });
      EXPECT_EQ(in_group, 10);
    }
  }
  // A draw that would round to no group takes one.
  EXPECT_EQ(group_subagging_partition(4, 0, groups, std::nullopt, 1)->size(), 10u);
  // With no groups at all, the minimum of one group does not apply.
  EXPECT_TRUE(group_subagging_partition(4, 0, {}, std::nullopt, 3)->empty());
}

TEST(BagDraws, GroupLabelIsTheMajorityWithTiesToTheSmallerLabel) {
  // Groups in first-appearance order: 50 (labels 1,1,2,2), 60 (label 2), 70 (labels 2,3,3).
  const std::vector<std::uint32_t> groups{50, 60, 50, 50, 70, 50, 70, 70};
  const std::vector<std::uint32_t> strata{1, 2, 1, 2, 2, 2, 3, 3};
  // The labels the three groups should get: group 50 has a 2 to 2 tie, which goes to label 1, and
  // group 70 has two 3s against one 2.
  const std::vector<std::uint32_t> group_labels{1, 2, 3};
  const std::vector<std::vector<std::uint32_t>> members{{0, 2, 3, 5}, {1}, {4, 6, 7}};
  for (std::uint32_t bag = 0; bag < 8; ++bag) {
    // The expected rows come from drawing group indices with the same seed and bag and then
    // expanding them, so the group draw must use the random stream just as a plain stratified draw
    // over three positions does.
    const Rows got = *group_subagging_partition(21, bag, groups, std::span<const std::uint32_t>(strata), 5);
    // mg = round(5 * 3 / 8) = 2 groups drawn over the group labels.
    const Rows drawn = *subagging_partition(21, bag, 3, std::span<const std::uint32_t>(group_labels), 2);
    Rows want;
    for (std::uint32_t g : drawn) want.insert(want.end(), members[g].begin(), members[g].end());
    // Members of different groups interleave: groups 0 and 2 together give 0, 2, 3, 5, 4, 6, 7
    // before sorting.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << bag;
  }
}

TEST(BagDraws, HoldoutMaskPutsCopiesOfARowOnOneSide) {
  // Three copies of one row cannot be divided between two sides, so no mask comes back even though
  // a split is requested.
  EXPECT_FALSE(bag_holdout_mask(Rows{3, 3, 3}, true, 0.5f, 1, 0, std::nullopt)->has_value());
  EXPECT_FALSE(bag_holdout_mask(Rows{1, 2, 3}, false, 0.5f, 1, 0, std::nullopt)->has_value());
  // A bootstrap draw supplies the repeated rows this test needs.
  const Rows rows = *bootstrap_rows(2, 1, 50, 50);
  const auto mask = *bag_holdout_mask(rows, true, 0.3f, 2, 1, std::nullopt);
  ASSERT_TRUE(mask.has_value());
  ASSERT_EQ(mask->size(), rows.size());
  for (std::size_t a = 0; a < rows.size(); ++a)
    for (std::size_t b = 0; b < rows.size(); ++b)
      if (rows[a] == rows[b]) {
        EXPECT_EQ((*mask)[a], (*mask)[b]);
      }
  // Both sides must be occupied, since a mask of a single value would pass the pairwise check
  // above.
  EXPECT_GT(std::count(mask->begin(), mask->end(), 1), 0);
  EXPECT_GT(std::count(mask->begin(), mask->end(), 0), 0);
  // Strata are looked up by row number, so two labels cannot serve rows drawn from 0 to 49, and
  // the call must refuse them.
  const std::vector<std::uint32_t> short_strata{0, 1};
  auto e = bag_holdout_mask(rows, true, 0.3f, 2, 1, std::span<const std::uint32_t>(short_strata));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(to_string(e.error()), "internal bug: train_idx row escaped strata");
}

// rows and mask run in parallel, one mask byte per entry, while weight, fixed and groups are
// indexed by row number. The expected rows and mask count only when error is null.
struct MassCase {
  const char* name;
  Rows rows;
  std::optional<Mask> mask;
  std::vector<float> weight;
  std::optional<Mask> fixed;
  std::optional<std::vector<std::uint32_t>> groups;
  Rows want_rows;
  std::optional<Mask> want_mask;
  const char* error;  // nullptr: succeeds
};

class TrainingMass : public ::testing::TestWithParam<MassCase> {};

TEST_P(TrainingMass, RepairsOnlyWithEligibleRows) {
  const MassCase& c = GetParam();
  // The inputs hold spans into the case's own vectors, which live as long as the parameter does.
  FitInputs in;
  in.weight = std::span<const float>(c.weight);
  if (c.fixed) in.fixed_holdout = std::span<const std::uint8_t>(*c.fixed);
  if (c.groups) in.bag_groups = std::span<const std::uint32_t>(*c.groups);
  // The repair edits both in place, so it works on copies of the constant parameter.
  Rows rows = c.rows;
  std::optional<Mask> mask = c.mask;
  auto r = ensure_bag_training_mass(rows, mask, in);
  if (c.error != nullptr) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), c.error);
    return;
  }
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(rows, c.want_rows);
  EXPECT_EQ(mask, c.want_mask);
}

// In own_mask_mates_train, rows 0 and 4 form group 4 and carry the weight. Row 0 is drawn but held
// out, so its mask byte turns to 0, row 4 is appended for training, and row 1 of another group
// stays held out. In weight_zero_rows_get_first_positive, row 3 is appended and not the heavier
// row 4, because the first positive weight is taken, not the largest.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrainingMass,
    ::testing::Values(
        // The caller's held-out row 5 shares row 0's group: it stays an
        // early-stopping entry and row 0 is appended for training.
        MassCase{"fixed_mate_stays_held_out", {1, 2, 5}, Mask{0, 0, 1}, {1, 0, 0, 0, 0, 0}, Mask{0, 0, 0, 0, 0, 1},
                 std::vector<std::uint32_t>{7, 1, 1, 1, 1, 7}, {1, 2, 5, 0}, Mask{0, 0, 1, 0}, nullptr},
        // Without a caller mask, the bag's own held-out copies of a mate train.
        MassCase{"own_mask_mates_train", {0, 3, 3, 1}, Mask{1, 0, 0, 1}, {2, 0, 0, 0, 1},
                 std::nullopt, std::vector<std::uint32_t>{4, 9, 9, 9, 4}, {0, 3, 3, 1, 4}, Mask{0, 0, 0, 1, 0},
                 nullptr},
        MassCase{"already_has_mass", {2, 3}, std::nullopt, {0, 0, 0, 1}, std::nullopt, std::nullopt, {2, 3},
                 std::nullopt, nullptr},
        MassCase{"weight_zero_rows_get_first_positive", {0, 1}, std::nullopt, {0, 0, 0, 4, 5}, std::nullopt,
                 std::nullopt, {0, 1, 3}, std::nullopt, nullptr},
        MassCase{"only_held_out_rows_weigh", {1, 2}, Mask{0, 0}, {1, 0, 0}, Mask{1, 0, 0}, std::nullopt, {}, {},
                 "invalid input: bag has no eligible positive training mass"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel
