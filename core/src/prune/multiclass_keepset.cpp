/*
 * Applies one keep-set to all classes of a softmax model and returns a tables-only model. The
 * class banks are built first, per-support totals over them drive the box budget and then the
 * table budget, and each bank is cut down to the supports that survive. The cut banks are scored
 * on the rows so that the intercept shifts make up for what was dropped. A requested rebalance
 * then starts from those shifted scores, and its deltas are added before the banks become table
 * models.
 */
#include "prune/multiclass_keepset.hpp"

#include <algorithm>
#include <utility>

#include "engine/boost/fit_checks.hpp"
#include "error/format.hpp"
#include "explain/bank_arith.hpp"
#include "explain/bank_scoring.hpp"
#include "parallel/parallel.hpp"
#include "prune/reanchor.hpp"
#include "prune/multiclass_banks.hpp"
#include "prune/multiclass_reanchor.hpp"
#include "prune/multiclass_rebalance.hpp"
#include "util/alloc.hpp"

namespace vostrel {

Result<MultiClassKeepsetResult> apply_multiclass_keepset(const MultiClassModel& model, const BinnedMatrix& matrix,
                                                         std::span<const std::uint32_t> labels,
                                                         std::span<const float> weights, const RefMeasure& measure,
                                                         std::span<const FeatureSet> keep, bool rebalance,
                                                         std::uint64_t max_boxes, std::uint64_t max_tables,
                                                         std::uint8_t min_arity, const BoxRanking& box_rank,
                                                         FitBins fit_bins) {
  const std::size_t n = matrix.n_rows;
  if (labels.size() != n || weights.size() != n)
    return fail(CoreError::shape_mismatch(
        str_cat("keepset reanchor: labels ", labels.size(), " / w ", weights.size(), " != serve rows ", n)));
  // The ids are checked against class 0's raw feature count, so a model without classes has
  // nothing to check against and skips this.
  if (!model.classes.empty()) VOSTREL_CHECK(check_keep_ids(keep, raw_feature_count(model.classes[0].provenance)));
  // The re-anchoring leaves every intercept unmoved on a NaN weight total and
  // follows a negative weight: either would pass silently as a deployed model.
  VOSTREL_CHECK(check_row_values(Loss::Softmax, RowValues{{}, weights, std::nullopt, std::nullopt}));
  // The view borrows from mass, which the rebalance reads again further down, so both live to the
  // end of the function.
  const std::optional<std::vector<float>> mass = exposure_measure_weights(measure, weights, std::nullopt);
  const std::optional<std::span<const float>> mass_view =
      mass ? std::optional<std::span<const float>>(*mass) : std::nullopt;
  const std::size_t k = model.classes.size();
  std::vector<TableBank> banks = VOSTREL_TRY(multiclass_class_banks(model, matrix, measure, mass_view));

  // Every per-support map sums over the classes, so a support is kept or
  // dropped in all of them together.
  std::vector<const TableBank*> all;
  // These pointers aim into banks, so the vector must not grow while the support maps are being
  // built.
  for (const TableBank& b : banks) all.push_back(&b);
  const std::map<FeatureSet, std::uint64_t> counts = support_box_counts(all);
  Budgeted<BoxBudgetReport> boxes =
      apply_box_budget(keep, counts, support_factored_variances(all), max_boxes, box_rank);
  // The table budget starts from what the box budget kept, so a support dropped there can't come
  // back here.
  Budgeted<TableBudgetReport> tables =
      apply_table_budget(boxes.kept, support_variances(all), max_tables, min_arity, box_rank);
  recount_box_budget(boxes.report, tables.kept, counts);
  // Must follow both budgets, because the box counts and variances above are totals over the full
  // banks.
  for (TableBank& b : banks) b = retain_supports(b, tables.kept);

  // Scored after the cut, so the columns already lack the dropped tables and the shifts are fitted
  // to the model that will be served.
  std::vector<std::vector<double>> columns =
      VOSTREL_TRY(parallel::collect(k, [&](std::size_t c) -> Result<std::vector<double>> {
        std::vector<double> col;
        VOSTREL_CHECK(try_resize(col, n, "keepset scores", 0.0));
        VOSTREL_CHECK(score_bank_into(banks[c], model.classes[c].schema.cat_encoders.encoders, matrix, col));
        return col;
      }));
  const std::vector<double> shifts =
      VOSTREL_TRY(reanchor_multiclass_intercepts(columns, labels, weights, "keepset reanchor"));
  const std::size_t shifted = std::min(k, shifts.size());
  for (std::size_t c = 0; c < shifted; ++c) banks[c].f0 += shifts[c];

  MultiClassKeepsetResult out;
  if (rebalance) {
    // The columns were scored with the old intercepts; adding the shifts brings them level with
    // the banks before the rebalance reads both. With a shift of 0.05, a row score of 1.00 becomes
    // 1.05.
    for (std::size_t c = 0; c < shifted; ++c)
      for (double& v : columns[c]) v += shifts[c];
    MultiClassRebalanced done = VOSTREL_TRY(
        rebalance_multiclass(model, banks, columns, matrix, labels, weights, measure, mass_view, fit_bins));
    // Without deltas the banks stay as re-anchored, and the report is still returned.
    if (done.deltas) {
      const std::size_t m = std::min({done.deltas->size(), k, done.shifts.size()});
      for (std::size_t c = 0; c < m; ++c) {
        VOSTREL_CHECK(add_bank_assign(banks[c], (*done.deltas)[c]));
        banks[c].f0 += done.shifts[c];
      }
    }
    out.rebalance = std::move(done.report);
  }
  // Frees one double per row and class before the table models are built.
  columns.clear();

  std::vector<TableModel> classes;
  const std::size_t built = std::min(k, banks.size());
  // Each bank is moved from here, so none may be read after this loop.
  for (std::size_t c = 0; c < built; ++c) classes.push_back(build_table_model(model.classes[c], std::move(banks[c])));
  out.model = VOSTREL_TRY(assemble_multiclass_tables(model, std::move(classes)));
  out.boxes = std::move(boxes.report);
  out.tables = std::move(tables.report);
  return out;
}

Result<MultiClassTableModel> mc_apply_keepset(const MultiClassModel& model, const BinnedMatrix& matrix,
                                              std::span<const std::uint32_t> labels, std::span<const float> weights,
                                              const RefMeasure& measure, std::span<const FeatureSet> keep,
                                              FitBins fit_bins) {
  MultiClassKeepsetResult done = VOSTREL_TRY(
      apply_multiclass_keepset(model, matrix, labels, weights, measure, keep, false, 0, 0, 3, BoxRanking{}, fit_bins));
  // The model is a member of done, so without the move it would be copied.
  return std::move(done.model);
}

}  // namespace vostrel
