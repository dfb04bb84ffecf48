#pragma once
// The partition of a level: every listed row that goes left at the level's
// split gains the level's bit in its leaf index.
#include <cstdint>
#include <span>

#include "engine/hist/fold.hpp"
#include "engine/hist/level.hpp"
#include "engine/mod/tree.hpp"
#include "error/error.hpp"

namespace vostrel {

// Sets `bit` in leaf_of_row[r] for every row r of `rows` that goes left at
// `split`, reading the split axis's codes `col`. Row lists hold distinct
// rows, so the fixed row chunks run on the pool and write disjoint bytes.
Result<void> partition_rows(std::span<const std::uint8_t> col, const Split& split, std::uint8_t bit,
                            std::span<const std::uint32_t> rows, std::span<std::uint8_t> leaf_of_row);

// What the partition's pass also does for the pass that follows it, chunk by
// kHistChunkRows chunk of the rows, once a chunk's leaves are final: count
// each chunk's rows of every leaf id (the next level's sibling split), or
// group them by leaf (the leaf sums after the last level).
struct PartitionFollow {
  ChunkLeafCounts* counts = nullptr;  // counts->n_ids set by the caller
  hist_fold::PassBuffers* group = nullptr;
  std::size_t group_ids = 0;
  hist_fold::RowScan* scan = nullptr;  // what the grouping found
};

Result<void> partition_rows(std::span<const std::uint8_t> col, const Split& split, std::uint8_t bit,
                            std::span<const std::uint32_t> rows, std::span<std::uint8_t> leaf_of_row,
                            const PartitionFollow& follow);

}  // namespace vostrel
