/*
 * Tracks the best evaluation deviance of a growing ensemble, signals when too many trees have
 * passed without improvement, and restores the best round. Each round, the deviance from
 * early_stop_buffers goes into early_stop_update, which either records a new best with its
 * snapshot or tests the patience. After the last round early_stop_truncate uses that state to cut
 * the trees back.
 */
#include "engine/boost/round/early_stop.hpp"

#include <algorithm>
#include <cmath>

#include "engine/boost/numeric.hpp"
#include "util/alloc.hpp"

namespace vostrel {

Result<double> early_stop_buffers(const Objective& objective, std::span<const float> y, std::span<const float> raw,
                                  std::span<const float> weight, std::span<const std::uint64_t> rows,
                                  EarlyStopBuffers& buffers) {
  buffers.y.clear();
  buffers.raw.clear();
  buffers.weight.clear();
  VOSTREL_CHECK(try_reserve(buffers.y, rows.size(), "early-stop y eval"));
  VOSTREL_CHECK(try_reserve(buffers.raw, rows.size(), "early-stop raw eval"));
  VOSTREL_CHECK(try_reserve(buffers.weight, rows.size(), "early-stop weight eval"));
  // The three buffers are filled in step, so position i means the same row in each.
  for (std::uint64_t r : rows) {
    if (r >= y.size()) return fail(internal_error("early-stop y eval row escaped"));
    if (r >= raw.size()) return fail(internal_error("early-stop raw eval row escaped"));
    if (r >= weight.size()) return fail(internal_error("early-stop weight eval row escaped"));
    buffers.y.push_back(y[r]);
    buffers.raw.push_back(raw[r]);
    buffers.weight.push_back(weight[r]);
  }
  const float d = VOSTREL_TRY(objective.deviance(buffers.y, buffers.raw, buffers.weight));
  return static_cast<double>(d);
}

// With rounds = 100 and factor 0.5, a best of 30 trees gives 15, raised to 50; 160 trees give 80;
// 1000 trees give 500, cut to 100. With rounds = 20 the raise to 50 is cut back to 20.
std::uint64_t early_stop_patience(std::uint32_t rounds, std::optional<double> adaptive, std::uint64_t best_trees) {
  if (!adaptive.has_value()) return rounds;
  std::uint64_t p = saturating_u64(std::ceil(static_cast<double>(best_trees) * *adaptive));
  if (p < std::min<std::uint64_t>(rounds, 50)) p = 50;
  return std::min<std::uint64_t>(p, rounds);
}

Result<std::vector<float>> agbm_tree_alphas(std::span<const WeightedTree> trees) {
  std::vector<float> out;
  VOSTREL_CHECK(try_reserve(out, trees.size(), "AGBM alpha"));
  for (const WeightedTree& t : trees) {
    if (!std::isfinite(t.weight)) return fail(CoreError::invalid_input("AGBM tree alpha must be finite"));
    out.push_back(t.weight);
  }
  return out;
}

Result<void> agbm_check_alphas(std::span<WeightedTree> trees, std::span<const float> alphas) {
  if (alphas.size() != trees.size()) {
    return fail(CoreError::shape_mismatch("AGBM alpha vector length does not match tree count"));
  }
  for (std::size_t i = 0; i < trees.size(); ++i) {
    if (!std::isfinite(alphas[i])) return fail(CoreError::invalid_input("AGBM alpha must be finite"));
    trees[i].weight = alphas[i];
  }
  return {};
}

// state.best must be seeded before the first call, since its default of 0 is beaten only by a
// negative deviance.
Result<bool> early_stop_update(EarlyStopState& state, const EarlyStopRule& rule, double d,
                               std::span<const WeightedTree> trees) {
  // With factor 0.99 and best 200, d must be below 198. A NaN deviance never improves.
  if (d < rule.improve_factor * state.best) {
    // The snapshot comes first, so if it fails best and best_trees still describe the previous
    // best round.
    switch (rule.snapshot) {
      case SnapshotKind::None:
        break;
      case SnapshotKind::Alphas:
        state.snapshot = VOSTREL_TRY(agbm_tree_alphas(trees));
        break;
      case SnapshotKind::FullCopy: {
        std::vector<WeightedTree> copy;
        VOSTREL_CHECK(try_reserve(copy, trees.size(), "early-stop snapshot"));
        copy.assign(trees.begin(), trees.end());
        state.snapshot = std::move(copy);
        break;
      }
    }
    state.best = d;
    state.best_trees = trees.size();
    state.stop = false;
    return true;
  }
  const std::uint64_t p = early_stop_patience(rule.rounds, rule.adaptive, state.best_trees);
  // The test keeps the unsigned difference from wrapping when there are fewer trees than at the
  // best round.
  const std::uint64_t since = trees.size() > state.best_trees ? trees.size() - state.best_trees : 0;
  // Best at 40 trees with patience 10 stops at 50 trees.
  if (since >= p) state.stop = true;
  return false;
}

Result<bool> early_stop_truncate(EarlyStopState& state, std::vector<WeightedTree>& trees) {
  if (state.best_trees >= trees.size()) return false;
  const auto b = static_cast<std::size_t>(state.best_trees);
  if (auto* full = std::get_if<std::vector<WeightedTree>>(&state.snapshot)) {
    // The copy is moved out of the state, so this restore works once per snapshot.
    trees = std::move(*full);
  } else if (auto* alphas = std::get_if<std::vector<float>>(&state.snapshot)) {
    // Cut first, because agbm_check_alphas requires as many trees as saved weights.
    trees.resize(b);
    VOSTREL_CHECK(agbm_check_alphas(trees, *alphas));
  } else {
    // No snapshot was kept, so the first b trees are taken to be unchanged since the best round
    // and dropping the rest is enough.
    trees.resize(b);
  }
  return true;
}

}  // namespace vostrel
