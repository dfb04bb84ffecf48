#pragma once
// The held-out selection walk without its deviance: candidate statistics, the
// greedy backward path over the containment lattice, the lazy evaluation of
// the drop from 1000 candidates on, the penalised cost and the standard-error
// pick. A caller supplies the evaluation of a bank state on its own folds, so
// the single-output walk (prune_bank) and the multiclass softmax walk share
// this one core.
//
// How a caller supplies its evaluation: an evaluator type E with
//
//   using Scratch = ...;                     // per-task working memory
//   Result<Scratch> make_scratch() const;    // once per parallel task, not per evaluation
//   // The held-out deviance (normalised) on fold `fold` of the current state
//   // without candidate `without` (none: the current state itself). Runs
//   // concurrently from several tasks: it may read the shared state and write
//   // only its scratch.
//   Result<double> evaluate_fold(std::optional<std::size_t> without, std::size_t fold,
//                                Scratch& scratch) const;
//   // Removes candidate c from the current state; runs on the calling thread
//   // while no evaluation runs.
//   Result<void> drop(std::size_t c);
//
// and calls run_prune_walk(candidates, n_folds, params, evaluator). Each
// (candidate, fold) pair is one parallel task, so a step with few droppables
// still fills the pool; the walk merges every result on the calling thread in
// candidate order, so the path is the same for every pool width.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "error/ids.hpp"
#include "parallel/parallel.hpp"
#include "prune/prune_records.hpp"
#include "util/alloc.hpp"

namespace vostrel {

// One table the walk may drop: dense tables in bank order, then factored effects.
struct WalkCandidate {
  FeatureSet u;
  std::uint32_t boxes = 0;  // 0 for a dense table
  double variance = 0.0;
};

// Mean Σd/n and standard error sqrt(Σ(d − mean)² / (n − 1) / n), 0 for n <= 1;
// the mean of no values is NaN.
struct FoldStats {
  double mean = 0.0;
  double se = 0.0;
};
FoldStats fold_stats(std::span<const double> d);

double candidate_cost(const PruneParams& params, const PrunePathStep& step);

struct PathPick {
  std::size_t index = 0;
  double cost = 0.0;
};
// The first step of strictly least cost under the total order; none for an empty path.
std::optional<PathPick> best_path_step(std::span<const PrunePathStep> path, const PruneParams& params);
// Among the steps of cost <= threshold, the first of fewest n_tables.
std::optional<std::size_t> within_threshold_step(std::span<const PrunePathStep> path, const PruneParams& params,
                                                 double threshold);

struct SupportLattice {
  std::vector<std::uint32_t> superset_count;         // candidates strictly containing candidate i
  std::vector<std::vector<std::uint32_t>> subsets;   // candidates strictly contained in candidate j
};
SupportLattice support_lattice(std::span<const FeatureSet> supports);

// The supports, in order, equal to no dropped support.
std::vector<FeatureSet> kept_supports(std::span<const FeatureSet> supports, std::span<const FeatureSet> dropped);
std::optional<std::uint8_t> max_support_order(std::span<const FeatureSet> supports);

// True when (mean a, support a) ranks before (mean b, support b): the total
// order of f64 values, exact ties to the lexicographically smaller support.
bool ranks_before(double mean_a, const FeatureSet& a, double mean_b, const FeatureSet& b);

// From this many candidates on the drop is chosen lazily, in blocks.
inline constexpr std::size_t kLazyWalkCandidates = 1000;
inline constexpr std::size_t kLazyWalkBlock = 16;

// Called when the greedy walk ends, with the instant it started.
using WalkStageHook = std::function<void(std::chrono::steady_clock::time_point walk_start)>;

// The report of a whole walk; table scores, path, choice, kept and dropped.
template <class E>
Result<PruneReport> run_prune_walk(std::span<const WalkCandidate> candidates, std::size_t n_folds,
                                   const PruneParams& params, E& evaluator, const WalkStageHook& on_walk_end = {});

}  // namespace vostrel

#include "prune/walk_impl.hpp"
