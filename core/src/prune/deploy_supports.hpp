#pragma once
// The supports a K-class model realizes, with their purified variance summed
// over the classes, and the variance-share filter that thins a keep-set by
// those variances.
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"
#include "error/ids.hpp"
#include "explain/measure.hpp"
#include "prune/keep_budget.hpp"
#include "scoring/multiclass.hpp"

namespace vostrel {

// A support (sorted raw ids) and its purified variance.
using SupportVariance = std::pair<FeatureSet, double>;

// Every class bank built ungated with the default overflow settings, in
// parallel; dense tables then factored effects of each class, class by class,
// summed per support. One entry per support, ascending; no class gives none.
// `weights` are the row mass only under ExposureMarginals.
Result<std::vector<SupportVariance>> mc_supports(const MultiClassModel& model, const BinnedMatrix& design,
                                                 const RefMeasure& measure,
                                                 std::optional<std::span<const float>> weights);

struct VarianceShareSplit {
  KeepSet kept;     // keep-set order
  KeepSet dropped;  // keep-set order
};

// A keep entry passes when it is a main effect and main effects are exempt
// (`prune_main_effects` false), or when its share max(v, 0) / T of the whole
// list's positive variance is at least `min_share`; a support the list lacks
// fails. Inactive (everything kept) for an empty list, a `min_share` not > 0
// or a total not > 0.
VarianceShareSplit filter_min_variance_share(std::span<const FeatureSet> keep,
                                             std::span<const SupportVariance> supports, double min_share,
                                             bool prune_main_effects);

}  // namespace vostrel
