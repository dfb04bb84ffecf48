#pragma once
// Early stopping of one booster on its early-stopping rows: the evaluation,
// the strict-improvement rule with patience counted in trees, the snapshot
// of the best round and the cut back to it.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "engine/mod/tree.hpp"
#include "error/error.hpp"
#include "loss/objective.hpp"
#include "scoring/tree_layout.hpp"

namespace vostrel {

// The three reusable gathers of the evaluated rows.
struct EarlyStopBuffers {
  std::vector<float> y;
  std::vector<float> raw;
  std::vector<float> weight;
};

// The weighted total deviance of the listed rows, widened to float64. The
// buffers are refilled in place and keep their capacity between calls.
Result<double> early_stop_buffers(const Objective& objective, std::span<const float> y, std::span<const float> raw,
                                  std::span<const float> weight, std::span<const std::uint64_t> rows,
                                  EarlyStopBuffers& buffers);

// Patience in trees: the fixed rounds, or with an adaptive factor f the
// saturated ceil(best_trees * f), raised to 50 when below min(rounds, 50) and
// never above rounds.
std::uint64_t early_stop_patience(std::uint32_t rounds, std::optional<double> adaptive, std::uint64_t best_trees);

// What early stopping keeps of the best round: nothing (trees never change
// once added), every tree weight (variants that rewrite weights) or a full
// copy (variants that rewrite earlier leaves).
enum class SnapshotKind : std::uint8_t { None, Alphas, FullCopy };

struct EarlyStopState {
  double best = 0.0;  // weighted total deviance
  std::uint64_t best_trees = 0;
  bool stop = false;
  std::variant<std::monostate, std::vector<float>, std::vector<WeightedTree>> snapshot;
};

struct EarlyStopRule {
  double improve_factor = 1.0;  // 1 - early_stopping_min_delta
  std::uint32_t rounds = 0;
  std::optional<double> adaptive;
  SnapshotKind snapshot = SnapshotKind::None;
};

// One round's update from the evaluation deviance d with `trees` in the
// ensemble. Returns whether the round improved.
Result<bool> early_stop_update(EarlyStopState& state, const EarlyStopRule& rule, double d,
                               std::span<const WeightedTree> trees);

// The tree weights in order; every one must be finite.
Result<std::vector<float>> agbm_tree_alphas(std::span<const WeightedTree> trees);

// Writes the weights back in order, checking each (trees before a failing one
// are already written).
Result<void> agbm_check_alphas(std::span<WeightedTree> trees, std::span<const float> alphas);

// Cuts the ensemble back to the best round when it holds more trees.
// Returns whether anything was cut.
Result<bool> early_stop_truncate(EarlyStopState& state, std::vector<WeightedTree>& trees);

}  // namespace vostrel
