// Holdout partition: counts, strata, determinism and the training check.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "engine/boost/round/holdout.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Counts bytes equal to 1, so a mask using another non-zero value would come out short.
std::size_t marked(const std::vector<std::uint8_t>& m) {
  return static_cast<std::size_t>(std::count(m.begin(), m.end(), std::uint8_t{1}));
}

struct CountCase {
  std::uint32_t n;
  float fraction;
  std::size_t held_out;
};

class HoldoutCount : public ::testing::TestWithParam<CountCase> {};

// The count must not depend on the seed, so each case runs with the smallest seed, an ordinary one
// and the largest.
TEST_P(HoldoutCount, CeilOfTheWidenedFractionNeverAllRows) {
  const auto& c = GetParam();
  for (std::uint64_t seed : {0ull, 7ull, 0xFFFFFFFFFFFFFFFFull}) {
    auto mask = holdout_partition(c.n, true, c.fraction, seed, std::nullopt);
    ASSERT_TRUE(mask.has_value());
    ASSERT_TRUE(mask->has_value());
    ASSERT_EQ((*mask)->size(), c.n);
    EXPECT_EQ(marked(**mask), c.held_out);
    EXPECT_TRUE(std::all_of((*mask)->begin(), (*mask)->end(), [](std::uint8_t b) { return b <= 1; }));
  }
}

// The float fraction is widened, multiplied by the row count, rounded up and capped at one less
// than the row count. 0.2f widens to slightly more than 0.2, so 10 rows give 3 and 1000 give 201.
// 5 rows at 0.99f round up to 5 and are capped at 4, while a tiny fraction still holds out 1 row.
INSTANTIATE_TEST_SUITE_P(Table, HoldoutCount,
                         ::testing::Values(CountCase{8, 0.25f, 2}, CountCase{10, 0.25f, 3}, CountCase{10, 0.2f, 3},
                                           CountCase{10, 0.0001f, 1}, CountCase{2, 0.9f, 1},
                                           CountCase{2, 0.0001f, 1}, CountCase{1000, 0.2f, 201},
                                           CountCase{5, 0.99f, 4}));

TEST(HoldoutPartition, ChoosesTheRowsOfSmallestKey) {
  const std::uint32_t n = 50;
  auto mask = holdout_partition(n, true, 0.1f, 12345, std::nullopt);
  ASSERT_TRUE(mask.has_value() && mask->has_value());
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  // Pairing the key with the row index settles equal keys by the lower row, so the order is total
  // and std::sort cannot make the expected mask ambiguous.
  std::sort(rows.begin(), rows.end(), [](std::uint32_t a, std::uint32_t b) {
    return std::pair(holdout_row_key(a, 12345), a) < std::pair(holdout_row_key(b, 12345), b);
  });
  std::vector<std::uint8_t> want(n, 0);
  ASSERT_EQ(holdout_count(n, 0.1f), 6u);  // f32(0.1) is a little above 0.1
  for (int i = 0; i < 6; ++i) want[rows[i]] = 1;
  EXPECT_EQ(**mask, want);
}

TEST(HoldoutPartition, SameInputsSameMaskAndTheSeedMatters) {
  // With 201 of 1000 rows drawn, two seeds choosing the same mask by chance is practically
  // impossible, so the inequality is a stable check.
  auto a = holdout_partition(1000, true, 0.2f, 7, std::nullopt);
  auto b = holdout_partition(1000, true, 0.2f, 7, std::nullopt);
  auto c = holdout_partition(1000, true, 0.2f, 8, std::nullopt);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(**a, **b);
  EXPECT_NE(**a, **c);
}

TEST(HoldoutPartition, StrataBelowTwoRowsAreSkipped) {
  // Nine rows carry label 4, and half of nine rounds up to 5 held-out rows. The unstratified count
  // for ten rows is also 5, so the check that row 6 stays unmarked is what shows the strata at
  // work.
  std::vector<std::uint32_t> strata(10, 4);
  strata[6] = 1;  // the lone row of its stratum
  auto mask = holdout_partition(10, true, 0.5f, 3, std::span<const std::uint32_t>(strata));
  ASSERT_TRUE(mask.has_value() && mask->has_value());
  EXPECT_EQ(marked(**mask), 5u);
  EXPECT_EQ((**mask)[6], 0);
}

TEST(HoldoutPartition, EachStratumKeysRowsByTheirOwnIndex) {
  // Interleaved strata: each stratum's choice equals the unstratified rule
  // applied to its rows with the keys of their own row ids.
  const std::uint32_t n = 40;
  std::vector<std::uint32_t> strata(n);
  // Label 9 falls on every third row, which gives strata of 14 and 26 rows. Their counts are 3.5
  // rounded up to 4 and 6.5 rounded up to 7, each rounded on its own. Keys computed from positions
  // inside a stratum would choose other rows.
  for (std::uint32_t r = 0; r < n; ++r) strata[r] = (r % 3 == 0) ? 9 : 2;
  auto mask = holdout_partition(n, true, 0.25f, 99, std::span<const std::uint32_t>(strata));
  ASSERT_TRUE(mask.has_value() && mask->has_value());
  for (std::uint32_t label : {2u, 9u}) {
    std::vector<std::uint32_t> rows;
    for (std::uint32_t r = 0; r < n; ++r)
      if (strata[r] == label) rows.push_back(r);
    std::sort(rows.begin(), rows.end(), [](std::uint32_t a, std::uint32_t b) {
      return std::pair(holdout_row_key(a, 99), a) < std::pair(holdout_row_key(b, 99), b);
    });
    const std::size_t c = holdout_count(rows.size(), 0.25f);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ((**mask)[rows[i]], i < c ? 1 : 0) << label << " " << i;
  }
}

TEST(HoldoutPartition, Refusals) {
  EXPECT_EQ(holdout_partition(1, true, 0.5f, 0, std::nullopt).error(),
            CoreError::invalid_config("validation_fraction requires at least two rows"));
  std::vector<std::uint32_t> strata(3, 0);
  EXPECT_EQ(holdout_partition(4, true, 0.5f, 0, std::span<const std::uint32_t>(strata)).error(),
            CoreError::shape_mismatch("holdout strata len 3 != n_rows 4"));
  // With the fraction switched off, a single row is no error: the call succeeds and returns no
  // mask at all.
  auto none = holdout_partition(1, false, 0.5f, 0, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(ValidationSplit, NoFractionTrainsEveryRowWithoutEarlyStopping) {
  // Early stopping is absent here, not an empty list. The later tests rely on that difference.
  auto s = validation_split(3, false, 0.0f, 0, std::nullopt);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->train, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_FALSE(s->early_stop.has_value());
}

TEST(ValidationSplit, AStratifiedDrawMarkingNothingIsPresentButEmpty) {
  // Two rows labelled 0 and 1: each stratum has one row.
  const std::vector<std::uint32_t> strata{0, 1};
  auto s = validation_split(2, true, 0.5f, 0, std::span<const std::uint32_t>(strata));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->early_stop.has_value());
  EXPECT_TRUE(s->early_stop->empty());
  const std::vector<float> w{1.0f, 1.0f};
  // The check edits the split it is given. An early-stop set without positive weight is removed,
  // while the training rows stay as they are.
  ASSERT_TRUE(check_training_partition(*s, w, false).has_value());
  EXPECT_FALSE(s->early_stop.has_value());  // dropped: no positive weight
  EXPECT_EQ(s->train.size(), 2u);
}

TEST(ValidationSplit, PartitionsEveryRowOnce) {
  auto s = validation_split(1000, true, 0.2f, 5, std::nullopt);
  ASSERT_TRUE(s.has_value() && s->early_stop.has_value());
  // 1000 times the widened 0.2f lies just above 200, so 201 rows are held out and 799 remain.
  EXPECT_EQ(s->early_stop->size(), 201u);
  EXPECT_EQ(s->train.size(), 799u);
  EXPECT_TRUE(std::is_sorted(s->train.begin(), s->train.end()));
  EXPECT_TRUE(std::is_sorted(s->early_stop->begin(), s->early_stop->end()));
  // Training rows are 32-bit and early-stop rows 64-bit, so both are copied into one 64-bit list.
  // After sorting, entry i must equal i, and with 1000 entries that rules out both a missing row
  // and a row on both sides.
  std::vector<std::uint64_t> all(s->train.begin(), s->train.end());
  all.insert(all.end(), s->early_stop->begin(), s->early_stop->end());
  std::sort(all.begin(), all.end());
  for (std::uint64_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i);
}

TEST(FixedHoldoutSplit, NonZeroBytesHoldOutAndNoMarkIsAbsent) {
  const std::vector<std::uint8_t> mask{0, 1, 0, 1, 0};
  auto s = fixed_holdout_split(5, mask);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->train, (std::vector<std::uint32_t>{0, 2, 4}));
  EXPECT_EQ(*s->early_stop, (std::vector<std::uint64_t>{1, 3}));
  // A fixed mask without marks leaves early stopping absent, whereas a stratified draw that marks
  // nothing gives a present but empty set.
  const std::vector<std::uint8_t> zeros(5, 0);
  s = fixed_holdout_split(5, zeros);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->early_stop.has_value());
  EXPECT_EQ(fixed_holdout_split(4, zeros).error(), CoreError::shape_mismatch("fixed_holdout len 5 != n_rows 4"));
}

struct PartitionCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::uint8_t> mask;
  std::vector<float> weight;
  // Decides what happens when the training rows carry no positive weight: true makes that an
  // error, false moves the held-out rows back into training.
  bool strict;
  bool ok;
  std::vector<std::uint32_t> train;
  bool early_stop_present;
};

class TrainingPartition : public ::testing::TestWithParam<PartitionCase> {};

// The split comes from the mask and is then changed in place by the check. On refusal only the
// error is compared, so train and early_stop_present do not matter in rows where ok is false.
TEST_P(TrainingPartition, Rule) {
  const auto& c = GetParam();
  auto s = fixed_holdout_split(static_cast<std::uint32_t>(c.mask.size()), c.mask);
  ASSERT_TRUE(s.has_value());
  auto r = check_training_partition(*s, c.weight, c.strict);
  if (!c.ok) {
    EXPECT_EQ(r.error(), CoreError::invalid_input("training partition has no positive sample weight"));
    return;
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(s->train, c.train);
  EXPECT_EQ(s->early_stop.has_value(), c.early_stop_present);
}

// Negative zero counts as no weight, so the second case loses its early-stop set. In the folded
// case rows 1 and 3 weigh nothing, so held-out rows 0 and 2 return and the list must be sorted
// again, not appended to. The last case has nothing to fold back and is accepted with zero weight
// because strict is false.
INSTANTIATE_TEST_SUITE_P(
    Table, TrainingPartition,
    ::testing::Values(
        PartitionCase{"kept", {0, 1, 0}, {1, 1, 1}, true, true, {0, 2}, true},
        PartitionCase{"weightless_es_dropped", {0, 1, 1}, {1, 0, -0.0f}, true, true, {0}, false},
        PartitionCase{"strict_refuses", {1, 0, 1}, {1, 0, 1}, true, false, {}, false},
        PartitionCase{"all_held_out_strict", {1, 1, 1}, {1, 1, 1}, true, false, {}, false},
        PartitionCase{"folded_back_sorted", {1, 0, 1, 0}, {1, 0, 1, -0.0f}, false, true, {0, 1, 2, 3}, false},
        PartitionCase{"nothing_weighs", {0, 0}, {0, 0}, false, true, {0, 1}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel
