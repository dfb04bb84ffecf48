#pragma once
// Row-major walks over a product grid (last axis fastest), shared by every
// banding loop over cells, bands or blocks.
#include <cstdint>
#include <span>

namespace vostrel::banding {

// Steps a row-major index; false once every combination is done.
inline bool next_combination(std::span<std::uint64_t> index, std::span<const std::uint64_t> extents) {
  for (std::size_t k = index.size(); k-- > 0;) {
    if (++index[k] < extents[k]) return true;
    index[k] = 0;
  }
  return false;
}

}  // namespace vostrel::banding
