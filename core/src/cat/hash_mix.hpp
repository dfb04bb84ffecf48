#pragma once
// The stateless hash keys of the categorical schemes: fold draws, permutation
// keys and treap priorities all come from the SplitMix64 finaliser of a key
// built from the seed and the item's index.
#include <cstdint>

#include "util/rng.hpp"

namespace vostrel::cat_hash {

inline constexpr std::uint64_t kRowMul = 0x94D049BB133111EBULL;
inline constexpr std::uint64_t kSalt = 0xBCB9652190787C9DULL;
inline constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

inline std::uint64_t fold_hash(std::uint64_t row, std::uint64_t seed) {
  return rng::mix((row * kRowMul) ^ seed ^ kSalt);
}

inline std::uint64_t permutation_key(std::uint64_t row, std::uint64_t seed, std::uint64_t perm) {
  return rng::mix((row * kRowMul) ^ seed ^ kSalt ^ (perm * kGolden));
}

inline std::uint64_t node_priority(std::uint64_t index) {
  return rng::mix((index * kGolden) ^ kSalt);
}

}  // namespace vostrel::cat_hash
