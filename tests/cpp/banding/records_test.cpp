// The banding records: the ladder, the checked block count and the bounded
// lookups.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "banding/records.hpp"
#include "banding_fixtures.hpp"

namespace vostrel::banding {
namespace VOSTREL_TEST_SCOPE {

using test::expect_internal;
using test::index_error;

TEST(BandLadder, FifteenExactStates) {
  // From 3 up the finite states alternate between 2^k - 1 and 3 * 2^(k-1) - 1, such as 7, 11, 15,
  // 23. The comparison covers the whole array, so a changed value, order or length fails.
  const std::array<std::uint64_t, 15> expected = {1, 2, 3, 5, 7, 11, 15, 23, 31, 47, 63, 95, 127, 191,
                                                  std::numeric_limits<std::uint64_t>::max()};
  EXPECT_EQ(kBandLadder, expected);
}

struct BlockCountCase {
  std::vector<std::uint64_t> counts;
  std::optional<std::uint64_t> blocks;  // none: the product overflows
};

TEST(CheckedBlockCount, ProductOrErrorNeverAWrap) {
  const std::uint64_t max = UINT64_MAX;
  // The empty list gives 1, the empty product. 2^32 * 2^31 = 2^63 still fits, while 2^32 * 2^32 =
  // 2^64 has low 64 bits of zero and would pass for a real count if it wrapped.
  const std::vector<BlockCountCase> cases = {
      {{}, 1},
      {{7}, 7},
      {{3, 5, 2}, 30},
      {{4, 0, 9}, 0},
      {{max}, max},
      {{max, 1, 1}, max},
      {{std::uint64_t{1} << 32, std::uint64_t{1} << 31}, std::uint64_t{1} << 63},
      {{std::uint64_t{1} << 32, std::uint64_t{1} << 32}, std::nullopt},  // wraps to 0
      {{max, 2}, std::nullopt},
      {{3, max / 2}, std::nullopt},
      // An overflow before a zero still fails: the grid it names does not exist.
      {{std::uint64_t{1} << 40, std::uint64_t{1} << 40, 0}, std::nullopt},
  };
  for (const BlockCountCase& c : cases) {
    const auto got = checked_block_count(c.counts);
    if (c.blocks) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.blocks);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      expect_internal(got.error(), "banding: block count exceeds 64 bits");
    }
  }
}

TEST(BandingIndex, ElementOrNamedError) {
  const std::vector<std::uint64_t> counts = {4, 9};
  EXPECT_EQ(banding_index(counts, 1, kCellCountName).value().get(), 9u);
  // The reference is to the list's own element, not a copy.
  EXPECT_EQ(&banding_index(counts, 0, kCellCountName).value().get(), &counts[0]);
  struct Case {
    std::uint64_t index;
    std::string_view name;
  };
  // Index 2 is the first one past the two elements. 2^32 is there because cutting it to 32 bits
  // would give 0, a valid index.
  for (const Case c : {Case{2, kCellCountName}, Case{UINT64_MAX, kDistilValueName}, Case{1ull << 32, kFrontierName},
                       Case{5, kAxisTemplateName}, Case{2, kFrontierDoneName}, Case{2, kDistilIndexName},
                       Case{3, kDistilKeyName}, Case{2, kDistilWeightName}, Case{2, kDistilPriorName},
                       Case{2, kDistilAnchorName}}) {
    const auto got = banding_index(std::span<const std::uint64_t>(counts), c.index, c.name);
    ASSERT_FALSE(got.has_value());
    expect_internal(got.error(), index_error(std::string(c.name)));
  }
  // An empty list has no valid index, so 0 already fails, here with another element type.
  const std::vector<FeatureSet> keys;
  expect_internal(banding_index(keys, 0, kDistilKeyName).error(), "banding: distil key index out of range");
}

TEST(BandRows, RowCountIsTheNumberOfWeights) {
  BandRows rows;
  // Two rows of four cells each: a count taken from the inner lists would give 4, not 2.
  rows.cells = {{0, 1, 2, 3}, {1, 1, 1, 1}};
  rows.weights = {0.5, 0.25};
  EXPECT_EQ(rows.n_rows(), 2u);
}

TEST(BandingOptions, DefaultsAndFieldOrder) {
  // The values are given by position, so swapping two fields in the struct shows up here even when
  // both have the same type, as with max_select_rows and pseudo_rows.
  const BandingOptions o{0.5, 10, 0.01, 7, 40, 1.0, 99};
  EXPECT_EQ(o.tolerance, 0.5);
  EXPECT_EQ(o.max_select_rows, 10u);
  EXPECT_EQ(o.pseudo_rows, 7u);
  EXPECT_EQ(o.seed, 99u);
  const BandingOptions d;
  EXPECT_EQ(d.tolerance, 0.75);
  EXPECT_EQ(d.max_select_rows, 60000u);
  EXPECT_EQ(d.pseudo_share, 0.01);
  EXPECT_EQ(d.pseudo_rows, 20000u);
  EXPECT_EQ(d.distil_sweeps, 40u);
  EXPECT_EQ(d.unit_factor, 1.0);
  EXPECT_EQ(d.seed, 0u);
  // With an infinite default, no finite value exceeds the cap unless a caller sets one.
  EXPECT_EQ(BandingInputs{}.mse_cap, std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace vostrel::banding
