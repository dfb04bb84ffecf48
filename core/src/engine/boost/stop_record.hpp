#pragma once
// Why a booster stopped and its per-booster fit report, a runtime-only field
// of a fitted model (never saved). Kept free of engine dependencies so the
// model record can hold it.
#include <cstdint>
#include <string_view>
#include <vector>

namespace vostrel {

// The order is each reason's value in reports.
enum class StopReason : std::uint8_t { MaxTrees = 0, EarlyStopping = 1, NoSplit = 2, Callback = 3 };

constexpr std::string_view stop_reason_name(StopReason r) {
  switch (r) {
    case StopReason::MaxTrees: return "max_trees";
    case StopReason::EarlyStopping: return "early_stopping";
    case StopReason::NoSplit: return "no_split";
    case StopReason::Callback: return "callback";
  }
  return {};
}

struct StopRecord {
  std::vector<double> train_deviance_history;  // one per tree-adding round; empty without an observer
  std::vector<double> eval_deviance_history;   // one per tree-adding round; empty without early-stopping rows
  std::uint32_t trees_kept = 0;                // after truncation, saturating
  std::uint32_t rounds_trained = 0;            // rounds that added a tree
  StopReason reason = StopReason::MaxTrees;

  friend bool operator==(const StopRecord&, const StopRecord&) = default;
};

}  // namespace vostrel
