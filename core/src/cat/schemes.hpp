#pragma once
// Leakage-safe training encodings: leave-one-out, k-fold and ordered target
// statistics. Each row's value is computed from statistics that exclude it.
#include <cstdint>
#include <span>
#include <vector>

#include "cat/encoder_fit.hpp"
#include "cat/records.hpp"
#include "cat/training_prior/training_prior.hpp"
#include "error/error.hpp"

namespace vostrel {

// Weighted Welford step with observation t of weight d > 0.
inline void moments_add(LevelMoments& m, double t, double d) {
  const double w = m.weight + d;
  if (!(w > 0.0)) {
    m = {};
    return;
  }
  const double delta = t - m.mean;
  m.mean = m.mean + delta * d / w;
  m.m2 = m.m2 + m.weight * (delta * delta) * d / w;
  m.weight = w;
}

// Chan's merge of two disjoint sets of observations.
inline LevelMoments moments_merge(const LevelMoments& a, const LevelMoments& b) {
  const double w = a.weight + b.weight;
  if (!(w > 0.0)) return {};
  const double delta = b.mean - a.mean;
  LevelMoments out;
  out.mean = a.mean + delta * b.weight / w;
  out.m2 = a.m2 + b.m2 + a.weight * (delta * delta) * b.weight / w;
  out.weight = w;
  return out;
}

// Rule for a row's value from its visible level moments and a prior.
Result<float> shrink_with_prior(const LevelMoments& m, float prior, float strength);

// Level ids are the first-appearance numbering of the row level labels.
Result<std::vector<float>> loo_statistics(std::span<const std::uint32_t> level_ids,
                                          std::uint32_t n_levels, std::span<const RowTerm> terms,
                                          Smooth smooth);

Result<std::vector<float>> kfold_statistics(std::span<const std::uint32_t> level_ids,
                                            std::uint32_t n_levels, std::span<const RowTerm> terms,
                                            Smooth smooth, std::uint64_t seed, std::uint32_t k);

Result<std::vector<float>> ordered_statistics(std::span<const std::uint32_t> level_ids,
                                              std::uint32_t n_levels,
                                              std::span<const RowTerm> terms, Smooth smooth,
                                              std::uint64_t seed, std::uint32_t n_perms);

// The fold of every row (k >= 2).
Result<std::vector<std::uint32_t>> kfold_assignment(std::size_t n_rows, std::uint64_t seed,
                                                    std::uint32_t k);
// The visiting order of one permutation.
Result<std::vector<std::uint32_t>> ordered_permutation(std::size_t n_rows, std::uint64_t seed,
                                                       std::uint32_t perm);

}  // namespace vostrel
