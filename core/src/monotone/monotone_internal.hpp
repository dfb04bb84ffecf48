#pragma once
// Shared helpers of the monotone kernels.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "explain/bank.hpp"

namespace vostrel::monotone_detail {

inline CoreError repair_error(std::string_view label) {
  return internal_error(str_cat("monotone repair: ", label));
}

inline std::optional<std::uint64_t> mul_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
  return out;
}

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return UINT64_MAX;
  return out;
}

// The position of raw feature `raw` in a feature set.
inline std::optional<std::size_t> place_of(const FeatureSet& u, std::uint32_t raw) {
  for (std::size_t k = 0; k < u.size(); ++k) {
    if (u[k].value == raw) return k;
  }
  return std::nullopt;
}

// The raw ids of a feature set, in its order (at most eight).
inline std::vector<std::uint32_t> raw_id_list(const FeatureSet& u) {
  std::vector<std::uint32_t> out;
  for (const FeatureId id : u) out.push_back(id.value);
  return out;
}

}  // namespace vostrel::monotone_detail
