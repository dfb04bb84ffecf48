/*
 * Checks partition_rows, which adds one bit to the leaf id of the rows a split sends left, against
 * a plain loop over goes_left. The same column, starting ids and row list are run at several pool
 * widths, first alone and then with each of two follow-up outputs, per-chunk leaf counts and rows
 * grouped by leaf. Both outputs are compared with references computed from the finished leaf ids.
 * A last test covers row numbers beyond the column or the leaf map.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/split/partition.hpp"
#include "fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using namespace testing_trees;

enum class RowShape { All, EveryFifthOut, RunThenGaps, Shuffled };

struct PartitionCase {
  const char* name;
  RowShape shape;
  std::uint8_t bin_le;
  bool missing_left;
};

class PartitionRows : public ::testing::TestWithParam<PartitionCase> {};

// Rows are collected in ascending order. EveryFifthOut drops 0, 5, 10 and so on; RunThenGaps keeps
// everything below 20000 and then multiples of 3, starting at 20001. Shuffled keeps every row but
// reorders the list with a fixed seed, so failures repeat.
std::vector<std::uint32_t> row_list(RowShape shape, std::size_t n) {
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < n; ++r) {
    const bool keep = shape == RowShape::EveryFifthOut ? r % 5 != 0
                      : shape == RowShape::RunThenGaps ? (r < 20000 || r % 3 == 0)
                                                       : true;
    if (keep) rows.push_back(r);
  }
  if (shape == RowShape::Shuffled) std::shuffle(rows.begin(), rows.end(), std::mt19937_64(5));
  return rows;
}

// Every listed row gains the bit exactly when goes_left says so, every other
// row keeps its byte, at every width; codes cover 0..255 and run lengths cut
// across the 8192-row chunks and the 16-byte blocks.
TEST_P(PartitionRows, MatchesGoesLeftAtEveryWidth) {
  const PartitionCase c = GetParam();
  // 28683 rows: three full chunks and a last one of 4107, which is 256 blocks of 16 plus 11 left
  // over.
  const std::size_t n = 3 * 8192 + 4100 + 7;
  std::vector<std::uint8_t> col(n);
  std::mt19937_64 rng(11);
  // About a quarter of the codes are drawn from 0 to 2 alone, so the cases with thresholds 0 and 1
  // get plenty of rows on both sides.
  for (auto& b : col) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() % 3 : rng() % 256);
  std::vector<std::uint8_t> start(n);
  for (auto& l : start) l = static_cast<std::uint8_t>(rng() % 4);
  const std::vector<std::uint32_t> rows = row_list(c.shape, n);
  const Split split{0, c.bin_le, c.missing_left};
  // Starting ids use the two low bits, 0 to 3, so bit 4 is free and the results lie in 0 to 7. A
  // row with id 2 that goes left becomes 6.
  const std::uint8_t bit = 4;
  std::vector<std::uint8_t> want = start;
  for (std::uint32_t r : rows)
    if (goes_left(split, col[r])) want[r] |= bit;
  for (std::size_t width : kWidths) {
    std::vector<std::uint8_t> leaf = start;
    const auto got = in_pool(width, [&] { return partition_rows(col, split, bit, rows, leaf); });
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    ASSERT_EQ(leaf, want) << "width " << width;
  }
  // What the pass hands on: every chunk's rows per leaf id, or the rows
  // grouped by leaf as the scan after it would group them.
  std::vector<std::uint32_t> want_counts(((rows.size() + kHistChunkRows - 1) / kHistChunkRows) * 8, 0);
  // The chunk comes from the position in the list, not from the row number, which matters once
  // rows are dropped or shuffled. Leaf 6 in chunk 1 is counted in slot 1 * 8 + 6 = 14.
  for (std::size_t i = 0; i < rows.size(); ++i) ++want_counts[(i / kHistChunkRows) * 8 + want[rows[i]]];
  hist_fold::PassBuffers want_group;
  const auto want_scan = hist_fold::scan_rows(rows, want, kHistChunkRows, 8, want_group);
  ASSERT_TRUE(want_scan.has_value());
  for (std::size_t width : kWidths) {
    std::vector<std::uint8_t> leaf = start;
    ChunkLeafCounts counts;
    // Must cover the ids after the split, 0 to 7, and not just the four present before it.
    counts.n_ids = 8;
    PartitionFollow count_follow;
    count_follow.counts = &counts;
    auto got = in_pool(width, [&] { return partition_rows(col, split, bit, rows, leaf, count_follow); });
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    ASSERT_EQ(leaf, want);
    EXPECT_EQ(counts.counts, want_counts) << "width " << width;
    // Restores the ids from before the split; bits left by the counting pass would hide a grouping
    // pass that failed to set them.
    leaf = start;
    hist_fold::PassBuffers group;
    hist_fold::RowScan scan;
    PartitionFollow group_follow;
    group_follow.group = &group;
    group_follow.group_ids = 8;
    group_follow.scan = &scan;
    got = in_pool(width, [&] { return partition_rows(col, split, bit, rows, leaf, group_follow); });
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    ASSERT_EQ(leaf, want);
    ASSERT_TRUE(std::equal(scan.ix.bounds.begin(), scan.ix.bounds.end(), want_scan->ix.bounds.begin(),
                           want_scan->ix.bounds.end()))
        << "width " << width;
    // Compares just the first rows.size() entries, the part that holds grouped rows.
    EXPECT_TRUE(std::equal(group.grouped.begin(), group.grouped.begin() + rows.size(), want_group.grouped.begin()));
  }
}

// Thresholds 0, 254 and 255 sit at the ends of the byte range, and 128 is past what a signed byte
// can hold, so a signed comparison would show.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PartitionRows,
    ::testing::Values(PartitionCase{"all_le100_missing_left", RowShape::All, 100, true},
                      PartitionCase{"all_le0_missing_right", RowShape::All, 0, false},
                      PartitionCase{"all_le255_missing_right", RowShape::All, 255, false},
                      PartitionCase{"all_le1_missing_left", RowShape::All, 1, true},
                      PartitionCase{"gaps_le254_missing_left", RowShape::EveryFifthOut, 254, true},
                      PartitionCase{"run_then_gaps_le7", RowShape::RunThenGaps, 7, false},
                      PartitionCase{"shuffled_le128_missing_left", RowShape::Shuffled, 128, true}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(PartitionRows, RowsBeyondTheColumnOrTheMapFail) {
  const std::vector<std::uint8_t> col(100, 3);
  std::vector<std::uint8_t> leaf(100, 0), short_leaf(50, 0);
  // Row 100 is one past the last column code. Row 60 has a code but no entry in the 50-entry map,
  // so each list reaches a different error after two valid rows.
  const std::vector<std::uint32_t> past_col{1, 2, 100}, past_map{1, 2, 60};
  const Split split{0, 5, false};
  auto a = partition_rows(col, split, 1, past_col, leaf);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(to_string(a.error()), to_string(internal_error("split bin")));
  auto b = partition_rows(col, split, 1, past_map, short_leaf);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(to_string(b.error()), to_string(internal_error("leaf set")));
}

}  // namespace
}  // namespace vostrel
