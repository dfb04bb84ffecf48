#pragma once
// Cross-validated table selection: the per-fold prune reports of a fold phase
// aggregated into one stable keep-set over the full-data fit's supports, with
// its selection report. Plain C++ (no Python), so the multiclass deploy
// pipeline calls it as `_Booster.fit_prune_selection` does.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "error/ids.hpp"
#include "prune/keep_budget.hpp"
#include "prune/prune_records.hpp"

namespace vostrel::py {

struct PruneSelection {
  KeepSet keep;        // ascending supports, each ascending
  std::string report;  // the compact selection report
};

// The keep-set over the canonical, non-empty, distinct `full_supports`: main
// effects sticky unless `prune_main_effects`, the stability rule (mean gain
// above `min_mean_gain`, kept or positive in at least `min_stability` of the
// folds), with `drop_z` the evidence rule topped up to `keep_budget`, then the
// hierarchy cascade and the closure over the candidates. Folds without a
// report are skipped; `fold_fidelity` is only echoed. The only failures are
// memory (internal) and the report text ("could not serialize prune
// selection report: {}").
Result<PruneSelection> aggregate_prune_selection(std::vector<std::vector<std::uint32_t>> full_supports,
                                                 std::span<const std::optional<PruneReport>> fold_reports,
                                                 double min_stability, double min_mean_gain,
                                                 std::optional<double> drop_z, std::uint64_t keep_budget,
                                                 bool fold_fidelity, bool prune_main_effects);

// The two hierarchy steps of the aggregation, for their own tests.
// Removes, pass by pass, every kept set of three or more features one of whose
// facets is not kept (facets tested against the set as it stood at the pass
// start); returns the removed sets in removal order.
std::vector<FeatureSet> prune_selection_cascade(std::set<FeatureSet>& keep_set);
// Inserts every candidate that is a non-empty proper subset of a kept set;
// returns the sets added, ascending.
std::vector<FeatureSet> prune_selection_closure(std::set<FeatureSet>& keep_set, const std::set<FeatureSet>& candidates);

}  // namespace vostrel::py
