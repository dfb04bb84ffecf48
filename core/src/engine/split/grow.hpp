#pragma once
// Growth of one oblivious tree per round: per level, histograms, the shared
// split and the partition of the sampled rows; then the leaf values.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/hist/fold.hpp"
#include "engine/hist/histogram.hpp"
#include "engine/hist/quant.hpp"
#include "engine/mod/tree.hpp"
#include "config/credibility_floor.hpp"
#include "data/grid/binned_matrix.hpp"
#include "loss/objective.hpp"
#include "engine/split/leaf.hpp"
#include "engine/split/split.hpp"
#include "error/error.hpp"
#include "error/ids.hpp"
#include "util/bitset256.hpp"

namespace vostrel {

// Per raw feature id, the bins used as cuts by earlier trees of a fit; a raw
// id beyond the list has no cuts.
struct RealizedCuts {
  std::vector<BinSet256> per_raw;
};

// Storage sized by rows that a fit's growths reuse from tree to tree
// (faulting in fresh pages for every tree cost about as much as quantizing).
// The fit owns it and drops it when it ends, so no buffer sized by rows
// outlives its fit, and no lock guards it: one growth uses it at a time, and
// growths at once (the classes of a multiclass round) each have their own.
// A growth that runs as a pool task then makes no buffer sized by rows: one
// made and freed there would stay in that worker's allocator arena.
struct GrowScratch {
  // The level passes' grouping of the rows by leaf; once the last level's
  // passes are done, the last partition's grouping that the leaf sums read.
  hist_fold::PassBuffers level;
  QuantGradHess quant;  // the quantized pairs
  // A level's smaller children's rows, taken back when the level is done.
  std::vector<std::uint32_t> sibling_rows;
  // The partitions' leaf counts per row chunk, taken back when the growth ends.
  std::vector<std::uint32_t> leaf_counts;
  // A leaf map for the caller to lend each growth (spare_map) and take back
  // from the grown tree once it is done with it; a growth that grows no tree
  // puts its map back here itself.
  std::vector<std::uint8_t> leaf_map;
  // The leaf map of a refit over the training rows (refit_leaf_map): the
  // grown tree's own map, of its sample's rows, is still read after it.
  std::vector<std::uint8_t> refit_map;
};

struct GrowParams {
  std::optional<double> max_delta_step;
  bool budget_prior = false;
  double table_budget_beta = 0.0;
  std::uint64_t table_budget_cells = 0;
  double table_budget_order_shrink = 1.0;
  double lambda = 1.0;
  double l1_leaf = 0.0;
  double learning_rate = 0.05;
  double min_split_gain = 0.0;
  double interaction_gain_hurdle = 0.0;
  std::uint64_t seed = 0;
  double random_strength = 0.0;
  std::optional<std::vector<FeatureSet>> interaction_groups;
  std::optional<std::vector<MonotoneSign>> monotone;
  const RealizedCuts* realized_cuts = nullptr;
  CredibilityFloor credibility;
  std::uint32_t round = 0;
  std::uint8_t hist_precision = 0;  // 1: quantized
  bool hessian_weighted_smoothing = false;
  bool unit_weights = true;
  bool sibling_subtraction = true;
  std::uint8_t max_interaction_order = 8;
  std::uint8_t max_depth = 6;
  // Not a setting: the fit's reused storage; without it each growth allocates its own.
  GrowScratch* scratch = nullptr;
  // Not a setting: without a credibility floor the full-precision level passes
  // sum only g and h (the softmax booster's class trees).
  bool gh_only_levels = false;
  // Not a setting: the fit found every code of its design below its axis's
  // bin count (codes_below_bins), so the level passes skip that check.
  bool codes_checked = false;
};

struct GrownTree {
  ObliviousTree tree;
  std::vector<std::uint8_t> leaf_of_row;  // rows outside the sample stay 0
  double first_split_gain = 0.0;
};

// The hurdle reference the engine keeps across trees.
struct HurdleReference {
  std::optional<double> reference_gain;
  bool adaptive = false;
};

SplitParams split_params(const GrowParams& p);

// The gain a new-feature split at level k must reach: off at the root, with
// a non-positive factor or before any gain; h * g1 in fixed mode; in adaptive
// mode scaled by the feature count and the first gain against the reference.
Hurdle interaction_hurdle(const GrowParams& p, std::span<const double> gains, std::size_t n_used_raw, std::uint64_t k,
                          HurdleReference ref);
LeafParams leaf_params(const GrowParams& p);

// A root histogram counted beforehand (for several trees over the same rows
// at once) and the candidate axes it covers.
struct ReadyRoot {
  std::vector<std::uint32_t> axes;
  LevelHistogram hist;
};

// The candidate axes of a tree's root level.
std::vector<std::uint32_t> root_candidates(const HistDesign& design, std::span<const FeatureId> axis_raw,
                                           std::span<const std::uint32_t> offered_axes, const GrowParams& params);

// Whether the growth takes a leaf's weight sum from its row count.
bool wsum_from_counts(const GrowParams& params);

// axis_raw: the raw feature of every model axis (the provenance order).
// spare_map: the leaf map of an earlier growth, whose storage the new map
// reuses (its contents are discarded). root: the root level's full-precision
// histogram, used when it covers the root's candidates.
Result<std::optional<GrownTree>> grow_tree(const HistDesign& design, std::span<const FeatureId> axis_raw,
                                           std::span<const float> g, std::span<const float> h,
                                           std::span<const std::uint32_t> rows,
                                           std::span<const std::uint32_t> offered_axes, const GrowParams& params,
                                           HurdleReference hurdle_ref,
                                           std::optional<std::span<const float>> weights,
                                           std::vector<std::uint8_t> spare_map = {},
                                           std::optional<ReadyRoot> root = std::nullopt);

// One growth of grow_tree taken a level at a time, so that several trees over
// the same rows (the classes of a softmax round) can grow level by level side
// by side; each step makes exactly the computation grow_tree makes for that
// level. start, then step until done, then finish. The design's columns,
// every span and the settings are borrowed for the growth's life.
class TreeGrowth {
 public:
  TreeGrowth(const HistDesign& design, std::span<const FeatureId> axis_raw, std::span<const float> g,
             std::span<const float> h, std::span<const std::uint32_t> rows,
             std::span<const std::uint32_t> offered_axes, const GrowParams& params, HurdleReference hurdle_ref,
             std::optional<std::span<const float>> weights, std::vector<std::uint8_t> spare_map = {},
             std::optional<ReadyRoot> root = std::nullopt);
  ~TreeGrowth();
  TreeGrowth(const TreeGrowth&) = delete;
  TreeGrowth& operator=(const TreeGrowth&) = delete;

  Result<void> start();
  bool done() const;
  // The next level: its histograms, split and partition; done once the depth
  // is reached or no candidate splits. `alongside`: the trees whose levels
  // share the pool in this step (this one included), so that its passes cut
  // their tasks for a share of the pool and not for all of it.
  Result<void> step(std::size_t alongside = 1);
  Result<std::optional<GrownTree>> finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Tests: whether a level's new features may be stood in for by cells
// subtracted from the level before (on by default), and how often a
// stand-in left their rows uncounted or they were counted after all, so far
// in the process.
struct LevelBoundCounts {
  std::size_t skipped = 0;
  std::size_t counted = 0;
};
void level_bound_for_testing(bool on);
LevelBoundCounts level_bound_counts_for_testing();

// The fit-design form: axis raw features from the matrix's provenance.
Result<std::optional<GrownTree>> grow_tree(const BinnedMatrix& x, const GradHess& gh,
                                           std::span<const std::uint32_t> rows,
                                           std::span<const std::uint32_t> offered_axes, const GrowParams& params,
                                           HurdleReference hurdle_ref,
                                           std::optional<std::span<const float>> weights,
                                           std::optional<ReadyRoot> root = std::nullopt);

// Refits the tree's leaves over rows of the matrix with the growth's pipeline.
Result<void> refit_leaf_map(const BinnedMatrix& x, const GradHess& gh, std::span<const std::uint32_t> rows,
                            ObliviousTree& tree, const GrowParams& params);

Result<std::vector<std::pair<double, double>>> budget_prior_candidates(const HistDesign& design,
                                                                      std::span<const FeatureId> axis_raw,
                                                                      std::span<const std::uint32_t> candidates,
                                                                      std::span<const std::uint32_t> used_axes,
                                                                      const GrowParams& params);

Result<ObliviousTree> assemble_grown_tree(std::vector<Split> splits, std::vector<float> leaves,
                                          std::span<const FeatureId> axis_raw);

}  // namespace vostrel
