#pragma once
// The out-of-bag ranked path of a K-class outer-bag fit: realized supports
// ranked by purified variance and admitted under the hierarchy rule, nested
// prefixes of geometric sizes scored by their out-of-bag multinomial
// deviance from one evidence pass per class, and the size chosen on that path.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "engine/boost/multiclass/mc_round.hpp"
#include "error/error.hpp"
#include "explain/measure.hpp"
#include "prune/bags.hpp"
#include "prune/deploy_supports.hpp"
#include "prune/keep_budget.hpp"
#include "prune/prune_records.hpp"
#include "scoring/multiclass.hpp"

namespace vostrel {

struct RankedAdmissions {
  KeepSet base;        // kept whatever the path: the main effects, unless they are ranked too
  KeepSet admissions;  // admission order, each support once
  std::vector<std::uint64_t> sizes;  // ascending prefix lengths of `admissions`, always 0 and n
};

// Candidates (interactions, plus main effects when `prune_main_effects`)
// ranked by the total-order key of their variance descending, ties by support;
// a support of three or more features waits until every support one feature
// smaller is admitted, and with `prune_main_effects` an admitted interaction
// brings its realized main effects in just before itself.
RankedAdmissions ranked_path_admissions(std::span<const SupportVariance> supports, std::uint64_t path_steps,
                                        bool prune_main_effects);

// {0, n} and min(round(n^(i / (s - 1))), n) for i < s, s = max(path_steps, 2),
// ascending without repeats.
std::vector<std::uint64_t> ranked_path_sizes(std::uint64_t n, std::uint64_t path_steps);

// Per class, in class order, the out-of-bag sums of `groups`, and the shared
// per-row count of out-of-bag bags. `class_bags` holds one runtime bag record
// per class (null for none); `class_fit_bins` the training-time categorical
// bins of each class's fit rows, which a model with categorical features needs
// to score those rows (empty for a loaded model).
struct MultiClassOobEvidence {
  std::vector<OobGroupSums> classes;
  std::vector<std::uint32_t> counts;
};

Result<MultiClassOobEvidence> multiclass_oob_jury(const MultiClassModel& model,
                                                  std::span<const OuterBagState* const> class_bags,
                                                  const BinnedMatrix& design, const RefMeasure& measure,
                                                  std::optional<std::span<const float>> row_mass,
                                                  std::span<const KeepSet> groups, bool with_full,
                                                  std::span<const std::vector<FitCategoricalBins>> class_fit_bins = {});

struct RankedPathOptions {
  std::uint64_t path_steps = 32;
  double path_fraction = 1.0;
  double path_tolerance = 0.0;
  std::uint64_t min_oob_rows = 0;
  bool prune_main_effects = false;
};

// The first minimum of `v`, moved later to the later of the first step that
// recovers `fraction` of the drop to it and the first within `tolerance` of
// it, when `fraction` < 1 and there is a drop.
std::size_t choose_path_step(std::span<const double> v, double fraction, double tolerance);

struct RankedPath {
  KeepSet keep;  // the base, then the chosen prefix of the admissions
  RankedPathReport report;
};

// `design`, `labels` and `weights` cover the fit rows in fit order. None (no
// error) when the model has no class, a class has no bag record with a
// membership, or fewer rows than `min_oob_rows` are out of bag for some bag.
Result<std::optional<RankedPath>> multiclass_ranked_path(const MultiClassModel& model,
                                                         std::span<const OuterBagState* const> class_bags,
                                                         const BinnedMatrix& design,
                                                         std::span<const std::uint32_t> labels,
                                                         std::span<const float> weights, const RefMeasure& measure,
                                                         std::span<const SupportVariance> supports,
                                                         const RankedPathOptions& options,
                                                         std::span<const std::vector<FitCategoricalBins>> class_fit_bins = {});

// The runtime bag record of every class of an outer-bag fit, each with its
// own copy of the shared membership; empty for a single fit.
Result<std::vector<OuterBagState>> multiclass_bag_states(const MultiClassFit& fit);

}  // namespace vostrel
