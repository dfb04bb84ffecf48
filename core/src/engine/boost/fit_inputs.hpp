#pragma once
// What a fit hands the boosting engine beside its configuration, design and
// targets, and the observer protocol of the round loop.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "config/boost_config.hpp"
#include "config/credibility_floor.hpp"
#include "config/interaction_config.hpp"
#include "engine/boost/stop_record.hpp"
#include "loss/objective.hpp"

namespace vostrel {

// The direction a monotone constraint asks of one feature.
enum class MonotoneDirection : std::uint8_t { Increasing, Decreasing, None };

// Monotone constraints keyed by feature name ("f{axis}"), visited in byte-wise
// key order.
using MonotoneMap = std::map<std::string, MonotoneDirection>;

// The per-fit inputs. Slices are borrowed for the length of the engine call;
// the objective outlives it.
struct FitInputs {
  InteractionConfig interaction{};
  const Objective* objective = nullptr;
  std::optional<std::span<const float>> weight;
  std::optional<std::span<const float>> exposure;
  MonotoneMap monotone;
  CredibilityFloor credibility{};
  // One byte per fit row, 1 = held out for early stopping; only 0 and 1 occur.
  std::optional<std::span<const std::uint8_t>> fixed_holdout;
  std::optional<std::span<const std::uint32_t>> bag_groups;
  std::uint64_t seed = 0;
};

// One observer event, sent after every round that added a tree.
struct FitProgress {
  std::uint32_t bag = 0;
  std::uint32_t trees = 0;  // rounds that added a tree, this one included
  std::uint32_t n_trees = 0;
  double train_deviance = 0.0;
  std::optional<double> eval_deviance;
};

// The observer of a fit, shared by every copy of its configuration; it may
// be called from several bag threads at once and takes its own locks. True
// asks the booster to stop.
struct ProgressHook {
  std::function<bool(const FitProgress&)> on_progress;
};

}  // namespace vostrel
