#pragma once
// Fully corrective ridge refit of every tree's leaf values at once: Newton
// iterations on the training deviance, each solving one ridge-regularised
// system in all leaf values by a jittered Cholesky factorisation and taking
// the solution through a backtracking line search. Splits and tree weights
// are held fixed. The normal-matrix fill, the factorisation and the forward
// solve run on the pool with every sum in its serial order, so the result
// does not depend on the pool width. The cost grows with T^2 (fill) and T^3
// (factorisation) for T trees: see core/src/engine/boost/ridge/README.md.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/pipeline_config.hpp"
#include "data/grid/binned_matrix.hpp"
#include "engine/mod/tree.hpp"
#include "engine/split/split.hpp"
#include "error/error.hpp"
#include "loss/objective.hpp"

namespace vostrel {

// The leaf slots the refit addresses per tree (a depth-3 table).
inline constexpr std::uint32_t kRefitSlots = 8;

struct RefitContext {
  const Objective* objective = nullptr;
  const BinnedMatrix* binned = nullptr;
  std::span<const float> y;
  std::span<const float> weight;
  std::span<const std::uint32_t> rows;  // training rows
  std::optional<std::span<const float>> offsets;
  std::optional<std::span<const MonotoneSign>> monotone;
  float f0 = 0.0f;
};

// What one call did, for tests and the bench.
struct RefitTrace {
  std::uint32_t iterations = 0;        // Newton systems solved
  std::uint32_t accepted = 0;          // iterations whose line search accepted a try
  std::uint32_t last_tries = 0;        // tries of the last line search
  std::uint32_t jitter_attempts = 0;   // factorisation attempts of the last iteration
  std::uint32_t factor_attempts = 0;   // factorisation attempts of all iterations
  // Wall time by step, summed over the iterations.
  double fill_seconds = 0.0;         // gradients and the normal system
  double factor_seconds = 0.0;       // copies and factorisations
  double solve_seconds = 0.0;        // triangular solves
  double line_search_seconds = 0.0;  // deviances, raw scores and write-back
};

// Refuses, as invalid input, a refit of n_trees trees whose buffers would not
// fit in the memory this process may use (`process_memory_limit`: physical
// memory, RLIMIT_AS, RLIMIT_DATA, the cgroup's limit) or whose size
// overflows; the fit calls it before the first round when the final tree
// count is known.
Result<void> check_refit_size(std::size_t n_rows, std::size_t n_trees, std::size_t n_train);

Result<void> refit_leaves(const std::optional<RefitConfig>& setting, const RefitContext& ctx,
                          std::vector<WeightedTree>& trees, std::vector<float>& raw, RefitTrace* trace = nullptr);

Result<std::uint8_t> leaf_membership_lookup(std::span<const std::uint8_t> membership, std::size_t row,
                                            std::size_t tree, std::size_t n_trees);

Result<std::vector<double>> collect_refit_theta(std::span<const WeightedTree> trees, std::size_t p);

Result<std::vector<float>> refit_raw_from_theta(std::optional<std::span<const float>> offsets, float f0,
                                                std::span<const WeightedTree> trees,
                                                std::span<const std::uint8_t> membership, std::size_t n_trees,
                                                std::span<const double> theta);

// Cholesky factor of a packed lower triangle (entry (i, j), j <= i, at
// i(i+1)/2 + j) with `shift` added to its diagonal when not zero, written to
// `l` (same layout; `a` is left as it is); false when a pivot is not finite
// and positive. The factor has the same bits at every pool width.
Result<bool> cholesky_packed(std::span<const double> a, double shift, std::span<double> l, std::size_t p);

// Solves L L^T x = b for a factor from cholesky_packed; false on a bad pivot.
// `work` (the triangle's size) is overwritten. Same bits at every pool width.
Result<bool> cholesky_solve_packed(std::span<const double> l, std::size_t p, std::span<const double> b,
                                   std::span<double> x, std::span<double> work);

}  // namespace vostrel
