/*
 * Reduces per-fold deviances to a mean and standard error, prices path steps, and builds the
 * strict containment lattice that tells which tables may be dropped. The greedy walk takes the
 * lattice once and lowers its superset counts as tables go. Afterwards best_path_step finds the
 * least cost, and within_threshold_step picks the smallest step under a threshold derived from it.
 * Both price steps through candidate_cost, so their costs are comparable.
 */
#include "prune/walk.hpp"

#include <algorithm>
#include <cmath>

#include "parallel/parallel.hpp"
#include "util/float_key.hpp"

namespace vostrel {

FoldStats fold_stats(std::span<const double> d) {
  const std::size_t n = d.size();
  if (n == 0) return {std::numeric_limits<double>::quiet_NaN(), 0.0};
  double sum = 0.0;
  for (const double v : d) sum += v;
  const double mean = sum / static_cast<double>(n);
  // One value would make n - 1 zero and the division below 0/0.
  if (n == 1) return {mean, 0.0};
  double sq = 0.0;
  for (const double v : d) sq += (v - mean) * (v - mean);
  const double nn = static_cast<double>(n);
  // For {1, 2, 3} the mean is 2 and sq is 2, so this gives sqrt(2 / 2 / 3), about 0.577.
  return {mean, std::sqrt(sq / (nn - 1.0) / nn)};
}

double candidate_cost(const PruneParams& params, const PrunePathStep& step) {
  double cost = step.mean_deviance;
  // A NaN, infinite, zero or negative lambda adds no charge; an infinite one times zero boxes
  // would turn the cost into NaN.
  if (std::isfinite(params.lambda_boxes) && params.lambda_boxes > 0.0)
    cost += params.lambda_boxes * static_cast<double>(step.n_boxes);
  if (std::isfinite(params.lambda_tables) && params.lambda_tables > 0.0) {
    // 0 and 1 charge every arity; 8 and above the arity-8 entry only.
    const std::size_t first = std::min<std::size_t>(std::max<std::uint8_t>(params.table_min_arity, 1) - 1, 7);
    // With table_min_arity 3, first is 2, so the sum starts at the arity-3 entry.
    std::uint32_t k = 0;
    for (std::size_t a = first; a < step.n_tables_by_arity.size(); ++a)
      k = walk_detail::saturating_add(k, step.n_tables_by_arity[a]);
    cost += params.lambda_tables * static_cast<double>(k);
  }
  return cost;
}

std::optional<PathPick> best_path_step(std::span<const PrunePathStep> path, const PruneParams& params) {
  std::optional<PathPick> best;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const double cost = candidate_cost(params, path[i]);
    if (!best || total_less(cost, best->cost)) best = PathPick{i, cost};
  }
  return best;
}

std::optional<std::size_t> within_threshold_step(std::span<const PrunePathStep> path, const PruneParams& params,
                                                 double threshold) {
  std::optional<std::size_t> pick;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The negated test also skips a NaN cost, and a NaN threshold rejects every step, leaving the
    // pick empty.
    if (!(candidate_cost(params, path[i]) <= threshold)) continue;
    if (!pick || path[i].n_tables < path[*pick].n_tables) pick = i;
  }
  return pick;
}

namespace {

bool contains_all(const FeatureSet& small, const FeatureSet& big) {
  for (const FeatureId id : small)
    if (std::find(big.begin(), big.end(), id) == big.end()) return false;
  return true;
}

}  // namespace

SupportLattice support_lattice(std::span<const FeatureSet> supports) {
  const std::size_t n = supports.size();
  SupportLattice out;
  out.superset_count.assign(n, 0);
  out.subsets.resize(n);
  // Each candidate's subset list is its own task (the scan is quadratic in the
  // candidates); the counts are then summed on the calling thread.
  parallel::for_each_index(n, [&](std::size_t j) {
    // Task j writes only its own presized list, so no lock is needed. The strict size test keeps
    // duplicate supports from containing each other.
    for (std::size_t i = 0; i < n; ++i)
      if (i != j && supports[i].size() < supports[j].size() && contains_all(supports[i], supports[j]))
        out.subsets[j].push_back(static_cast<std::uint32_t>(i));
  });
  // Supports {1}, {2}, {1,2} give subsets[2] = {0, 1} and counts {1, 1, 0}.
  for (const std::vector<std::uint32_t>& subs : out.subsets)
    for (const std::uint32_t i : subs) ++out.superset_count[i];
  return out;
}

std::vector<FeatureSet> kept_supports(std::span<const FeatureSet> supports, std::span<const FeatureSet> dropped) {
  std::vector<FeatureSet> gone(dropped.begin(), dropped.end());
  // Sorts a copy for the binary search, leaving the caller's drop order intact.
  std::sort(gone.begin(), gone.end());
  std::vector<FeatureSet> out;
  for (const FeatureSet& u : supports)
    if (!std::binary_search(gone.begin(), gone.end(), u)) out.push_back(u);
  return out;
}

std::optional<std::uint8_t> max_support_order(std::span<const FeatureSet> supports) {
  std::optional<std::uint8_t> best;
  for (const FeatureSet& u : supports) {
    // Capped before narrowing, since a size of 256 would wrap to 0.
    const auto order = static_cast<std::uint8_t>(std::min<std::size_t>(u.size(), 255));
    if (!best || order > *best) best = order;
  }
  return best;
}

bool ranks_before(double mean_a, const FeatureSet& a, double mean_b, const FeatureSet& b) {
  const std::uint64_t ka = total_key(mean_a);
  const std::uint64_t kb = total_key(mean_b);
  if (ka != kb) return ka < kb;
  return a < b;
}

}  // namespace vostrel
