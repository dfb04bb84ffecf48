#pragma once
// The template body of run_prune_walk; included by walk.hpp only.
#include <algorithm>
#include <limits>
#include <mutex>

#include "error/format.hpp"
#include "parallel/interrupt.hpp"

namespace vostrel {
namespace walk_detail {

inline std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t s = static_cast<std::uint64_t>(a) + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(s);
}

inline std::uint32_t stopping_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

inline std::uint32_t clamp_u32(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// Evaluates items[i] (a candidate left out, or none) on fold f into
// out[i * n_folds + f], in parallel over the (item, fold) pairs, with one
// scratch per task. The error reported is that of the first failing pair in
// index order (an item's first failing fold), whatever the schedule: each task
// runs its range in order and stops at its first failure. An interrupted call
// evaluates no further pair and fails with the interrupt.
template <class E>
Result<void> evaluate_items(const E& ev, std::span<const std::optional<std::size_t>> items, std::size_t n_folds,
                            std::span<double> out) {
  const std::size_t n = items.size() * n_folds;
  if (n == 0) return {};
  std::mutex guard;
  std::optional<std::pair<std::size_t, CoreError>> first;
  auto record = [&](std::size_t i, CoreError e) {
    std::lock_guard<std::mutex> lock(guard);
    if (!first || i < first->first) first.emplace(i, std::move(e));
  };
  const std::size_t tasks = 4 * std::max<std::size_t>(1, parallel::current_num_threads());
  const std::size_t min_len = std::max<std::size_t>(1, n / tasks);
  parallel::for_range(0, n, min_len, [&](std::size_t lo, std::size_t hi) {
    auto scratch = ev.make_scratch();
    if (!scratch) {
      record(lo, std::move(scratch).error());
      return;
    }
    for (std::size_t t = lo; t < hi; ++t) {
      if (parallel::interrupted()) return;
      Result<double> r = ev.evaluate_fold(items[t / n_folds], t % n_folds, *scratch);
      if (!r) {
        record(t, std::move(r).error());
        return;
      }
      out[t] = *r;
    }
  });
  VOSTREL_CHECK(parallel::check_interrupt());
  if (first) return fail(std::move(first->second));
  return {};
}

struct Fresh {
  std::size_t candidate = 0;
  FoldStats stats;
};

// The full bank's fold deviances and the first path step (nothing dropped).
struct WalkStart {
  PrunePathStep step0;
  std::vector<FeatureSet> supports;  // the candidates' supports, in candidate order
  std::vector<double> full;          // per fold
  FoldStats s0;
};

// Buffers the walk's evaluations reuse: the items of one block and their
// per-fold deviances, and each candidate's last known mean deviance.
struct WalkScratch {
  std::vector<std::optional<std::size_t>> items;
  std::vector<double> per_fold;
  std::vector<double> cache;
};

template <class E>
Result<WalkStart> full_bank_step(std::span<const WalkCandidate> candidates, std::size_t n_folds, const E& ev) {
  const std::size_t n = candidates.size();
  WalkStart out;
  PrunePathStep& step0 = out.step0;
  step0.n_tables = clamp_u32(n);
  VOSTREL_CHECK(try_reserve(out.supports, n, "prune candidates"));
  for (const WalkCandidate& c : candidates) {
    out.supports.push_back(c.u);
    step0.n_boxes = saturating_add(step0.n_boxes, c.boxes);
    const std::size_t a = c.u.size();
    if (a >= 1 && a <= 8) step0.n_tables_by_arity[a - 1] = saturating_add(step0.n_tables_by_arity[a - 1], 1);
  }

  VOSTREL_CHECK(try_resize(out.full, n_folds, "prune fold deviances", 0.0));
  {
    const std::optional<std::size_t> none;
    VOSTREL_CHECK(evaluate_items(ev, std::span(&none, 1), n_folds, out.full));
  }
  out.s0 = fold_stats(out.full);
  step0.mean_deviance = out.s0.mean;
  step0.se = out.s0.se;
  return out;
}

// Single-drop scores of every candidate on the full bank, into the report's
// table scores and the deviance cache the lazy walk orders by.
template <class E>
Result<void> single_drop_scores(std::span<const WalkCandidate> candidates, std::size_t n_folds,
                                const PruneParams& params, const E& ev, const WalkStart& start, WalkScratch& scratch,
                                PruneReport& report) {
  const std::size_t n = candidates.size();
  VOSTREL_CHECK(try_resize(scratch.items, n, "prune candidates"));
  for (std::size_t c = 0; c < n; ++c) scratch.items[c] = c;
  VOSTREL_CHECK(try_resize(scratch.per_fold, n * n_folds, "prune candidate scores", 0.0));
  VOSTREL_CHECK(evaluate_items(ev, scratch.items, n_folds, scratch.per_fold));

  VOSTREL_CHECK(try_reserve(report.table_scores, n, "prune table scores"));
  VOSTREL_CHECK(try_resize(scratch.cache, n, "prune deviance cache", 0.0));
  std::vector<double> gain(n_folds);
  for (std::size_t c = 0; c < n; ++c) {
    const std::span<const double> d(scratch.per_fold.data() + c * n_folds, n_folds);
    for (std::size_t f = 0; f < n_folds; ++f) gain[f] = d[f] - start.full[f];
    const FoldStats st = fold_stats(d);
    scratch.cache[c] = st.mean;
    TableScore score;
    score.u = candidates[c].u;
    score.order = static_cast<std::uint8_t>(std::min<std::size_t>(candidates[c].u.size(), 255));
    score.mean_gain = st.mean - start.s0.mean;
    score.se_gain = fold_stats(gain).se;
    score.variance = candidates[c].variance;
    score.sticky = !params.prune_main_effects && candidates[c].u.size() == 1;
    score.selected = true;
    report.table_scores.push_back(std::move(score));
  }
  return {};
}

// The best drop among the droppable candidates at this step, their cache
// refreshed by the evaluations made.
template <class E>
Result<std::optional<Fresh>> best_drop(std::vector<std::size_t>& droppable, std::size_t n_folds, const E& ev,
                                       std::span<const FeatureSet> supports, bool lazy, WalkScratch& scratch) {
  std::vector<double>& cache = scratch.cache;
  std::optional<Fresh> best;
  auto consider = [&](std::span<const std::size_t> block) -> Result<void> {
    scratch.items.resize(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) scratch.items[i] = block[i];
    const std::span<double> out(scratch.per_fold.data(), block.size() * n_folds);
    VOSTREL_CHECK(evaluate_items(ev, std::span(scratch.items.data(), block.size()), n_folds, out));
    for (std::size_t i = 0; i < block.size(); ++i) {
      const std::size_t c = block[i];
      const FoldStats st = fold_stats(out.subspan(i * n_folds, n_folds));
      cache[c] = st.mean;
      if (!best || ranks_before(st.mean, supports[c], best->stats.mean, supports[best->candidate]))
        best = Fresh{c, st};
    }
    return {};
  };
  if (!lazy) {
    VOSTREL_CHECK(consider(droppable));
    return best;
  }
  // Ordered by the last known deviances; a later block runs only while it
  // could still hold a better drop than the best fresh one. The order is
  // that of a stable sort (equal ranks in candidate order), but only as
  // far as the blocks reach: each block and the first entry after it are
  // sorted out of the rest, whose caches no evaluation has touched yet.
  const auto before = [&](std::size_t a, std::size_t b) {
    if (ranks_before(cache[a], supports[a], cache[b], supports[b])) return true;
    if (ranks_before(cache[b], supports[b], cache[a], supports[a])) return false;
    return a < b;
  };
  for (std::size_t lo = 0; lo < droppable.size(); lo += kLazyWalkBlock) {
    const std::size_t hi = std::min(droppable.size(), lo + kLazyWalkBlock);
    const auto first = droppable.begin() + static_cast<std::ptrdiff_t>(lo);
    std::partial_sort(first, droppable.begin() + static_cast<std::ptrdiff_t>(std::min(droppable.size(), hi + 1)),
                      droppable.end(), before);
    VOSTREL_CHECK(consider(std::span<const std::size_t>(droppable).subspan(lo, hi - lo)));
    if (hi == droppable.size()) break;
    if (best->stats.mean < cache[droppable[hi]]) break;
  }
  return best;
}

// The greedy walk: drops the best droppable candidate (one no other alive
// candidate contains) until none is left, one path step per drop; returns
// the dropped supports in drop order.
template <class E>
Result<std::vector<FeatureSet>> greedy_walk(std::span<const WalkCandidate> candidates, std::size_t n_folds,
                                            const PruneParams& params, E& ev, const WalkStart& start,
                                            WalkScratch& scratch, PruneReport& report) {
  const std::size_t n = candidates.size();
  const std::vector<FeatureSet>& supports = start.supports;
  std::vector<bool> alive(n, true);
  SupportLattice lattice = support_lattice(supports);
  VOSTREL_CHECK(try_reserve(report.path, n + 1, "prune path"));
  report.path.push_back(start.step0);
  std::vector<FeatureSet> drop_order;
  VOSTREL_CHECK(try_reserve(drop_order, n, "prune drop order"));
  PrunePathStep current = start.step0;
  std::size_t n_alive = n;
  std::vector<std::size_t> droppable;
  VOSTREL_CHECK(try_reserve(droppable, n, "prune droppables"));
  const bool lazy = n >= kLazyWalkCandidates;
  for (;;) {
    VOSTREL_CHECK(parallel::check_interrupt());
    droppable.clear();
    for (std::size_t c = 0; c < n; ++c)
      if (alive[c] && lattice.superset_count[c] == 0 && (candidates[c].u.size() != 1 || params.prune_main_effects))
        droppable.push_back(c);
    if (droppable.empty()) break;

    const std::optional<Fresh> best = VOSTREL_TRY(best_drop(droppable, n_folds, ev, supports, lazy, scratch));

    // Drop it: its subsets lose a containing candidate, and the path gains a step.
    const std::size_t c = best->candidate;
    alive[c] = false;
    --n_alive;
    for (const std::uint32_t sub : lattice.subsets[c])
      if (lattice.superset_count[sub] > 0) --lattice.superset_count[sub];
    VOSTREL_CHECK(ev.drop(c));
    drop_order.push_back(supports[c]);
    current.n_boxes = stopping_sub(current.n_boxes, candidates[c].boxes);
    const std::size_t a = supports[c].size();
    if (a >= 1 && a <= 8) current.n_tables_by_arity[a - 1] = stopping_sub(current.n_tables_by_arity[a - 1], 1);
    current.n_tables = clamp_u32(n_alive);
    current.dropped = supports[c];
    current.mean_deviance = best->stats.mean;
    current.se = best->stats.se;
    report.path.push_back(current);
  }
  return drop_order;
}

// The pick: least cost, then the smallest step within se_rule standard errors
// of it; fills the report's choice, kept and dropped supports.
inline Result<void> pick_step(const PruneParams& params, std::span<const FeatureSet> supports,
                              const std::vector<FeatureSet>& drop_order, PruneReport& report) {
  const std::optional<PathPick> pick = best_path_step(report.path, params);
  if (!pick) return fail(internal_error("prune path unexpectedly empty"));
  const double threshold = params.se_rule * report.path[pick->index].se + pick->cost;
  const std::size_t chosen = within_threshold_step(report.path, params, threshold).value_or(0);

  // Each step drops one table, so `chosen` tables were dropped to reach it.
  report.dropped.assign(drop_order.begin(), drop_order.begin() + static_cast<std::ptrdiff_t>(chosen));
  report.kept = kept_supports(supports, report.dropped);
  report.effective_order = max_support_order(report.kept).value_or(0);
  std::vector<FeatureSet> kept_sorted = report.kept;
  std::sort(kept_sorted.begin(), kept_sorted.end());
  for (TableScore& s : report.table_scores)
    s.selected = std::binary_search(kept_sorted.begin(), kept_sorted.end(), s.u);
  report.delta_vs_full = report.path[0].mean_deviance - report.path[chosen].mean_deviance;
  return {};
}

}  // namespace walk_detail

template <class E>
Result<PruneReport> run_prune_walk(std::span<const WalkCandidate> candidates, std::size_t n_folds,
                                   const PruneParams& params, E& ev, const WalkStageHook& on_walk_end) {
  if (n_folds == 0) return fail(CoreError::invalid_input("prune_bank requires at least one held-out fold"));
  const std::size_t n = candidates.size();
  if (n > std::numeric_limits<std::size_t>::max() / n_folds)
    return fail(internal_error("prune walk evaluations overflow usize"));

  const walk_detail::WalkStart start = VOSTREL_TRY(walk_detail::full_bank_step(candidates, n_folds, ev));
  walk_detail::WalkScratch scratch;
  PruneReport report;
  VOSTREL_CHECK(walk_detail::single_drop_scores(candidates, n_folds, params, ev, start, scratch, report));

  const auto walk_start = std::chrono::steady_clock::now();
  const std::vector<FeatureSet> drop_order =
      VOSTREL_TRY(walk_detail::greedy_walk(candidates, n_folds, params, ev, start, scratch, report));
  if (on_walk_end) on_walk_end(walk_start);

  VOSTREL_CHECK(walk_detail::pick_step(params, start.supports, drop_order, report));
  return report;
}

}  // namespace vostrel
