/*
 * Prunes a table bank by scoring it once on the held-out folds and then working on stored per-row
 * contributions. fold_contributions builds each fold's contribution matrix and raw scores,
 * fold_score evaluates a single removal by subtracting one column, and the evaluation object's
 * drop makes a removal permanent for later evaluations. Candidate numbers link these steps: dense
 * tables come first, then factored effects, and bank_candidates and the contribution matrix must
 * agree on that order. The walk returns the kept supports, and the final bank is cut from the
 * original one.
 */
#include "prune/prune_bank.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "error/format.hpp"
#include "explain/bank_scoring.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "prune/keep_budget.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// A scoring task covers up to 256 rows by 64 candidates. With 1000 rows and 100 candidates there
// are 4 blocks and 2 runs, hence 8 tasks, the last covering rows 768 to 999 and candidates 64 to
// 99.
constexpr std::size_t kScoreBlockRows = 256;
constexpr std::size_t kScoreCandidateRun = 64;

// Saturates instead of wrapping, so a huge box count cannot turn into a small one.
std::uint32_t clamp_boxes(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// The null test has to come first because the row count used by the other checks is read through
// the pointer. A missing offset is allowed.
Result<void> check_fold(const HeldOutFold& f) {
  if (f.matrix == nullptr) return fail(internal_error("prune fold without a matrix"));
  const std::uint32_t n = f.matrix->n_rows;
  if (f.y.size() != n || f.w.size() != n)
    return fail(CoreError::shape_mismatch(
        str_cat("prune fold: y=", f.y.size(), " w=", f.w.size(), " but matrix n_rows=", n)));
  // A short offset would leave rows without their exposure.
  if (f.offset && f.offset->size() != n)
    return fail(CoreError::shape_mismatch(str_cat("prune fold: offset=", f.offset->size(), " but matrix n_rows=", n)));
  return {};
}

// The walk core's evaluation of a single-output bank state on the folds.
struct SingleOutputEvaluation {
  using Scratch = std::vector<float>;

  std::span<const HeldOutFold> folds;
  // Not const because drop rewrites the current scores; the contributions stay as they were
  // computed.
  FoldScores* scores = nullptr;
  const Objective* objective = nullptr;
  // Row count of the largest fold. It must be set before make_scratch is called, or fold_score
  // rejects the buffer as too short.
  std::size_t max_rows = 0;

  // One buffer serves every fold, since fold_score uses only its first n entries.
  Result<Scratch> make_scratch() const {
    Scratch raw;
    VOSTREL_CHECK(try_resize(raw, max_rows, "prune raw scores", 0.0f));
    return raw;
  }

  // Reads the shared scores and writes scores only into raw, so a tentative removal leaves the
  // state unchanged.
  Result<double> evaluate_fold(std::optional<std::size_t> without, std::size_t f, Scratch& raw) const {
    return fold_score(folds, *scores, *objective, without, f, raw);
  }

  // Subtracts candidate c's column from the current scores of every fold. Nothing records the
  // removal here, so dropping the same candidate twice would subtract it twice.
  Result<void> drop(std::size_t c) {
    for (std::size_t f = 0; f < folds.size(); ++f) {
      const std::size_t n = folds[f].matrix->n_rows;
      const double* contrib = scores->contributions[f].data() + c * n;
      std::vector<double>& cur = scores->current[f];
      for (std::size_t r = 0; r < n; ++r) cur[r] -= contrib[r];
    }
    return {};
  }
};

}  // namespace

void profile_line(std::chrono::steady_clock::time_point start, std::string_view stage) {
  if (std::getenv("VOSTREL_PROFILE") == nullptr) return;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The length is passed explicitly because a string_view need not end in a null character.
  std::fprintf(stderr, "[prune] %.*s: %.2f ms\n", static_cast<int>(stage.size()), stage.data(), ms);
}

// The position in this list is the candidate number used as the column index in
// fold_contributions, so the two loops must keep their order. Dense tables report 0 boxes.
std::vector<WalkCandidate> bank_candidates(const TableBank& bank) {
  std::vector<WalkCandidate> out;
  out.reserve(bank.tables.size() + bank.factored.size());
  for (const EffectTable& t : bank.tables) out.push_back({t.u, 0, t.variance});
  for (const FactoredEffect& e : bank.factored) out.push_back({e.u, clamp_boxes(e.boxes.size()), e.variance});
  return out;
}

// Each fold gets a matrix with one column per candidate, where row r of candidate c sits at c * n
// + r, and a raw score per row that starts with every candidate included.
Result<FoldScores> fold_contributions(const TableBank& bank, std::span<const BorderGrid> model_grids,
                                      std::span<const CatEncoder> encoders, std::span<const HeldOutFold> folds) {
  FoldScores out;
  const std::size_t n_dense = bank.tables.size();
  out.n_candidates = n_dense + bank.factored.size();
  const std::size_t n_raw = bank.merged_grids.size();
  VOSTREL_CHECK(try_reserve(out.contributions, folds.size(), "prune contributions"));
  VOSTREL_CHECK(try_reserve(out.current, folds.size(), "prune raw scores"));
  VOSTREL_CHECK(try_reserve(out.weight_sums, folds.size(), "prune weight sums"));
  for (const HeldOutFold& fold : folds) {
    VOSTREL_CHECK(parallel::check_interrupt());
    VOSTREL_CHECK(check_fold(fold));
    const BinnedMatrix& m = *fold.matrix;
    VOSTREL_CHECK(check_matrix_layout(m));
    // Built anew for each fold because the maps depend on that matrix's provenance.
    const std::vector<CellMap> maps =
        VOSTREL_TRY(build_cell_maps(bank.merged_grids, encoders, model_grids, m.provenance));
    const std::size_t n = m.n_rows;
    // Dividing tests the product without forming it, since a wrapped size would allocate too
    // little for the writes below. The cell coordinates get the same test.
    if (out.n_candidates != 0 && n > std::numeric_limits<std::size_t>::max() / out.n_candidates)
      return fail(allocation_failed("prune contributions"));
    std::vector<double> contrib;
    VOSTREL_CHECK(try_resize(contrib, out.n_candidates * n, "prune contributions", 0.0));
    std::vector<double> current;
    VOSTREL_CHECK(try_resize(current, n, "prune raw scores", 0.0));
    // A fold holds few rows but every row scores every candidate, so the
    // tasks are blocks of rows times runs of candidates: first each row's
    // cells, then each task fills its candidates' runs of its rows, then
    // every row sums f0 and the candidates in candidate order.
    const std::size_t blocks = (n + kScoreBlockRows - 1) / kScoreBlockRows;
    // Row-major, n_raw cells per row, so that one row's cells form a contiguous span for the table
    // lookups.
    std::vector<std::uint32_t> x_cells;
    if (n != 0 && n_raw > std::numeric_limits<std::size_t>::max() / n)
      return fail(allocation_failed("prune cell coordinates"));
    VOSTREL_CHECK(try_resize(x_cells, n * n_raw, "prune cell coordinates", 0u));
    VOSTREL_CHECK(parallel::try_for_each(blocks, [&](std::size_t b) -> Result<void> {
      const std::size_t hi = std::min(n, (b + 1) * kScoreBlockRows);
      for (std::size_t r = b * kScoreBlockRows; r < hi; ++r)
        VOSTREL_CHECK(row_cell_coords(m.columns, maps, r, std::span(x_cells).subspan(r * n_raw, n_raw)));
      return {};
    }));
    const std::size_t runs = (out.n_candidates + kScoreCandidateRun - 1) / kScoreCandidateRun;
    VOSTREL_CHECK(parallel::try_for_each(blocks * runs, [&](std::size_t t) -> Result<void> {
      VOSTREL_CHECK(parallel::check_interrupt());
      // The task number splits into a row block and a candidate run. With 2 runs, task 5 is block
      // 2 and run 1: rows from 512 and candidates from 64.
      const std::size_t lo = (t / runs) * kScoreBlockRows;
      const std::size_t hi = std::min(n, lo + kScoreBlockRows);
      const std::size_t c_lo = (t % runs) * kScoreCandidateRun;
      const std::size_t c_hi = std::min(out.n_candidates, c_lo + kScoreCandidateRun);
      for (std::size_t c = c_lo; c < c_hi; ++c) {
        double* dst = contrib.data() + c * n;
        for (std::size_t r = lo; r < hi; ++r) {
          const std::span<const std::uint32_t> cells(x_cells.data() + r * n_raw, n_raw);
          // Factored effects are numbered after the dense tables, so their own index is c -
          // n_dense.
          dst[r] = c < n_dense ? VOSTREL_TRY(bank.tables[c].value_at_cells(cells))
                               : VOSTREL_TRY(bank.factored[c - n_dense].value_at_cells(cells));
        }
      }
      return {};
    }));
    // Each row belongs to one block and adds its terms in a fixed order, so the floating-point
    // result does not depend on how blocks are spread over threads.
    parallel::for_each_index(blocks, [&](std::size_t b) {
      const std::size_t lo = b * kScoreBlockRows;
      const std::size_t hi = std::min(n, lo + kScoreBlockRows);
      for (std::size_t r = lo; r < hi; ++r) current[r] = bank.f0;
      for (std::size_t c = 0; c < out.n_candidates; ++c) {
        const double* src = contrib.data() + c * n;
        for (std::size_t r = lo; r < hi; ++r) current[r] += src[r];
      }
    });
    double wsum = 0.0;
    for (const float w : fold.w) wsum += static_cast<double>(w);
    // The three lists grow together, so index f means the same fold in each.
    out.contributions.push_back(std::move(contrib));
    out.current.push_back(std::move(current));
    out.weight_sums.push_back(wsum);
  }
  return out;
}

// A deviance of 12 over a weight sum of 48 gives 0.25. When the weight sum is zero, negative or
// NaN, the undivided value is returned.
Result<double> normalised_deviance(const HeldOutFold& fold, std::span<const float> raw, double weight_sum,
                                   const Objective& objective) {
  const float total = VOSTREL_TRY(objective.deviance(fold.y, raw, fold.w));
  const double d = static_cast<double>(total);
  return weight_sum > 0.0 ? d / weight_sum : d;
}

// Scores fold f with the current candidates, or with one of them left out. The subtraction is done
// in double and only its result is rounded to f32, so trying a removal adds no rounding to the
// stored scores.
Result<double> fold_score(std::span<const HeldOutFold> folds, const FoldScores& scores, const Objective& objective,
                          std::optional<std::size_t> without, std::size_t f, std::span<float> raw) {
  const HeldOutFold& fold = folds[f];
  const std::size_t n = fold.matrix->n_rows;
  if (raw.size() < n) return fail(internal_error("prune scratch too short"));
  const double* cur = scores.current[f].data();
  const std::span<float> r = raw.first(n);
  if (without) {
    const double* contrib = scores.contributions[f].data() + *without * n;
    for (std::size_t i = 0; i < n; ++i) r[i] = round_to_f32(cur[i] - contrib[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) r[i] = round_to_f32(cur[i]);
  }
  // The offset is added in f32 after the rounding; it is not part of the stored scores and has to
  // be applied at each evaluation.
  if (fold.offset)
    for (std::size_t i = 0; i < n; ++i) r[i] += (*fold.offset)[i];
  return normalised_deviance(fold, r, scores.weight_sums[f], objective);
}

// Folds are scored one after another because they share the raw buffer, which must be as long as
// the largest fold. Entries of per_fold beyond the fold count are left untouched.
Result<void> accumulate_fold_scores(std::span<const HeldOutFold> folds, const FoldScores& scores,
                                    const Objective& objective, std::optional<std::size_t> without,
                                    std::span<float> raw, std::span<double> per_fold) {
  if (per_fold.size() < folds.size()) return fail(internal_error("prune scratch too short"));
  for (std::size_t f = 0; f < folds.size(); ++f)
    per_fold[f] = VOSTREL_TRY(fold_score(folds, scores, objective, without, f, raw));
  return {};
}

Result<PrunedBank> prune_bank(const TableBank& bank, std::span<const BorderGrid> model_grids,
                              std::span<const CatEncoder> encoders, std::span<const HeldOutFold> folds,
                              const Objective& objective, const PruneParams& params) {
  if (folds.empty()) return fail(CoreError::invalid_input("prune_bank requires at least one held-out fold"));
  const std::vector<WalkCandidate> candidates = bank_candidates(bank);
  const auto start = std::chrono::steady_clock::now();
  FoldScores scores = VOSTREL_TRY(fold_contributions(bank, model_grids, encoders, folds));
  profile_line(start, "  contributions (fold scoring)");

  // The evaluation holds pointers to the local scores and the objective, so both must stay alive
  // until the walk returns. The row maximum starts at 0 and is filled in by the loop below.
  SingleOutputEvaluation ev{folds, &scores, &objective, 0};
  for (const HeldOutFold& f : folds) ev.max_rows = std::max<std::size_t>(ev.max_rows, f.matrix->n_rows);
  PruneReport report = VOSTREL_TRY(run_prune_walk(candidates, folds.size(), params, ev, [](auto walk_start) {
    profile_line(walk_start, "  greedy walk (deviance path)");
  }));
  // The supports are read from the report, so this has to happen before the report is moved into
  // the result.
  TableBank kept = retain_supports(bank, report.kept);
  return PrunedBank{std::move(kept), std::move(report)};
}

}  // namespace vostrel
