#pragma once
// A deploy report with every piece, as the deploy pipeline hands them over: a
// walked selection of two path steps, an adopted rebalance, both budgets,
// three banding reports, one stop record and a declined cell refit.
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "lib/deploy/deploy_report.hpp"
#include "support/feature_sets.hpp"

namespace vostrel::test {

using py::DeployReportParts;
using py::Selector;
using py::SelectionOutcome;

struct DeployReportFixture {
  SelectionOutcome selection;
  RebalanceReport rebalance;
  BoxBudgetReport boxes{};
  TableBudgetReport tables{};
  std::vector<BandingReport> banding = std::vector<BandingReport>(3);
  std::vector<StopRecord> stops = std::vector<StopRecord>(1);

  DeployReportFixture() {
    selection.record.kept = {fs({0})};
    selection.record.dropped = {fs({0, 1})};
    selection.record.effective_order = 1;
    const PrunePathStep step0{3, 12, {2, 1}, std::nullopt, 1.5, 0.25};
    const PrunePathStep step1{2, 8, {2}, fs({0, 1}), 1.25, std::numeric_limits<double>::quiet_NaN()};
    selection.record.path = {step0, step1};
    selection.record.table_scores = {TableScore{fs({0}), 1, 0.5, 0.1, 2.0, true, true}};
    selection.record.delta_vs_full = 0.25;
    selection.selector = Selector::SingleSplitWalk;
    rebalance.adopted = true;
    rebalance.step = 1.0;
    stops[0].trees_kept = 40;
    stops[0].rounds_trained = 41;
  }
  DeployReportFixture(const DeployReportFixture&) = delete;  // the parts point into it
  DeployReportFixture& operator=(const DeployReportFixture&) = delete;

  DeployReportParts parts() const {
    DeployReportParts p;
    p.selection = &selection;
    p.cv_folds = 0;
    p.rebalance = &rebalance;
    p.banding = std::span<const BandingReport>(banding);
    p.fit_report = std::span<const StopRecord>(stops);
    p.cell_refit = CellRefitReport{0.0, 0, 0, 2, 100};
    p.box_budget = &boxes;
    p.table_budget = &tables;
    return p;
  }
};

}  // namespace vostrel::test
