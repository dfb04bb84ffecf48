#pragma once
// The per-bag random stream of the boosting engine: a pure function of
// (seed, bag, tag, key), so bag draws do not depend on scheduling.
#include <cstdint>

#include "util/rng.hpp"

namespace vostrel {

constexpr rng::Pcg64 seed_bag_rng(std::uint64_t seed, std::uint32_t bag, std::uint8_t tag, std::uint32_t key) {
  const std::uint64_t x = seed ^ (std::uint64_t{bag} * rng::kPhi) ^ (std::uint64_t{tag} * rng::kC1) ^
                          (std::uint64_t{key} * rng::kC2);
  return rng::Pcg64::from_seed(rng::mix(x));
}

}  // namespace vostrel
