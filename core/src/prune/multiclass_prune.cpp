/*
 * Drops supports from a softmax model's class banks by a greedy walk judged on held-out rows, then
 * builds tables from what is left. The selection rows are dealt into folds, and for each fold the
 * current class scores are stored next to the part that each candidate support adds to them. A
 * candidate can then be tried by subtracting its columns and taking the deviance, with no table
 * looked up again. When the walk drops a candidate, its columns are subtracted from the stored
 * scores for good, so later trials start from the reduced model. The kept set is finally applied
 * to each class bank alike.
 */
#include "prune/multiclass_prune.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <utility>

#include "engine/boost/fit_checks.hpp"
#include "engine/boost/multiclass/softmax_loss.hpp"
#include "error/format.hpp"
#include "explain/bank_scoring.hpp"
#include "loss/objective.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "prune/keep_budget.hpp"
#include "prune/multiclass_banks.hpp"
#include "prune/prune_model.hpp"
#include "prune/reanchor.hpp"
#include "prune/walk.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

// Working memory of one fold evaluation: K f32 columns and the deviance's terms.
struct FoldScratch {
  // One column per class, in class order.
  std::vector<std::vector<float>> cols;
  std::vector<double> terms;
  // Holds the positions 0, 1, 2 and so on; a fold of m rows uses the first m.
  std::vector<std::uint64_t> eval;
};

// Reserves for the longest fold up front, so that resizing a column to a shorter fold later does
// not allocate, and running out of memory is reported here as an error.
Result<FoldScratch> make_fold_scratch(std::size_t n_classes, std::size_t max_rows) {
  FoldScratch s;
  s.cols.resize(n_classes);
  for (std::vector<float>& c : s.cols) VOSTREL_CHECK(try_reserve(c, max_rows, "multiclass prune scores"));
  VOSTREL_CHECK(try_reserve(s.terms, max_rows, "multiclass prune scores"));
  VOSTREL_CHECK(try_resize(s.eval, max_rows, "multiclass prune scores", std::uint64_t{0}));
  for (std::size_t i = 0; i < max_rows; ++i) s.eval[i] = i;
  return s;
}

// Fold f's deviance at the current scores, less candidate `without` where present.
Result<double> fold_deviance(const MulticlassFold& fold, const MulticlassFoldScores& scores, std::size_t f,
                             std::optional<std::size_t> without, FoldScratch& s) {
  const std::size_t m = fold.rows.size();
  if (s.eval.size() < m) return fail(internal_error("multiclass prune scratch too short"));
  for (std::size_t c = 0; c < scores.n_classes; ++c) {
    const std::vector<double>& cur = scores.current[f][c];
    // A fold's contribution columns are laid out candidate by candidate, then class by class: with
    // 3 classes, candidate 2 in class 1 is slot 2 * 3 + 1 = 7.
    const std::vector<double>* minus =
        without ? &scores.contributions[f][*without * scores.n_classes + c] : nullptr;
    std::vector<float>& col = s.cols[c];
    col.resize(m);
    // An empty column means that this class has no table on the support, so its scores stand as
    // they are.
    if (minus != nullptr && !minus->empty()) {
      // The subtraction is done in double and rounded once at the end, so the stored scores stay
      // exact to double and the f32 step does not build up over the walk.
      for (std::size_t i = 0; i < m; ++i) col[i] = round_to_f32(cur[i] - (*minus)[i]);
    } else {
      for (std::size_t i = 0; i < m; ++i) col[i] = round_to_f32(cur[i]);
    }
  }
  // The scratch may be longer than this fold, so the row list is cut to its m rows.
  return multiclass_deviance(s.cols, fold.labels, fold.weights, std::span(s.eval).first(m), s.terms);
}

// One scratch per fold, each as long as its fold.
Result<std::vector<FoldScratch>> make_folds_scratch(std::span<const MulticlassFold> folds, std::size_t n_classes) {
  std::vector<FoldScratch> out;
  VOSTREL_CHECK(try_reserve(out, folds.size(), "multiclass prune scores"));
  for (const MulticlassFold& f : folds) out.push_back(VOSTREL_TRY(make_fold_scratch(n_classes, f.rows.size())));
  return out;
}

// Every fold's deviance, less candidate `without` where present; folds in
// parallel, each into its own slot with its own scratch.
Result<void> fold_deviances_into(std::span<const MulticlassFold> folds, const MulticlassFoldScores& scores,
                                 std::optional<std::size_t> without, std::span<FoldScratch> scratch,
                                 std::span<double> per_fold) {
  if (scratch.size() < folds.size() || per_fold.size() < folds.size())
    return fail(internal_error("multiclass prune scratch too short"));
  return parallel::try_for_each(folds.size(), [&](std::size_t f) -> Result<void> {
    // Each task writes its own slot and scratch, so the folds share nothing but read-only scores.
    per_fold[f] = VOSTREL_TRY(fold_deviance(folds[f], scores, f, without, scratch[f]));
    return {};
  });
}

// The walk core's evaluation of a multiclass state on the folds.
struct MulticlassEvaluation {
  using Scratch = FoldScratch;

  std::span<const MulticlassFold> folds;
  // Borrowed, and changed by drop; the scores must outlive the walk.
  MulticlassFoldScores* scores = nullptr;
  std::size_t max_rows = 0;

  // One scratch as long as the longest fold serves every fold.
  Result<Scratch> make_scratch() const { return make_fold_scratch(scores->n_classes, max_rows); }

  // A trial leaves the stored scores untouched, so candidates can be tried in any order between
  // two drops.
  Result<double> evaluate_fold(std::optional<std::size_t> without, std::size_t f, Scratch& s) const {
    return fold_deviance(folds[f], *scores, f, without, s);
  }

  // Must run at most once per candidate: the contribution columns are not cleared, so a second
  // call would subtract them again.
  Result<void> drop(std::size_t c) {
    subtract_candidate_contributions(*scores, c);
    return {};
  }
};

// Clamping b first keeps the 64-bit sum from wrapping. 4294967290 + 10 exceeds the 32-bit range
// and gives 4294967295.
std::uint32_t saturating_add(std::uint32_t a, std::size_t b) {
  const std::uint64_t s = static_cast<std::uint64_t>(a) + std::min<std::uint64_t>(b, 0xFFFFFFFFull);
  return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}

// Step 7 on the calling thread: a fold's rows, labels, weights and matrix,
// then every class bank's table values at its rows.
Result<void> score_fold(const MultiClassModel& model, std::span<const TableBank> banks, const BinnedMatrix& design,
                        std::span<const std::uint32_t> labels, std::span<const float> weight,
                        const std::map<FeatureSet, std::size_t>& index, std::size_t n_candidates,
                        MulticlassFold& fold, MulticlassFoldScores& out) {
  const std::size_t m = fold.rows.size();
  VOSTREL_CHECK(try_reserve(fold.labels, m, "multiclass prune fold"));
  VOSTREL_CHECK(try_reserve(fold.weights, m, "multiclass prune fold"));
  // The labels and weights are appended in row order, so the fold must arrive with both lists
  // empty for position i to mean the same row in all of them.
  for (const std::uint64_t r : fold.rows) {
    if (r >= labels.size()) return fail(CoreError::invalid_input(str_cat("selection row ", r, " out of labels range")));
    if (r >= weight.size()) return fail(CoreError::invalid_input(str_cat("selection row ", r, " out of w range")));
    fold.labels.push_back(labels[r]);
    fold.weights.push_back(weight[r]);
  }
  // Row i of the gathered matrix is fold.rows[i], so everything below counts positions in the
  // fold, not design rows.
  const BinnedMatrix fm = VOSTREL_TRY(gather_binned_rows(design, fold.rows));
  const std::size_t k = banks.size();
  // Bounds the cells and their bytes before anything is sized. 200 candidates, 3 classes and 10000
  // rows come to 6000000 doubles, or 48 MB; the real use is lower where a class lacks a support,
  // since that column stays empty.
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_candidates, k, &cells) || __builtin_mul_overflow(cells, m, &cells) ||
      cells > std::numeric_limits<std::size_t>::max() / sizeof(double))
    return fail(allocation_failed("multiclass prune contributions"));
  std::vector<std::vector<double>> current(k);
  std::vector<std::vector<double>> contrib;
  VOSTREL_CHECK(try_resize(contrib, n_candidates * k, "multiclass prune contributions"));
  for (std::size_t c = 0; c < k; ++c) {
    VOSTREL_CHECK(parallel::check_interrupt());
    if (c >= model.classes.size())
      return fail(internal_error(str_cat("prune_multiclass_to_tables: class ", c, " escaped mc.classes")));
    const Model& cm = model.classes[c];
    const TableBank& bank = banks[c];
    VOSTREL_CHECK(check_matrix_layout(fm));
    // The maps are built per class, since each bank has its own merged grids and each class model
    // its own encoders and grids.
    const std::vector<CellMap> maps =
        VOSTREL_TRY(build_cell_maps(bank.merged_grids, cm.schema.cat_encoders.encoders, cm.grids, fm.provenance));
    // One column per support: should a bank hold a dense table and a
    // factored effect of one support, both add into it, so a drop removes both.
    std::vector<std::vector<double>*> cols;
    const auto column = [&](const FeatureSet& u) -> std::vector<double>* {
      const auto it = index.find(u);
      return it == index.end() ? nullptr : &contrib[it->second * k + c];
    };
    // Dense tables come first and factored effects after them; the row loop relies on this order
    // when it finds a factored effect at n_dense + e.
    for (const EffectTable& t : bank.tables) cols.push_back(column(t.u));
    for (const FactoredEffect& e : bank.factored) cols.push_back(column(e.u));
    // A table without a candidate would count in the scores yet could never be subtracted, so this
    // is an error and not a skip.
    if (std::find(cols.begin(), cols.end(), nullptr) != cols.end())
      return fail(internal_error("multiclass prune: a class table has no candidate"));
    // The same column can be listed twice, which is harmless here because all resizing is done
    // before the first value is added.
    for (std::vector<double>* col : cols) VOSTREL_CHECK(try_resize(*col, m, "multiclass prune contributions", 0.0));
    VOSTREL_CHECK(try_resize(current[c], m, "multiclass prune scores", bank.f0));
    std::vector<std::uint32_t> x_cells;
    VOSTREL_CHECK(try_resize(x_cells, bank.merged_grids.size(), "multiclass prune cell coordinates", 0u));
    const std::size_t n_dense = bank.tables.size();
    for (std::size_t i = 0; i < m; ++i) {
      VOSTREL_CHECK(row_cell_coords(fm.columns, maps, i, x_cells));
      // Each value goes both into its support's column and into the row score, so the score is the
      // intercept plus all columns. With f0 0.1 and values 0.3 and -0.05 the score is 0.35, and
      // dropping the second support gives 0.40.
      double s = bank.f0;
      for (std::size_t t = 0; t < n_dense; ++t) {
        const double v = VOSTREL_TRY(bank.tables[t].value_at_cells(x_cells));
        (*cols[t])[i] += v;
        s += v;
      }
      for (std::size_t e = 0; e < bank.factored.size(); ++e) {
        const double v = VOSTREL_TRY(bank.factored[e].value_at_cells(x_cells));
        (*cols[n_dense + e])[i] += v;
        s += v;
      }
      current[c][i] = s;
    }
  }
  // Appended in the order the folds are handled, so index f here matches the caller's fold f.
  out.current.push_back(std::move(current));
  out.contributions.push_back(std::move(contrib));
  return {};
}

}  // namespace

// Merges the banks into one candidate per support. Variance is summed over classes and over both
// table kinds, while boxes come from factored effects alone: two classes with variances 0.2 and
// 0.3 and with 4 and 6 boxes give 0.5 and 10.
std::vector<WalkCandidate> multiclass_candidates(std::span<const TableBank> banks) {
  std::map<FeatureSet, WalkCandidate> by_support;
  for (const TableBank& b : banks) {
    for (const EffectTable& t : b.tables) {
      WalkCandidate& c = by_support.try_emplace(t.u, WalkCandidate{t.u, 0, 0.0}).first->second;
      c.variance += t.variance;
    }
    for (const FactoredEffect& e : b.factored) {
      WalkCandidate& c = by_support.try_emplace(e.u, WalkCandidate{e.u, 0, 0.0}).first->second;
      c.variance += e.variance;
    }
  }
  for (const TableBank& b : banks)
    for (const FactoredEffect& e : b.factored) {
      // The lookup can't miss, since the first pass entered each factored support.
      WalkCandidate& c = by_support.at(e.u);
      c.boxes = saturating_add(c.boxes, e.boxes.size());
    }
  std::vector<WalkCandidate> out;
  out.reserve(by_support.size());
  // The map yields the candidates in FeatureSet order without duplicates, whatever order the
  // classes hold their tables in.
  for (auto& [u, c] : by_support) out.push_back(std::move(c));
  return out;
}

// Fills in the labels and weights of the folds as well as returning the scores. The candidates
// must cover each support found in the banks, and their positions become the column positions, so
// the same list in the same order has to go to the walk.
Result<MulticlassFoldScores> multiclass_fold_scores(const MultiClassModel& model, std::span<const TableBank> banks,
                                                    const BinnedMatrix& design,
                                                    std::span<const std::uint32_t> labels,
                                                    std::span<const float> weight,
                                                    std::span<const WalkCandidate> candidates,
                                                    std::span<MulticlassFold> folds) {
  std::map<FeatureSet, std::size_t> index;
  for (std::size_t j = 0; j < candidates.size(); ++j) index.emplace(candidates[j].u, j);
  MulticlassFoldScores scores;
  scores.n_classes = banks.size();
  scores.n_candidates = candidates.size();
  // The folds run one after another because each appends to the shared scores.
  for (MulticlassFold& fold : folds)
    VOSTREL_CHECK(score_fold(model, banks, design, labels, weight, index, candidates.size(), fold, scores));
  return scores;
}

// Deals the rows out in turn, so fold sizes differ by at most one: rows 10 to 14 over 2 folds give
// 10, 12, 14 and 11, 13. Zero folds count as one, and 8 folds over 3 rows become 3, so a fold is
// empty only when there are no rows at all, which gives one empty fold.
std::vector<std::vector<std::uint64_t>> deal_selection_rows(std::span<const std::uint64_t> sel_rows,
                                                            std::uint64_t n_folds) {
  const std::uint64_t f = n_folds == 0 ? 1 : std::min<std::uint64_t>(n_folds, sel_rows.size());
  std::vector<std::vector<std::uint64_t>> out(static_cast<std::size_t>(std::max<std::uint64_t>(f, 1)));
  for (std::size_t k = 0; k < sel_rows.size(); ++k) out[k % out.size()].push_back(sel_rows[k]);
  return out;
}

Result<std::vector<double>> multiclass_fold_deviances(std::span<const MulticlassFold> folds,
                                                      const MulticlassFoldScores& scores) {
  std::vector<FoldScratch> scratch = VOSTREL_TRY(make_folds_scratch(folds, scores.n_classes));
  std::vector<double> out(folds.size(), 0.0);
  VOSTREL_CHECK(fold_deviances_into(folds, scores, std::nullopt, scratch, out));
  return out;
}

// Measures the model without candidate j on each fold and sums the results up as mean and standard
// error; the stored scores do not change.
Result<DropScores> multiclass_drop_scores(std::span<const MulticlassFold> folds, const MulticlassFoldScores& scores,
                                          std::size_t j) {
  if (j >= scores.n_candidates) return fail(internal_error("multiclass prune candidate escaped"));
  std::vector<FoldScratch> scratch = VOSTREL_TRY(make_folds_scratch(folds, scores.n_classes));
  DropScores out;
  out.per_fold.assign(folds.size(), 0.0);
  VOSTREL_CHECK(fold_deviances_into(folds, scores, j, scratch, out.per_fold));
  const FoldStats st = fold_stats(out.per_fold);
  out.mean = st.mean;
  out.se = st.se;
  return out;
}

void subtract_candidate_contributions(MulticlassFoldScores& scores, std::size_t j) {
  const std::size_t k = scores.n_classes;
  // One flat index covers fold and class, so each task owns a single score column. With 3 classes,
  // index 7 is fold 2, class 1.
  parallel::for_each_index(scores.current.size() * k, [&](std::size_t at) {
    const std::size_t f = at / k;
    const std::size_t c = at % k;
    const std::vector<double>& col = scores.contributions[f][j * k + c];
    std::vector<double>& cur = scores.current[f][c];
    // An empty contribution column makes m 0, so a class without the support is left alone.
    const std::size_t m = std::min(col.size(), cur.size());
    for (std::size_t i = 0; i < m; ++i) cur[i] -= col[i];
  });
}

void mc_walk_profile_line(bool enabled, std::string_view stage, std::chrono::steady_clock::time_point start) {
  if (!enabled) return;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The stage name is printed by length because a string_view need not end in a null.
  std::fprintf(stderr, "[mc-walk] %.*s %.2fs\n", static_cast<int>(stage.size()), stage.data(), s);
}

Result<MultiClassPruned> prune_multiclass_to_tables(const MultiClassModel& model, const BinnedMatrix& design,
                                                    std::span<const std::uint32_t> labels,
                                                    std::span<const float> weight, const RefMeasure& measure,
                                                    std::span<const std::uint64_t> sel_rows, std::uint64_t n_folds,
                                                    const PruneParams& params) {
  if (sel_rows.empty())
    return fail(CoreError::invalid_input("prune_multiclass_to_tables requires a non-empty held-out selection set"));
  // Rows the arrays lack would otherwise be silently ignored or fail later
  // as an unrelated row-mass error.
  if (labels.size() != design.n_rows || weight.size() != design.n_rows)
    return fail(CoreError::shape_mismatch(str_cat("prune_multiclass_to_tables: labels ", labels.size(), " / w ",
                                                  weight.size(), " != serve rows ", design.n_rows)));
  // Labels pick a class, so with 3 classes the largest valid one is 2. Rows outside the selection
  // are checked too.
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (labels[i] >= model.classes.size())
      return fail(CoreError::invalid_input(
          str_cat("prune_multiclass_to_tables: label[", i, "] = ", labels[i], " >= n_classes ", model.classes.size())));
  // Every row, selected or not; a NaN weight would otherwise surface as a
  // fold's weight total, naming no row, and a negative one would pass.
  VOSTREL_CHECK(check_row_values(Loss::Softmax, RowValues{{}, weight, std::nullopt, std::nullopt}));
  // Setting the variable is enough; its value is not read, so an empty one also turns the timing
  // on.
  const bool profile = std::getenv("VOSTREL_PROFILE") != nullptr;
  auto stage = std::chrono::steady_clock::now();

  const std::optional<std::vector<float>> mass = exposure_measure_weights(measure, weight, std::nullopt);
  const std::optional<std::span<const float>> mass_view =
      mass ? std::optional<std::span<const float>>(*mass) : std::nullopt;
  // The banks stay whole during the walk, which works on the fold scores alone; they are cut once
  // at the end.
  const std::vector<TableBank> banks = VOSTREL_TRY(multiclass_class_banks(model, design, measure, mass_view));
  mc_walk_profile_line(profile, "banks", stage);
  stage = std::chrono::steady_clock::now();

  const std::vector<WalkCandidate> candidates = multiclass_candidates(banks);
  std::vector<MulticlassFold> folds;
  // Only the rows are set here; labels and weights must stay empty until the fold scoring appends
  // them.
  for (std::vector<std::uint64_t>& rows : deal_selection_rows(sel_rows, n_folds))
    folds.push_back(MulticlassFold{std::move(rows), {}, {}});
  MulticlassFoldScores scores =
      VOSTREL_TRY(multiclass_fold_scores(model, banks, design, labels, weight, candidates, folds));
  mc_walk_profile_line(profile, "fold_contribs", stage);
  stage = std::chrono::steady_clock::now();

  // The walk core times its own greedy walk; the stages before it end where it starts.
  MulticlassEvaluation ev{folds, &scores, 0};
  for (const MulticlassFold& f : folds) ev.max_rows = std::max(ev.max_rows, f.rows.size());
  const auto scores_start = stage;
  // The callback is handed the time at which the walk began, which splits the initial scoring from
  // the walk itself, and it restarts the clock for the retain stage.
  PruneReport report = VOSTREL_TRY(
      run_prune_walk(candidates, folds.size(), params, ev, [&](std::chrono::steady_clock::time_point walk_start) {
        if (profile) {
          const double s = std::chrono::duration<double>(walk_start - scores_start).count();
          std::fprintf(stderr, "[mc-walk] initial_scores %.2fs\n", s);
        }
        mc_walk_profile_line(profile, "walk", walk_start);
        stage = std::chrono::steady_clock::now();
      }));

  // A reference into the report, so the report may be moved out only after the class tables are
  // built.
  const KeepSet& kept = report.kept;
  std::vector<TableModel> classes = VOSTREL_TRY(parallel::collect(banks.size(), [&](std::size_t c) -> Result<TableModel> {
    if (c >= model.classes.size())
      return fail(internal_error(str_cat("prune_multiclass_to_tables: class ", c, " escaped mc.classes")));
    // The same kept set cuts each class, so a support is served by all the classes that had it or
    // by none.
    return build_table_model(model.classes[c], retain_supports(banks[c], kept));
  }));
  MultiClassTableModel out = VOSTREL_TRY(assemble_multiclass_tables(model, std::move(classes)));
  mc_walk_profile_line(profile, "retain", stage);
  return MultiClassPruned{std::move(out), std::move(report)};
}

}  // namespace vostrel
