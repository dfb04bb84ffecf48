#pragma once
// The multiclass deploy pipeline behind `_Booster.fit_multiclass_pruned`: the
// deploy fit on all rows, one keep-set shared by every class bank (ranked
// path, fold vote or held-out split walk), its application with re-anchored
// intercepts, optional banding, and the deploy report. Runs on the pool the
// caller installed; every fit inside it has its pool widths cleared.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/boost/multiclass/mc_round.hpp"
#include "error/error.hpp"
#include "lib/deploy/deploy_job.hpp"
#include "lib/deploy/deploy_report.hpp"
#include "lib/booster/fit_multiclass.hpp"
#include "prune/prune_records.hpp"
#include "table_model/multiclass_tables.hpp"

namespace vostrel::py {

struct DeployResult {
  MultiClassTableModel model;
  std::string report;
};

// The whole pipeline; consumes the job.
Result<DeployResult> deploy_fit(DeployJob job);

// The deploy fit: copies of every input handed to fit_multiclass_design
// under `config` (the booster's own ensemble).
Result<MultiClassFit> fit_deploy_model(const PyBooster& config, const DeployJob& job);

// The held-out split walk: a selection fit on the complement of sel_rows,
// pruned on sel_rows; only the walk's report survives.
Result<PruneReport> deploy_split_selection(const DeployJob& job, std::span<const float> row_weights);

// The fold vote over the fold ids: the selection record and the
// aggregation's report as a JSON value.
Result<std::pair<PruneReport, JsonValue>> deploy_fold_selection(const DeployJob& job,
                                                                std::span<const float> row_weights,
                                                                const MultiClassModel& full_fit,
                                                                std::span<const SupportVariance> census);

// One optional report per fold id in 0..k_folds-1, in fold order, the folds
// run as parallel tasks; the first fold error wins and no fold starts after
// it. The slots are reserved before any fold runs.
Result<std::vector<std::optional<PruneReport>>> deploy_cv_folds(const DeployJob& job,
                                                                std::span<const float> row_weights,
                                                                const PyBooster& fold_config);

// Each column gathered at the rows as one parallel task, in column order;
// the first error recorded wins.
Result<std::vector<std::vector<float>>> gather_parallel_f32_columns(std::span<const std::vector<float>> columns,
                                                                    std::span<const std::uint32_t> rows);
Result<std::vector<std::vector<std::string>>> gather_parallel_label_columns(
    std::span<const std::vector<std::string>> columns, std::span<const std::uint32_t> rows);

// Shared by the two selection stages: the label columns or none; u64 rows narrowed to the gathers' u32
// (the models refuse more rows); a fit job with the options every fit
// shares; x, y, weight and cat_x gathered at the training rows in that order.
const std::vector<std::vector<std::string>>* labels_of(const DeployJob& job);
Result<std::vector<std::uint32_t>> narrow_rows(std::span<const std::uint64_t> rows);
MultiClassJob fit_job_base(const PyBooster& config, const DeployJob& job);
Result<void> gather_design(const DeployJob& job, std::span<const std::uint32_t> rows, MultiClassJob& m);

}  // namespace vostrel::py
