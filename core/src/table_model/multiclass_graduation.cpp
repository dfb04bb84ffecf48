/*
 * Applies solver-written dense tables and high-order smoothing to a multiclass model, then decides
 * whether the result replaces the given one. Updates are sorted by class first; each bank is then
 * smoothed under one shared box allowance, and each class is rebuilt from its smoothed bank and
 * its updates. The rows are bound once, candidate and given model are both scored on them, and the
 * candidate's intercepts are shifted before the two deviances are compared. A refused candidate
 * yields a copy of the given model with the smoothing reports still filled in.
 */
#include "table_model/multiclass_graduation.hpp"

#include <algorithm>
#include <utility>

#include "engine/boost/fit_checks.hpp"
#include "error/format.hpp"
#include "parallel/interrupt.hpp"
#include "prune/multiclass_reanchor.hpp"
#include "table_model/multinomial_deviance.hpp"
#include "util/alloc.hpp"

namespace vostrel {

// Each class's float scores are copied into doubles, so the double intercept shifts can later be
// added to the columns without rounding back to float.
Result<std::vector<std::vector<double>>> collect_class_scores(const BinnedMatrix& design,
                                                              std::span<const TableModel> classes) {
  std::vector<std::vector<double>> scores;
  VOSTREL_CHECK(try_reserve(scores, classes.size(), "graduation class scores"));
  for (const TableModel& m : classes) {
    const std::vector<float> raw = VOSTREL_TRY(m.predict_raw(design, std::nullopt));
    std::vector<double> column;
    VOSTREL_CHECK(try_reserve(column, raw.size(), "graduation class scores"));
    column.assign(raw.begin(), raw.end());
    scores.push_back(std::move(column));
  }
  return scores;
}

Result<MultiClassGraduationOutcome> apply_multiclass_graduation(const MultiClassTableModel& model,
                                                                MultiClassGraduationRequest request,
                                                                const GraduationDesign& design) {
  const std::size_t k = model.classes.size();
  // Grouped per class, in the order given, before any smoothing.
  std::vector<std::vector<GraduationUpdate>> updates(k);
  // An unknown class index ends the call here, before any smoothing work is spent; the cell values
  // are moved out of the request.
  for (ClassGraduationUpdate& u : request.updates) {
    if (u.class_index >= k) {
      return fail(CoreError::invalid_input(
          str_cat("graduation class ", u.class_index, " out of range for ", k, " classes")));
    }
    updates[u.class_index].push_back(GraduationUpdate{u.table, std::move(u.values)});
  }
  // One box budget for all class banks, drawn on in class order.
  std::uint64_t held = 0;
  for (const TableModel& m : model.classes) held += factored_box_count(m.bank);
  // Boxes already in the banks count against the budget: with a budget of 1000 and 700 held, 300
  // remain. A budget at or below the held count leaves 0 rather than wrapping the unsigned
  // difference.
  std::uint64_t left = request.box_budget > held ? request.box_budget - held : 0;
  MultiClassGraduationOutcome out;
  out.reports.resize(k);
  std::vector<TableBank> smoothed;
  VOSTREL_CHECK(try_reserve(smoothed, k, "graduation smoothed banks"));
  bool any_applied = false;
  // Each class's smoothing, re-purified copy and scoring is a step an
  // interrupted call (parallel/interrupt.hpp) stops between.
  for (std::size_t c = 0; c < k; ++c) {
    VOSTREL_CHECK(parallel::check_interrupt());
    const TableModel& m = model.classes[c];
    const std::vector<std::uint32_t> numeric = numeric_raw_features(m);
    SmoothedBank s = VOSTREL_TRY(
        smooth_high_order(m.bank, numeric, request.alpha, graduation_budgets_left(request.box_budget, left)));
    const std::uint64_t before = factored_box_count(m.bank);
    const std::uint64_t after = factored_box_count(s.bank);
    // Only growth is charged: a bank going from 40 to 55 boxes takes 15, so 300 left becomes 285,
    // and a bank that shrinks gives nothing back. The outer min keeps the unsigned remainder from
    // wrapping when growth exceeds it.
    left -= std::min(after > before ? after - before : 0, left);
    any_applied = any_applied || std::any_of(s.reports.begin(), s.reports.end(),
                                             [](const GraduationBoxReport& r) { return r.applied; });
    out.reports[c] = std::move(s.reports);
    smoothed.push_back(std::move(s.bank));
  }
  const bool no_updates = std::all_of(updates.begin(), updates.end(), [](const auto& u) { return u.empty(); });
  // This exit comes before labels, weights or the design are looked at, so a call with nothing to
  // apply succeeds whatever rows it carries.
  if (no_updates && !any_applied) {
    out.model = model;
    out.adopted = true;
    return out;
  }
  const std::size_t n = request.y.size();
  if (request.weight.size() != n) {
    return fail(CoreError::shape_mismatch(
        str_cat("graduation input lengths y=", n, ", weight=", request.weight.size())));
  }
  // A negative weight turns the deviance guard around: it would adopt harm.
  VOSTREL_CHECK(check_row_values(Loss::Softmax, RowValues{{}, request.weight, std::nullopt, std::nullopt}));
  if (k == 0) return fail(CoreError::internal("multiclass tables model has no classes"));
  MultiClassTableModel candidate;
  candidate.class_labels = model.class_labels;
  candidate.schema_version = model.schema_version;
  VOSTREL_CHECK(try_reserve(candidate.classes, k, "graduation candidate classes"));
  for (std::size_t c = 0; c < k; ++c) {
    VOSTREL_CHECK(parallel::check_interrupt());
    candidate.classes.push_back(
        VOSTREL_TRY(apply_graduation_tables(model.classes[c], std::move(smoothed[c]), std::move(updates[c]))));
  }
  const BinnedMatrix x = VOSTREL_TRY(design());
  if (x.n_rows != n) {
    return fail(CoreError::shape_mismatch(str_cat("graduation design has ", x.n_rows, " rows but y has ", n)));
  }
  std::vector<std::vector<double>> after = VOSTREL_TRY(collect_class_scores(x, candidate.classes));
  const std::vector<double> shifts =
      VOSTREL_TRY(reanchor_multiclass_intercepts(after, request.y, request.weight, "graduation reanchor"));
  const std::size_t shifted = std::min({k, after.size(), shifts.size()});
  // The same shift goes into the stored intercept and into the cached scores, so the candidate
  // need not be scored again. Changing one without the other would make the guard judge a
  // different model from the one returned.
  for (std::size_t c = 0; c < shifted; ++c) {
    candidate.classes[c].bank.f0 += shifts[c];
    for (double& s : after[c]) s += shifts[c];
  }
  VOSTREL_CHECK(parallel::check_interrupt());
  // The given model is scored without any shift, since the guard compares against it exactly as it
  // was passed in.
  const std::vector<std::vector<double>> before = VOSTREL_TRY(collect_class_scores(x, model.classes));
  VOSTREL_CHECK(parallel::check_interrupt());
  const double d0 = VOSTREL_TRY(multinomial_deviance(before, request.y, request.weight));
  const double d1 = VOSTREL_TRY(multinomial_deviance(after, request.y, request.weight));
  // With a given deviance of 200, a candidate is kept up to about 202.
  if (!graduation_adopts(d0, d1, kGraduationAllRowsTolerance)) {
    out.model = model;
    out.adopted = false;
    return out;
  }
  // Only an adopted candidate is validated, and a failure here is returned as an error instead of
  // falling back to the given model.
  VOSTREL_CHECK(candidate.validate());
  out.model = std::move(candidate);
  out.adopted = true;
  return out;
}

}  // namespace vostrel
