#pragma once
// The ceiling on the fold count of the cross-validated calls (the prune-fold
// methods and the multiclass deploy pipeline): every fold is a full fit, and
// the count sizes the per-fold results.
#include <cstdint>

#include "error/error.hpp"

namespace vostrel::py {

inline constexpr std::uint64_t kMaxFolds = 65536;

// Invalid input naming k_folds when it exceeds kMaxFolds.
inline Result<void> check_fold_count(std::uint64_t k_folds) {
  if (k_folds > kMaxFolds)
    return fail(CoreError::invalid_input(str_cat("k_folds ", k_folds, " exceeds the largest fold count ", kMaxFolds)));
  return {};
}

}  // namespace vostrel::py
