#pragma once
// Row softmax of a multiclass raw-score matrix (n rows x K classes, row-major),
// shared by the tree-model and tables-model kinds; `kind` is the text prefix
// of the failure texts ("multiclass" or "multiclass tables").
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "error/error.hpp"

namespace vostrel {

Result<void> softmax_rows(std::span<float> scores, std::uint64_t n, std::uint64_t k, std::string_view kind);

// Rows a softmax block holds.
inline constexpr std::size_t kSoftmaxBlockRows = 256;

// The one softmax rule, over up to kSoftmaxBlockRows rows whose scores are
// at(i, j) (row i, class j), overwritten with the probabilities. Each row's
// operations run in the same order whatever the layout; the loops run over
// the rows of a class innermost, so that a layout with a class's rows side
// by side (and a whole block of them) takes them a vector at a time.
template <class At>
void softmax_kernel(At&& at, std::size_t n, std::size_t k) {
  float m[kSoftmaxBlockRows];
  float sum[kSoftmaxBlockRows];
  std::fill(m, m + n, -std::numeric_limits<float>::infinity());
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = 0; i < n; ++i) m[i] = at(i, j) > m[i] ? at(i, j) : m[i];
  for (std::size_t i = 0; i < n; ++i) {
    m[i] = std::isfinite(m[i]) ? m[i] : 0.0f;
    sum[i] = 0.0f;
  }
  for (std::size_t j = 0; j < k; ++j) {
    // NaN passes the clamp and stays NaN, which makes the row uniform.
    for (std::size_t i = 0; i < n; ++i) {
      const float x = at(i, j) - m[i];
      at(i, j) = x < -30.0f ? -30.0f : (x > 30.0f ? 30.0f : x);
    }
    for (std::size_t i = 0; i < n; ++i) at(i, j) = std::exp(at(i, j));
    for (std::size_t i = 0; i < n; ++i) sum[i] += at(i, j);
  }
  const float u = 1.0f / static_cast<float>(k);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      const bool ok = std::isfinite(sum[i]) && sum[i] > 0.0f;
      at(i, j) = ok ? at(i, j) / sum[i] : u;
    }
}

}  // namespace vostrel
