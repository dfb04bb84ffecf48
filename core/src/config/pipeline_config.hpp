#pragma once
// The ensemble and the optional per-fit stages of a booster.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vostrel {

// Candidate lists of a greedy-selection library.
struct HpGrid {
  std::vector<std::uint16_t> max_bin;
  std::vector<float> lambda;
  std::vector<float> learning_rate;
  std::vector<std::uint32_t> n_trees;
  std::vector<std::uint8_t> max_interaction_order;
  std::vector<float> random_strength;

  friend bool operator==(const HpGrid&, const HpGrid&) = default;
};

// Settings of the out-of-bag cell refit.
struct CellRefit {
  double base = 0.0;
  double gamma = 2.0;

  friend bool operator==(const CellRefit&, const CellRefit&) = default;
};

struct OuterBag {
  std::uint16_t n_bags = 0;
  float bag_subsample = 1.0f;
  std::optional<CellRefit> cell_refit;

  friend bool operator==(const OuterBag&, const OuterBag&) = default;
};

struct GreedySelect {
  std::uint16_t library_size = 0;
  std::uint16_t selection_bags = 0;
  std::uint8_t seed_top_n = 0;
  HpGrid grid;

  friend bool operator==(const GreedySelect&, const GreedySelect&) = default;
};

// Off | OuterBag | GreedySelect; only the active variant's record is meaningful.
struct EnsembleMode {
  enum class Tag : std::uint8_t { Off, OuterBag, GreedySelect };
  Tag tag = Tag::Off;
  OuterBag outer_bag{};
  GreedySelect greedy_select{};

  static EnsembleMode off() { return {}; }
  static EnsembleMode outer(OuterBag b) {
    EnsembleMode m;
    m.tag = Tag::OuterBag;
    m.outer_bag = std::move(b);
    return m;
  }
  static EnsembleMode greedy(GreedySelect g) {
    EnsembleMode m;
    m.tag = Tag::GreedySelect;
    m.greedy_select = std::move(g);
    return m;
  }

  friend bool operator==(const EnsembleMode& a, const EnsembleMode& b) {
    if (a.tag != b.tag) return false;
    switch (a.tag) {
      case Tag::Off: return true;
      case Tag::OuterBag: return a.outer_bag == b.outer_bag;
      case Tag::GreedySelect: return a.greedy_select == b.greedy_select;
    }
    return false;
  }
};

// Ridge refit of the leaf values.
struct RefitConfig {
  std::optional<std::uint32_t> every_k_trees;  // no option sets a period
  float l2 = 0.0f;
  std::uint8_t max_iter = 5;

  friend bool operator==(const RefitConfig&, const RefitConfig&) = default;
};

// Tree dropout.
struct DartConfig {
  float drop_rate = 0.0f;
  bool normalize = true;  // fixed by the bindings

  friend bool operator==(const DartConfig&, const DartConfig&) = default;
};

// Nesterov/AGBM acceleration; the constructor never builds one.
struct AgbmConfig {
  friend bool operator==(const AgbmConfig&, const AgbmConfig&) = default;
};

struct PipelineConfig {
  EnsembleMode ensemble{};
  std::optional<RefitConfig> refit;
  std::optional<DartConfig> dart;
  float random_strength = 0.0f;
  bool reanchor = false;
  bool reanchor_slope = false;
  std::optional<AgbmConfig> agbm;

  friend bool operator==(const PipelineConfig&, const PipelineConfig&) = default;
};

}  // namespace vostrel
