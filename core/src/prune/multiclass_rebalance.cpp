/*
 * Computes a correction bank for each class from one set of softmax probabilities, then lets
 * held-out deviance decide how much of the corrections to apply. The refits run in batches, and
 * each correction is kept both as a bank and as a scored column, so a trial multiple costs only
 * column arithmetic. Intercepts are re-anchored over all the rows, while the deviance reads just
 * the held-out ones. A successful return with no deltas means nothing was adopted; otherwise the
 * chosen step is scaled into the banks and the shifts are solved again for the final columns.
 */
#include "prune/multiclass_rebalance.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "cell_refit/cell_refit.hpp"
#include "engine/boost/multiclass/softmax_loss.hpp"
#include "error/format.hpp"
#include "explain/bank_scoring.hpp"
#include "explain/reweight.hpp"
#include "loss/objective.hpp"
#include "parallel/parallel.hpp"
#include "prune/multiclass_reanchor.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

// Base penalty, power, pilot and final sweeps, tolerance, fit-row cap, coarse
// width: the single-output rebalance's settings.
const CellRefitSpec kRefit{4000.0, 2.0, 30, 100, 0.0001, 1000000, 24};
// At most this many classes are refit at once, which bounds how many sets of gradients and targets
// are alive together. With 20 classes the batches are 8, 8 and 4.
constexpr std::size_t kClassBatch = 8;

// The encoders come from the given model's schema, so bank and model must belong to the same
// class.
Result<std::vector<double>> bank_column(const TableBank& bank, const Model& model, const BinnedMatrix& matrix) {
  std::vector<double> out;
  VOSTREL_CHECK(try_resize(out, matrix.n_rows, "multiclass rebalance scores", 0.0));
  VOSTREL_CHECK(score_bank_into(bank, model.schema.cat_encoders.encoders, matrix, out));
  return out;
}

// A correction with its scores over the fit matrix; the column lets trials apply a multiple
// without scaling or rescoring the bank.
struct ClassDelta {
  TableBank bank;
  std::vector<double> column;
};

// Shared read-only by the parallel refits. It holds references and spans, so everything it points
// to must outlive the batches. The two matrices differ in role: caller is the one purification
// receives, and fit is the one the cells are refit and scored on.
struct RefitInputs {
  const MultiClassModel& model;
  std::span<const std::vector<std::vector<std::uint32_t>>> refit;
  const BinnedMatrix& caller;
  const BinnedMatrix& fit;
  std::span<const float> probs;
  std::span<const std::uint32_t> labels;
  std::span<const float> weights;
  const RefMeasure& measure;
  std::optional<std::span<const float>> row_mass;
};

// Turns class c's gradients and hessians into Newton targets, refits the listed supports to them,
// then purifies the result. The column is scored from the purified bank, so the trials measure the
// same correction that is handed back.
Result<ClassDelta> refit_class(const RefitInputs& in, std::size_t c) {
  if (c >= in.model.classes.size()) return fail(internal_error(str_cat("multiclass rebalance: no class ", c)));
  // The support lists are sized by the banks, so a model with more classes than banks ends here
  // instead of reading past the lists.
  if (c >= in.refit.size())
    return fail(internal_error(str_cat("multiclass rebalance: no supports for class ", c)));
  const Model& m = in.model.classes[c];
  const std::size_t n = in.labels.size();
  GradHess gh;
  VOSTREL_CHECK(softmax_grad_hess(in.probs, in.labels, in.weights, static_cast<std::uint32_t>(c),
                                  static_cast<std::uint32_t>(in.model.classes.size()), gh));
  const NewtonTargets step =
      VOSTREL_TRY(newton_targets(gh, n, "multiclass rebalance targets", "multiclass rebalance weights"));
  const CorrectionBank correction =
      VOSTREL_TRY(cell_refit(m, in.fit.columns, step.target, step.weight, in.refit[c], kRefit));
  ClassDelta out;
  out.bank = VOSTREL_TRY(purify_bank_under_measure(m, in.caller, in.measure, in.row_mass, correction.tables));
  out.column = VOSTREL_TRY(bank_column(out.bank, m, in.fit));
  return out;
}

// Columns base + s x delta, over the classes both cover.
Result<std::vector<std::vector<double>>> combined_columns(std::span<const std::vector<double>> base,
                                                          std::span<const ClassDelta> deltas, double s,
                                                          std::size_t n) {
  const std::size_t k = std::min(base.size(), deltas.size());
  std::vector<std::vector<double>> out(k);
  for (std::size_t c = 0; c < k; ++c) {
    VOSTREL_CHECK(try_resize(out[c], n, "multiclass rebalance trial", 0.0));
    // Rows past the shortest input keep the 0.0 they were given at sizing. Elsewhere a base of
    // 1.2, a delta of 0.8 and s = 0.25 give 1.4.
    const std::size_t m = std::min({n, base[c].size(), deltas[c].column.size()});
    for (std::size_t i = 0; i < m; ++i) out[c][i] = base[c][i] + s * deltas[c].column[i];
  }
  return out;
}

// The held-out rows' labels and weights, gathered once for every trial step.
struct HeldOut {
  std::vector<std::uint64_t> rows;  // ascending
  std::vector<std::uint32_t> labels;
  std::vector<float> weights;
  std::vector<std::uint64_t> eval;  // 0..|H|-1 into the gathered lists
};

// The trial columns are indexed by original row and the gathered lists by position, so scores are
// collected in the order of h.rows to line up with h.labels and h.weights. The shift is added in
// double before rounding to f32.
Result<double> heldout_deviance_at(std::span<const std::vector<double>> trial, std::span<const double> shifts,
                                   const HeldOut& h) {
  std::vector<std::vector<float>> scores(trial.size());
  for (std::size_t c = 0; c < trial.size(); ++c) {
    VOSTREL_CHECK(try_reserve(scores[c], h.rows.size(), "multiclass rebalance held-out scores"));
    const double shift = c < shifts.size() ? shifts[c] : 0.0;
    for (const std::uint64_t r : h.rows) scores[c].push_back(round_to_f32(trial[c][r] + shift));
  }
  std::vector<double> scratch;
  return multiclass_deviance(scores, h.labels, h.weights, h.eval, scratch);
}

}  // namespace

// For deviances 0.50, 0.48, 0.48 the choice is step 1 with least 0.48. If step 0's own deviance is
// NaN, the final comparison is false and step 0 stays, even though least may hold a number from a
// later step.
RebalanceChoice multiclass_rebalance_choice(std::span<const double> deviances) {
  RebalanceChoice out{0, std::nan("")};
  std::size_t best = 0;
  bool any = false;
  for (std::size_t s = 0; s < deviances.size(); ++s) {
    const double d = deviances[s];
    if (std::isnan(d)) continue;
    // The flag is needed because least starts as NaN, against which no deviance compares smaller.
    if (!any || d < out.least) {
      out.least = d;
      best = s;
      any = true;
    }
  }
  // A tie with step 0 keeps the model: only a strict gain is adopted.
  if (any && best > 0 && !deviances.empty() && deviances[best] < deviances[0]) out.step = best;
  return out;
}

Result<void> scale_delta_bank(TableBank& bank, double s) {
  bank.f0 *= s;
  for (EffectTable& t : bank.tables) {
    std::vector<double> values = VOSTREL_TRY(t.values.to_dense());
    for (double& v : values) v *= s;
    const std::vector<std::uint64_t> extents(t.values.shape.begin(), t.values.shape.end());
    t.values = VOSTREL_TRY(Tensor::from_values(extents, std::move(values)));
    // Variance is quadratic in the values: s = 0.5 takes 0.04 to 0.01.
    t.variance *= s * s;
  }
  return {};
}

Result<MultiClassRebalanced> rebalance_multiclass(const MultiClassModel& model, std::span<const TableBank> banks,
                                                  std::span<const std::vector<double>> base,
                                                  const BinnedMatrix& matrix, std::span<const std::uint32_t> labels,
                                                  std::span<const float> weights, const RefMeasure& measure,
                                                  std::optional<std::span<const float>> row_mass, FitBins fit_bins) {
  if (model.classes.empty()) return fail(internal_error("multiclass rebalance: the model has no classes"));
  // Class 0 stands for the whole model wherever provenance or the fit-row rebinning is needed.
  const Model& first = model.classes[0];
  const std::size_t k = model.classes.size();

  // Eligible and excluded supports, each once over all classes.
  std::set<FeatureSet> eligible, excluded;
  std::vector<std::vector<std::vector<std::uint32_t>>> refit(banks.size());
  for (std::size_t c = 0; c < banks.size(); ++c) {
    std::vector<FeatureSet> listed;
    for (const EffectTable& t : banks[c].tables) listed.push_back(t.u);
    RefitSupports supports = refit_supports(first.provenance, listed);
    const std::set<FeatureSet> out(supports.excluded.begin(), supports.excluded.end());
    for (const FeatureSet& u : listed) {
      // Supports of more than two features count as neither eligible nor excluded in the report.
      if (u.size() > 2) continue;
      (out.count(u) != 0 ? excluded : eligible).insert(u);
    }
    refit[c] = std::move(supports.refit);
  }
  MultiClassRebalanced result;
  result.report.excluded.assign(excluded.begin(), excluded.end());
  result.report.supports = eligible.size();
  // With nothing to refit, the result carries only the report's support count and exclusions.
  if (eligible.empty()) return result;

  const std::optional<BinnedMatrix> rebinned = VOSTREL_TRY(score_fit_rows(first, matrix, fit_bins));
  const BinnedMatrix& fit = rebinned ? *rebinned : matrix;
  std::vector<std::vector<double>> rescored;
  // The caller's base was scored over the original matrix, so a rebinned one needs fresh columns.
  // They live outside this block because base is a span that is pointed at them.
  if (rebinned) {
    rescored = VOSTREL_TRY(parallel::collect(std::min(k, banks.size()), [&](std::size_t c) {
      return bank_column(banks[c], model.classes[c], fit);
    }));
    base = rescored;
  }

  const std::size_t n = labels.size();
  HeldOut held;
  std::size_t n_held = 0;
  // Counting first lets the four lists be reserved at their exact size, so an allocation failure
  // surfaces before any row is gathered.
  for (std::size_t i = 0; i < n; ++i) n_held += is_heldout_row(i) ? 1 : 0;
  VOSTREL_CHECK(try_reserve(held.rows, n_held, "multiclass rebalance held-out rows"));
  VOSTREL_CHECK(try_reserve(held.labels, n_held, "multiclass rebalance held-out rows"));
  VOSTREL_CHECK(try_reserve(held.weights, n_held, "multiclass rebalance held-out rows"));
  VOSTREL_CHECK(try_reserve(held.eval, n_held, "multiclass rebalance held-out rows"));
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_heldout_row(i)) continue;
    if (i >= weights.size()) return fail(internal_error("multiclass rebalance: weights shorter than labels"));
    held.rows.push_back(i);
    held.labels.push_back(labels[i]);
    held.weights.push_back(weights[i]);
    // The size is read before the push, giving 0, 1, 2 and so on: held-out rows 3, 7 and 12 get
    // positions 0, 1 and 2.
    held.eval.push_back(held.eval.size());
  }

  std::vector<std::vector<float>> raw(base.size());
  for (std::size_t c = 0; c < base.size(); ++c) {
    VOSTREL_CHECK(try_reserve(raw[c], n, "multiclass rebalance probabilities"));
    for (std::size_t i = 0; i < n; ++i) raw[c].push_back(i < base[c].size() ? round_to_f32(base[c][i]) : 0.0f);
  }
  std::vector<float> probs;
  VOSTREL_CHECK(multiclass_softmax(raw, static_cast<std::uint32_t>(k), n, probs));
  // The f32 copies are needed only for the softmax, so their memory is released before the refits
  // start.
  raw.clear();

  const RefitInputs in{model, refit, matrix, fit, probs, labels, weights, measure, row_mass};
  std::vector<ClassDelta> deltas;
  for (std::size_t lo = 0; lo < k; lo += kClassBatch) {
    const std::size_t hi = std::min(k, lo + kClassBatch);
    std::vector<ClassDelta> batch =
        VOSTREL_TRY(parallel::collect(hi - lo, [&](std::size_t j) { return refit_class(in, lo + j); }));
    // Batches are appended in ascending class order because combined_columns pairs base and delta
    // by position.
    for (ClassDelta& d : batch) deltas.push_back(std::move(d));
  }

  // Without held-out rows there is nothing to compare, so the full step stands and the report's
  // deviances are not set here.
  double step = 1.0;
  result.report.holdout_rows = held.rows.size();
  if (!held.rows.empty()) {
    std::vector<double> deviances;
    // Step 0 goes through the same re-anchoring and rounding as the others, so the corrections are
    // not credited with a gain that re-anchoring alone would bring.
    for (const double s : kMulticlassRebalanceSteps) {
      const std::vector<std::vector<double>> trial = VOSTREL_TRY(combined_columns(base, deltas, s, n));
      const std::vector<double> shifts =
          VOSTREL_TRY(reanchor_multiclass_intercepts(trial, labels, weights, "rebalance step"));
      deviances.push_back(VOSTREL_TRY(heldout_deviance_at(trial, shifts, held)));
    }
    const RebalanceChoice choice = multiclass_rebalance_choice(deviances);
    result.report.holdout_deviance_before = deviances[0];
    result.report.holdout_deviance_after = choice.least;
    // The report still carries both deviances and the held-out row count when the model is left
    // alone.
    if (choice.step == 0) return result;
    step = kMulticlassRebalanceSteps[choice.step];
  }

  std::vector<TableBank> scaled;
  for (ClassDelta& d : deltas) {
    // A full step skips the scaling, which would change no value but would turn sparse tables
    // dense.
    if (step < 1.0) VOSTREL_CHECK(scale_delta_bank(d.bank, step));
    scaled.push_back(std::move(d.bank));
  }
  // Only the banks were scaled and moved out; the delta columns are still at full size, so the
  // step is applied to them here exactly once.
  const std::vector<std::vector<double>> final_cols = VOSTREL_TRY(combined_columns(base, deltas, step, n));
  result.shifts = VOSTREL_TRY(reanchor_multiclass_intercepts(final_cols, labels, weights, "rebalance reanchor"));
  result.deltas = std::move(scaled);
  result.report.adopted = true;
  result.report.step = step;
  return result;
}

}  // namespace vostrel
