/*
 * Turns a fitted model into a smaller set of tables by judging them on held-out rows. The model is
 * first expanded into a bank over the whole design, and a caller may have that bank widened with
 * refitted candidate supports. The selection rows are then dealt into folds that own copies of
 * their data, and prune_bank picks the kept tables from those folds. After that the kept tables
 * are re-anchored on all design rows and wrapped as a table model. The order matters, since each
 * step reads or changes the bank left by the one before.
 */
#include "prune/prune_model.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include "cell_refit/cell_refit.hpp"
#include "engine/boost/fit_checks.hpp"
#include "error/format.hpp"
#include "explain/bank_arith.hpp"
#include "explain/bank_scoring.hpp"
#include "explain/driver.hpp"
#include "explain/reweight.hpp"
#include "parallel/interrupt.hpp"
#include "prune/prune_bank.hpp"
#include "prune/reanchor.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

bool profiling() { return std::getenv("VOSTREL_PROFILE") != nullptr; }

// The explicit length is needed because a string_view need not end in a null byte.
void note_decline(std::string_view reason) {
  if (profiling())
    std::fprintf(stderr, "[fold-fidelity] declined: %.*s\n", static_cast<int>(reason.size()), reason.data());
}

Result<void> check_rows(std::string_view name, std::size_t len, std::uint32_t n_rows) {
  if (len == n_rows) return {};
  return fail(CoreError::shape_mismatch(str_cat("prune ", name, " len ", len, " != n_rows ", n_rows)));
}

// Borrows the vector without copying it, so the optional passed in must outlive the returned span;
// the callers here keep theirs in a named local.
std::optional<std::span<const float>> view(const std::optional<std::vector<float>>& v) {
  return v ? std::optional<std::span<const float>>(*v) : std::nullopt;
}

// True for an empty `small` and for equal sets. The search is linear, so neither set has to be
// sorted.
bool contains_all(const FeatureSet& small, const FeatureSet& big) {
  for (const FeatureId id : small)
    if (std::find(big.begin(), big.end(), id) == big.end()) return false;
  return true;
}

// The candidates of the full fit that this bank lacks and that can be built
// densely within max_cells; sorted ids, list order.
std::vector<FeatureSet> new_supports(const TableBank& bank, std::size_t n_axes, const FoldFidelity& s) {
  std::set<FeatureSet> present;
  for (const EffectTable& t : bank.tables) present.insert(t.u);
  for (const FactoredEffect& e : bank.factored) present.insert(e.u);
  std::vector<FeatureSet> out;
  for (const std::vector<std::uint32_t>& given : s.candidates) {
    // Main effects and empty lists are no candidates. The size is tested again once duplicates are
    // gone, because {3, 3} shrinks to {3}. Arity 8 is also the last one
    // PrunePathStep::n_tables_by_arity has a slot for.
    if (given.size() <= 1) continue;
    std::vector<std::uint32_t> ids = given;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.size() < 2 || ids.size() > 8) continue;
    FeatureSet u;
    bool fits = true;
    std::uint64_t cells = 1;
    for (const std::uint32_t id : ids) {
      u.push_back(FeatureId{id});
      // The id is used directly as an index into merged_grids, so it must be checked before the
      // lookup. An id out of range drops the whole candidate without an error.
      if (id >= n_axes || id >= bank.merged_grids.size()) {
        fits = false;
        break;
      }
      const std::uint64_t bins = bank.merged_grids[id].n_bins;
      // Dividing first detects a product that would wrap around to a small number and slip under
      // max_cells; the zero test keeps the division defined.
      if (bins != 0 && cells > std::numeric_limits<std::uint64_t>::max() / bins) {
        fits = false;
        break;
      }
      cells *= bins;
    }
    // The limit is inclusive. With the default of 200000, two axes of 300 bins make 90000 cells
    // and pass, while a further axis of 3 bins makes 270000 and drops the candidate.
    if (!fits || cells > s.max_cells || present.contains(u)) continue;
    // Sorting has made {5, 2} and {2, 5} the same support, so the second one is dropped here.
    if (std::find(out.begin(), out.end(), u) != out.end()) continue;
    // A support containing all features of a factored effect is left out, since purifying its
    // table could yield a dense part on the factored support. No support may be both dense and
    // factored; fold_fidelity_augment checks this at its end.
    bool covers_factored = false;
    for (const FactoredEffect& e : bank.factored) covers_factored = covers_factored || contains_all(e.u, u);
    if (covers_factored) continue;
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace

void note_fold_fidelity_no_weight() { note_decline("no positive-weight fit rows"); }

Result<BinnedMatrix> gather_binned_rows(const BinnedMatrix& matrix, std::span<const std::uint64_t> rows) {
  // Must come before the narrowing of the row count to 32 bits below.
  VOSTREL_CHECK(check_row_limit(rows.size()));
  BinnedMatrix out;
  out.grids = matrix.grids;
  out.provenance = matrix.provenance;
  out.n_rows = static_cast<std::uint32_t>(rows.size());
  VOSTREL_CHECK(try_resize(out.columns, matrix.columns.size(), "prune fold columns"));
  for (std::size_t a = 0; a < matrix.columns.size(); ++a) {
    const std::vector<std::uint8_t>& src = matrix.columns[a];
    std::vector<std::uint8_t>& dst = out.columns[a];
    VOSTREL_CHECK(try_resize(dst, rows.size(), "prune fold columns", std::uint8_t{0}));
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (rows[k] >= src.size())
        return fail(CoreError::invalid_input(str_cat("prune selection row ", rows[k], " out of column range")));
      dst[k] = src[rows[k]];
    }
  }
  return out;
}

Result<std::size_t> fold_fidelity_augment(TableBank& bank, const Model& model, const BinnedMatrix& design,
                                          const Objective& objective, const PruneInputs& in,
                                          const FoldFidelity& settings) {
  // Each decline in this function returns before add_bank_assign, the first write to the bank, so
  // the caller can go on with the bank as it was.
  if (model.correction) {
    note_decline("fit-time cell correction present");
    return 0;
  }
  const std::size_t n_axes = model.provenance.size();
  std::uint64_t max_raw = 0;
  for (const AxisProvenance& p : model.provenance) max_raw = std::max<std::uint64_t>(max_raw, p.raw);
  // Candidates hold raw ids but are used as axis indices, so the two must agree. Six axes whose
  // largest raw id is 4 have at most five distinct ids, so some axes share one, and the model is
  // declined. With one axis per raw id the maximum is at least n_axes - 1 and the test passes.
  if (n_axes != 0 && max_raw + 1 < n_axes) {
    note_decline("multi-channel model (raw id != axis id)");
    return 0;
  }
  const std::vector<FeatureSet> added = new_supports(bank, n_axes, settings);
  if (added.empty()) {
    note_decline("fold bank already covers every candidate");
    return 0;
  }
  const std::size_t n = design.n_rows;
  if (settings.fit_rows.size() != n)
    return fail(CoreError::shape_mismatch(
        str_cat("fold fidelity fit_rows len ", settings.fit_rows.size(), " != serve rows ", n)));

  std::vector<double> scores;
  VOSTREL_CHECK(try_resize(scores, n, "fold fidelity scores", 0.0));
  // The gradients are taken at the bank's own predictions, so the refit learns what the present
  // tables leave unexplained and not the whole signal again.
  VOSTREL_CHECK(score_bank_into(bank, model.schema.cat_encoders.encoders, design, scores));
  std::vector<float> raw;
  VOSTREL_CHECK(try_resize(raw, n, "fold fidelity raw scores", 0.0f));
  for (std::size_t k = 0; k < n; ++k) {
    const float off = in.offset && k < in.offset->size() ? (*in.offset)[k] : 0.0f;
    // The bank score carries no offset, so it is added here before the objective sees the row.
    raw[k] = off + round_to_f32(scores[k]);
  }
  GradHess gh;
  VOSTREL_CHECK(objective.grad_hess(in.y, raw, in.w, gh));

  std::vector<double> target, weight;
  VOSTREL_CHECK(try_resize(target, n, "fold fidelity targets", 0.0));
  VOSTREL_CHECK(try_resize(weight, n, "fold fidelity weights", 0.0));
  std::uint64_t counted = 0;
  double h_sum = 0.0;
  for (std::size_t k = 0; k < n && k < gh.g.size() && k < gh.h.size(); ++k) {
    // The design also holds rows the fold model did not train on. They keep target 0 and weight 0,
    // so their labels cannot leak into the refitted tables.
    if (settings.fit_rows[k] == 0) continue;
    // fmax: a NaN hessian takes the floor too.
    const double h = std::fmax(static_cast<double>(gh.h[k]), 1e-12);
    // One Newton step per row as a weighted least-squares target: g = 0.5 and h = 0.25 give target
    // -2 with weight 0.25. The floor on h keeps this division finite for a zero hessian.
    target[k] = -static_cast<double>(gh.g[k]) / h;
    weight[k] = h;
    ++counted;
    h_sum += h;
  }
  // Without a counted row the mean hessian below would divide by zero.
  if (counted == 0 || !(h_sum > 0.0)) {
    note_fold_fidelity_no_weight();
    return 0;
  }

  std::vector<std::vector<std::uint32_t>> axes;
  for (const FeatureSet& u : added) {
    std::vector<std::uint32_t> ids;
    for (const FeatureId id : u) ids.push_back(id.value);
    axes.push_back(std::move(ids));
  }
  // The first value scales with the mean hessian, so it follows the size of the weights: a mean of
  // 0.25 with the default scale of 20 gives 5.
  const CellRefitSpec spec{h_sum / static_cast<double>(counted) * settings.refit_base_scale,
                           settings.refit_power, 30, 100, 0.0001, 1000000, settings.refit_setting};
  const CorrectionBank refit = VOSTREL_TRY(cell_refit(model, design.columns, target, weight, axes, spec));
  const std::optional<std::vector<float>> mass = exposure_measure_weights(in.measure, in.w, in.offset);
  // The refitted tables are purified under the same measure and row mass as the bank from
  // explain_model, so the two can be added together.
  const TableBank delta =
      VOSTREL_TRY(purify_bank_under_measure(model, design, in.measure, view(mass), refit.tables));
  VOSTREL_CHECK(add_bank_assign(bank, delta));
  for (const EffectTable& t : bank.tables)
    for (const FactoredEffect& e : bank.factored)
      if (t.u == e.u)
        return fail(internal_error(str_cat("fold fidelity: support ", to_string(t.u), " ended up both dense and factored")));
  // Counts the requested supports, not the tables that the purified delta brought in.
  return added.size();
}

Result<PrunedModel> prune_model_to_tables(const Model& model, const BinnedMatrix& design, const Objective& objective,
                                          const PruneInputs& in) {
  // Also guarantees n_sel >= 1 further down, so there is at least one fold and the modulo that
  // deals out the rows is defined.
  if (in.sel_rows.empty())
    return fail(CoreError::invalid_input("prune_model_to_tables requires a non-empty held-out selection set"));
  const auto start = std::chrono::steady_clock::now();
  // A short or long row input would bias the re-anchored intercept silently.
  VOSTREL_CHECK(check_rows("y", in.y.size(), design.n_rows));
  VOSTREL_CHECK(check_rows("weight", in.w.size(), design.n_rows));
  if (in.offset) VOSTREL_CHECK(check_rows("exposure", in.offset->size(), design.n_rows));
  // Every row, selected or not: the walk's deviances and the re-anchoring would
  // otherwise pass over a bad one or name it by its place in a fold.
  VOSTREL_CHECK(check_row_values(objective.loss_kind().loss, RowValues{in.y, in.w, std::nullopt, in.offset}));

  const std::optional<std::vector<float>> mass = exposure_measure_weights(in.measure, in.w, in.offset);
  TableBank bank = VOSTREL_TRY(explain_model(model, design, in.measure, OverflowPolicy{}, false, view(mass)));
  profile_line(start, "explain (bank build, ungated)");
  VOSTREL_CHECK(parallel::check_interrupt());

  // Has to happen before the walk, which can choose only among tables already in the bank.
  if (in.fold_fidelity) {
    const auto t = std::chrono::steady_clock::now();
    const std::size_t added =
        VOSTREL_TRY(fold_fidelity_augment(bank, model, design, objective, in, *in.fold_fidelity));
    profile_line(t, "fold fidelity (candidate-bank augment)");
    if (profiling())
      std::fprintf(stderr, "[fold-fidelity] augmented %zu candidate supports (bank now %zu tables)\n", added,
                   bank.tables.size());
  }

  const std::uint64_t n_sel = in.sel_rows.size();
  // Capping at n_sel leaves no fold empty. Rows are dealt in turn: 7 selection rows in 5 folds put
  // positions 0 and 5 in fold 0, 1 and 6 in fold 1, and one in each other fold.
  const std::uint64_t n_folds = in.n_folds == 0 ? 1 : std::min<std::uint64_t>(in.n_folds, n_sel);
  std::vector<std::vector<std::uint64_t>> rows;
  VOSTREL_CHECK(try_resize(rows, n_folds, "prune folds"));
  for (std::uint64_t k = 0; k < n_folds; ++k) VOSTREL_CHECK(try_reserve(rows[k], n_sel / n_folds + 1, "prune folds"));
  for (std::uint64_t k = 0; k < n_sel; ++k) rows[k % n_folds].push_back(in.sel_rows[k]);

  // These vectors own the fold data and `folds` only borrows from them, so they must stay alive
  // and unchanged until prune_bank returns.
  std::vector<BinnedMatrix> matrices;
  std::vector<std::vector<float>> ys, ws, offsets;
  VOSTREL_CHECK(try_reserve(matrices, n_folds, "prune folds"));
  VOSTREL_CHECK(try_resize(ys, n_folds, "prune folds"));
  VOSTREL_CHECK(try_resize(ws, n_folds, "prune folds"));
  VOSTREL_CHECK(try_resize(offsets, n_folds, "prune folds"));
  for (std::uint64_t f = 0; f < n_folds; ++f) {
    matrices.push_back(VOSTREL_TRY(gather_binned_rows(design, rows[f])));
    VOSTREL_CHECK(try_reserve(ys[f], rows[f].size(), "prune fold rows"));
    VOSTREL_CHECK(try_reserve(ws[f], rows[f].size(), "prune fold rows"));
    if (in.offset) VOSTREL_CHECK(try_reserve(offsets[f], rows[f].size(), "prune fold rows"));
    for (const std::uint64_t r : rows[f]) {
      // gather_binned_rows checks indices against the columns, so for a design without columns
      // these tests are what stops an index past the end.
      if (r >= in.y.size()) return fail(CoreError::invalid_input(str_cat("selection row ", r, " out of y range")));
      if (r >= in.w.size()) return fail(CoreError::invalid_input(str_cat("selection row ", r, " out of w range")));
      ys[f].push_back(in.y[r]);
      ws[f].push_back(in.w[r]);
      if (in.offset) {
        if (r >= in.offset->size())
          return fail(CoreError::invalid_input(str_cat("selection row ", r, " out of offset range")));
        offsets[f].push_back((*in.offset)[r]);
      }
    }
  }
  std::vector<HeldOutFold> folds;
  VOSTREL_CHECK(try_reserve(folds, n_folds, "prune folds"));
  for (std::uint64_t f = 0; f < n_folds; ++f) {
    std::optional<std::span<const float>> off;
    if (in.offset) off = std::span<const float>(offsets[f]);
    folds.push_back({&matrices[f], ys[f], ws[f], off});
  }

  const auto t_walk = std::chrono::steady_clock::now();
  const std::span<const CatEncoder> encoders = model.schema.cat_encoders.encoders;
  PrunedBank pruned = VOSTREL_TRY(prune_bank(bank, model.grids, encoders, folds, objective, in.params));
  profile_line(t_walk, "prune_bank (select)");
  VOSTREL_CHECK(parallel::check_interrupt());

  // Runs on the pruned bank, because dropping tables shifts the predictions, and uses all design
  // rows, not just the selection. With an identity link nothing is re-anchored.
  if (in.reanchor && objective.link() != Link::Identity) {
    const auto t = std::chrono::steady_clock::now();
    if (objective.link() == Link::Log) {
      VOSTREL_CHECK(reanchor_bank_log(pruned.bank, encoders, design, in.y, in.w, in.offset, objective));
    } else {
      VOSTREL_CHECK(reanchor_bank_link(pruned.bank, encoders, design, in.y, in.w, in.offset));
    }
    profile_line(t, "reanchor");
  }
  VOSTREL_CHECK(parallel::check_interrupt());

  // Bank and report are moved out of `pruned`, which must not be read after this.
  PrunedModel out{build_table_model(model, std::move(pruned.bank)), std::move(pruned.report)};
  VOSTREL_CHECK(out.model.validate());
  return out;
}

}  // namespace vostrel
