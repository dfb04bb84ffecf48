#include "scoring/softmax.hpp"

#include <cmath>
#include <limits>

namespace vostrel {

Result<void> softmax_rows(std::span<float> scores, std::uint64_t n, std::uint64_t k, std::string_view kind) {
  if (n == 0 || k == 0) return {};
  for (std::uint64_t r = 0; r < n; ++r) {
    std::uint64_t base = 0, end = 0;
    if (__builtin_mul_overflow(r, k, &base)) return fail(internal_error(str_cat(kind, " proba base overflow")));
    if (__builtin_add_overflow(base, k, &end)) return fail(internal_error(str_cat(kind, " proba end overflow")));
    if (end > scores.size()) return fail(internal_error(str_cat(kind, " proba row escaped")));
    float* row = scores.data() + base;
    float m = -std::numeric_limits<float>::infinity();
    for (std::uint64_t j = 0; j < k; ++j)
      if (row[j] > m) m = row[j];
    if (!std::isfinite(m)) m = 0.0f;
    float sum = 0.0f;
    for (std::uint64_t j = 0; j < k; ++j) {
      float x = row[j] - m;
      // NaN passes the clamp and stays NaN, which makes the row uniform.
      x = x < -30.0f ? -30.0f : (x > 30.0f ? 30.0f : x);
      row[j] = std::exp(x);
      sum += row[j];
    }
    if (std::isfinite(sum) && sum > 0.0f) {
      for (std::uint64_t j = 0; j < k; ++j) row[j] = row[j] / sum;
    } else {
      const float u = 1.0f / static_cast<float>(k);
      for (std::uint64_t j = 0; j < k; ++j) row[j] = u;
    }
  }
  return {};
}

}  // namespace vostrel
