/*
 * Turns a model and a keep list into a table model that holds only the surviving supports. The row
 * inputs are checked first, then the full bank is built once and supplies both the box counts and
 * variances for the budgets and the tables to retain. The box budget runs before the table budget,
 * which sees only its survivors. The retained bank and its row scores then travel together through
 * the optional level shift and the optional rebalance, and the resulting model is validated before
 * it is returned.
 */
#include "prune/keepset.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "engine/boost/fit_checks.hpp"
#include "error/format.hpp"
#include "explain/bank_scoring.hpp"
#include "explain/driver.hpp"
#include "parallel/interrupt.hpp"
#include "prune/reanchor.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

Result<void> check_rows(std::string_view name, std::size_t len, std::uint32_t n_rows) {
  if (len == n_rows) return {};
  return fail(CoreError::shape_mismatch(str_cat("keep-set ", name, " len ", len, " != n_rows ", n_rows)));
}

}  // namespace

Result<KeepsetResult> apply_keepset_budgeted(const Model& model, const BinnedMatrix& design,
                                             const Objective& objective, std::span<const FeatureSet> keep,
                                             const KeepsetInputs& in, const KeepsetBudgets& budgets) {
  const bool profile = std::getenv("VOSTREL_PROFILE") != nullptr;
  // Short or long row inputs would silently bias the intercept or drop mass.
  VOSTREL_CHECK(check_rows("y", in.y.size(), design.n_rows));
  VOSTREL_CHECK(check_rows("weight", in.w.size(), design.n_rows));
  if (in.offset) VOSTREL_CHECK(check_rows("exposure", in.offset->size(), design.n_rows));
  VOSTREL_CHECK(check_keep_ids(keep, raw_feature_count(model.provenance)));
  // The re-anchoring sums skip a shift whose totals are not positive, so a NaN
  // target or a NaN or negative weight would leave the level silently unmoved.
  VOSTREL_CHECK(check_row_values(objective.loss_kind().loss, RowValues{in.y, in.w, std::nullopt, in.offset}));

  // mass_view points into this vector, so it must outlive the bank build.
  const std::optional<std::vector<float>> mass = exposure_measure_weights(in.measure, in.w, in.offset);
  const std::optional<std::span<const float>> mass_view =
      mass ? std::optional<std::span<const float>>(*mass) : std::nullopt;
  const TableBank full = VOSTREL_TRY(explain_model(model, design, in.measure, OverflowPolicy{}, false, mass_view));
  VOSTREL_CHECK(parallel::check_interrupt());

  const TableBank* banks[] = {&full};
  Budgeted<BoxBudgetReport> boxes = apply_box_budget(keep, support_box_counts(banks),
                                                     support_factored_variances(banks), budgets.max_boxes,
                                                     budgets.box_rank);
  Budgeted<TableBudgetReport> tables = apply_table_budget(boxes.kept, support_variances(banks), budgets.max_tables,
                                                          budgets.min_arity, budgets.box_rank);
  const std::map<FeatureSet, std::uint64_t> counts = support_box_counts(banks);
  // The box report was filled before the table budget ran, so its after-counts would still include
  // supports which that budget dropped.
  recount_box_budget(boxes.report, tables.kept, counts);
  // A reference into tables that stays valid below, because only tables.report is moved out, not
  // tables.kept.
  const KeepSet& kept = tables.kept;

  TableBank retained = retain_supports(full, kept);
  std::vector<double> scores;
  VOSTREL_CHECK(try_resize(scores, design.n_rows, "keep-set scores", 0.0));
  VOSTREL_CHECK(score_bank_into(retained, model.schema.cat_encoders.encoders, design, scores));
  VOSTREL_CHECK(parallel::check_interrupt());
  // Records whether the shift really runs, not just whether it was asked for; the rebalance is
  // given this value.
  const bool reanchored = in.reanchor && objective.link() != Link::Identity;
  if (reanchored) {
    const double shift = VOSTREL_TRY(link_shift(scores, in.y, in.w, in.offset, objective));
    // The intercept and the stored scores move by the same amount, so the scores still match the
    // bank when both are handed to the rebalance: a shift of 0.1 takes f0 from 0.4 to 0.5 and adds
    // 0.1 to each row.
    retained.f0 += shift;
    for (double& s : scores) s += shift;
  }
  if (profile)
    std::fprintf(stderr, "[prune] keepset+retain+score+reanchor (kept %zu/%zu tables)\n", kept.size(),
                 full.tables.size());

  KeepsetResult out;
  out.boxes = std::move(boxes.report);
  out.tables = std::move(tables.report);
  TableBank final_bank;
  if (in.rebalance) {
    RebalanceInputs r{in.y, in.w, in.offset, in.measure, in.fit_bins, reanchored, profile};
    Rebalanced done = VOSTREL_TRY(rebalance_bank(model, design, objective, kept, retained, scores, r));
    final_bank = std::move(done.bank);
    out.rebalance = std::move(done.report);
  } else {
    final_bank = std::move(retained);
  }
  VOSTREL_CHECK(parallel::check_interrupt());
  out.model = build_table_model(model, std::move(final_bank));
  VOSTREL_CHECK(out.model.validate());
  return out;
}

Result<TableModel> apply_keepset(const Model& model, const BinnedMatrix& design, const Objective& objective,
                                 std::span<const FeatureSet> keep, const KeepsetInputs& in) {
  KeepsetResult done = VOSTREL_TRY(apply_keepset_budgeted(model, design, objective, keep, in, KeepsetBudgets{}));
  // A member of a local isn't moved implicitly on return, so without std::move the table model
  // would be copied.
  return std::move(done.model);
}

}  // namespace vostrel
