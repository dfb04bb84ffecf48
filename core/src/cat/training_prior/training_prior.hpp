#pragma once
// The training prior: a treap over the levels of one encoder, each node
// carrying the merged moments of its subtree, so that the weighted mean of the
// rows it represents and the automatic strength are answered in logarithmic
// time after any level's moments change.
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace vostrel {

// Weighted moment summary of a set of levels.
struct PriorMoments {
  double weight = 0.0;
  double mean = 0.0;
  double between = 0.0;
  double within = 0.0;
  std::uint64_t count = 0;
  double min_mean = 0.0;
  double max_mean = 0.0;
  double min_weight = 0.0;
  double max_weight = 0.0;

  friend bool operator==(const PriorMoments&, const PriorMoments&) = default;
};

// One level's own moments: weight sum, weighted mean and sum of weighted squared
// deviations from that mean.
struct LevelMoments {
  double weight = 0.0;
  double mean = 0.0;
  double m2 = 0.0;
};

inline constexpr std::uint32_t kNoPriorNode = std::numeric_limits<std::uint32_t>::max();

struct PriorNode {
  std::uint32_t left = kNoPriorNode;
  std::uint32_t right = kNoPriorNode;
  double weight = 0.0;
  double mean = 0.0;
  double m2 = 0.0;
  PriorMoments moments{};
  std::uint64_t priority = 0;
};

// A subtree's range aggregate as the last query that walked it found it, with
// bounds on the root-weighted distances sqrt(weight) * |mean - center| of its
// levels: every level left out lies at most `out_bound` from that query's
// centre, every level taken at least `in_bound`. A later query whose centre
// and radius keep both sides on their side of the radius, on an unchanged
// subtree, takes the same levels and so the same merged moments.
struct RangeMemo {
  PriorMoments result{};
  double center = 0.0;
  double out_bound = 0.0;
  double in_bound = 0.0;
  bool valid = false;
};

// Nodes as they stood before a change, for putting a tree back exactly.
struct PriorUndoEntry {
  std::uint32_t index = 0;
  PriorNode node{};
  RangeMemo memo{};
};
struct PriorUndo {
  std::vector<PriorUndoEntry> log;
  std::vector<std::uint32_t> stamp;  // per node: the epoch it was last logged in
  std::uint32_t epoch = 0;
  std::uint32_t root = kNoPriorNode;
  bool recording = false;
  bool overflow = false;
};

// One node per level, the list index being the level index; a node is in the
// tree exactly when its own weight is above zero. `memo` holds one entry per
// node (or none, which turns memoised queries off); `path` is scratch room for
// one root-to-node path.
struct TrainingPrior {
  std::uint32_t root = kNoPriorNode;
  std::vector<PriorNode> nodes;
  std::vector<RangeMemo> memo;
  std::vector<std::uint32_t> path;
  PriorUndo undo;
};

struct PriorQuery {
  float prior = 0.0f;
  float strength = 0.0f;
};

Result<TrainingPrior> make_training_prior(std::uint64_t n_levels);
// Empties every node again without allocating.
void training_prior_reset(TrainingPrior& prior);

Result<void> training_prior_update(TrainingPrior& prior, std::uint64_t level, double weight, double mean,
                                   double m2);
// Sets every level's term at once (one entry per level, in level order). The
// tree, and so every merged moment, is the one updating the levels one by one
// gives, since it follows from the keys and priorities alone.
Result<void> training_prior_rebuild(TrainingPrior& prior, std::span<const LevelMoments> levels);
// Starts recording changes; a rollback then puts every node, memo and the root
// back as they stood at the mark. The rollback reports false when the record
// ran out of room; the tree is then as changed and must be set back by update.
Result<void> training_prior_mark(TrainingPrior& prior);
bool training_prior_rollback(TrainingPrior& prior);
// A copy, or an allocation failure.
Result<TrainingPrior> copy_training_prior(const TrainingPrior& prior);
// Memoises range aggregates in the prior between calls; the result is the one
// the plain range walk gives.
Result<PriorQuery> training_prior_query(TrainingPrior& prior, bool smooth_is_auto, float fixed_m);
Result<PriorMoments> training_prior_range(const TrainingPrior& prior, std::uint32_t subtree, double center,
                                          double radius2);

PriorMoments merge_moments(const PriorMoments& a, const PriorMoments& b);

// Tree operations on node indices.
Result<PriorNode*> prior_node(TrainingPrior& prior, std::uint32_t index);
Result<void> prior_pull(TrainingPrior& prior, std::uint32_t index);
struct PriorSplit {
  std::uint32_t below = kNoPriorNode;
  std::uint32_t rest = kNoPriorNode;
};
Result<PriorSplit> prior_split(TrainingPrior& prior, std::uint32_t subtree, std::uint32_t key_node);
Result<std::uint32_t> prior_merge(TrainingPrior& prior, std::uint32_t x, std::uint32_t y);
Result<std::uint32_t> prior_remove(TrainingPrior& prior, std::uint32_t subtree, std::uint32_t node);

}  // namespace vostrel
