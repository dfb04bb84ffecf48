#pragma once
// The selection records of the multiclass deploy pipeline (ranked path and
// fold vote) and the deploy report assembled from every stage's record. No
// Python dependency.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/boost/multiclass/mc_round.hpp"
#include "engine/boost/stop_record.hpp"
#include "error/error.hpp"
#include "prune/deploy_supports.hpp"
#include "prune/keep_budget.hpp"
#include "prune/prune_records.hpp"
#include "prune/rebalance.hpp"
#include "report/adjustment_reports.hpp"
#include "serialize/json_value.hpp"

namespace vostrel::py {

enum class Selector : std::uint8_t { RankedPath, CvFoldVote, SingleSplitWalk };

// "ranked_path", "cv_fold_vote", "single_split_walk".
std::string_view selector_label(Selector s);

// What a selector hands back: the selection record, the selection report
// (ranked path and fold vote only) and which selector made them.
struct SelectionOutcome {
  PruneReport record;
  std::optional<JsonValue> report;
  Selector selector = Selector::SingleSplitWalk;
};

// The largest support length in `kept`, capped at 255; 0 when empty.
std::uint8_t effective_order_of(std::span<const FeatureSet> kept);

// The record of a ranked path: `kept` as given, nothing dropped, no path,
// delta 0.0, and one score per census support with the census variance as
// both mean gain and variance.
PruneReport ranked_path_record(std::span<const FeatureSet> kept, std::span<const SupportVariance> census,
                               bool prune_main_effects);

// The ranked path's report object plus "min_variance_share" and
// "dropped_low_share"; a failure is "could not serialize path report: {}".
Result<JsonValue> ranked_path_selection_value(const RankedPathReport& path, double min_share,
                                              std::span<const FeatureSet> dropped_low_share);

// The record of a fold vote: `kept` the canonical form of the aggregation's
// entries in their order; per census support the mean and standard error of
// the fold gains found for it (fold order, then entry order), the census
// variance; the census supports not kept dropped; no path; delta NaN.
PruneReport fold_vote_record(std::span<const FeatureSet> kept_entries,
                             std::span<const SupportVariance> census,
                             std::span<const std::optional<PruneReport>> fold_reports, bool prune_main_effects);

// Every record the deploy report is made from; absent pieces are left out.
struct DeployReportParts {
  const SelectionOutcome* selection = nullptr;
  std::uint64_t cv_folds = 0;
  bool prune_main_effects = false;
  const RebalanceReport* rebalance = nullptr;
  std::optional<std::span<const BandingReport>> banding;
  std::optional<std::span<const StopRecord>> fit_report;  // the deploy model's first class, when it has some
  std::optional<CellRefitReport> cell_refit;
  const BoxBudgetReport* box_budget = nullptr;      // when the option is not 0
  const TableBudgetReport* table_budget = nullptr;  // when the option is not 0
};

// The compact text, keys in byte order at every level, non-finite numbers
// null. The first piece that cannot be made names its serialization error;
// one that could not be had stays out of memory under the same text.
Result<std::string> deploy_report_text(const DeployReportParts& parts);

}  // namespace vostrel::py
