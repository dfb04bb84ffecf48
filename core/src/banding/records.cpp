/*
 * Multiplies from 1, so {3, 5} gives 15; a partial product past 64 bits fails even if a later
 * count is 0.
 */
#include "banding/records.hpp"

namespace vostrel::banding {

Result<std::uint64_t> checked_block_count(std::span<const std::uint64_t> band_counts) {
  std::uint64_t blocks = 1;
  for (const std::uint64_t n : band_counts) {
    if (__builtin_mul_overflow(blocks, n, &blocks))
      return fail(internal_error("banding: block count exceeds 64 bits"));
  }
  return blocks;
}

}  // namespace vostrel::banding
