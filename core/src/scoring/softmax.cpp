/*
 * Turns a row-major score matrix into row probabilities in place, one block of rows at a time.
 */
#include "scoring/softmax.hpp"

namespace vostrel {

Result<void> softmax_rows(std::span<float> scores, std::uint64_t n, std::uint64_t k, std::string_view kind) {
  if (n == 0 || k == 0) return {};
  std::uint64_t total = 0;
  // A wrapped product could look small enough to pass the size test below.
  if (__builtin_mul_overflow(n, k, &total)) return fail(internal_error(str_cat(kind, " proba base overflow")));
  if (total > scores.size()) return fail(internal_error(str_cat(kind, " proba row escaped")));
  for (std::uint64_t r0 = 0; r0 < n; r0 += kSoftmaxBlockRows) {
    float* base = scores.data() + r0 * k;
    // The kernel's per-row arrays hold one block, so 300 rows run as 256 and then 44.
    softmax_kernel([&](std::size_t i, std::size_t j) -> float& { return base[i * k + j]; },
                  static_cast<std::size_t>(std::min<std::uint64_t>(kSoftmaxBlockRows, n - r0)),
                  static_cast<std::size_t>(k));
  }
  return {};
}

}  // namespace vostrel
