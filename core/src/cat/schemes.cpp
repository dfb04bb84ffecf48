#include "cat/schemes.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "cat/hash_mix.hpp"
#include "cat/level_bins.hpp"
#include "cat/training_prior/training_prior.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

constexpr std::uint64_t kMaxHashedRows = std::uint64_t{1} << 32;

Result<void> check_hashed_rows(std::size_t n) {
  // Row indices enter the hashes as 64-bit values; the schemes number rows in 32 bits.
  if (static_cast<std::uint64_t>(n) > kMaxHashedRows) {
    return fail(CoreError::invalid_input("too many categorical rows"));
  }
  return {};
}

// A row's observation, when its denominator counts.
bool observation(const RowTerm& t, double& value, double& weight) {
  if (!(t.den > 0.0)) return false;
  value = t.num / t.den;
  weight = t.den;
  return true;
}

// Pieces a pass over the rows is cut into, each with a prior of its own: one
// per worker, at least kPieceRows rows each, and within a memory budget for the
// priors. Every row's value is a function of the level terms it sees alone, so
// the results do not depend on the count.
std::size_t piece_count(std::size_t n_rows, std::size_t n_levels) {
  const std::size_t width = parallel::current_num_threads();
  if (width <= 1) return 1;
  constexpr std::size_t kPieceRows = 16384;
  constexpr std::size_t kPriorBudget = std::size_t{1} << 28;
  const std::size_t per_piece =
      std::max<std::size_t>(1, n_levels * (sizeof(PriorNode) + sizeof(RangeMemo) + sizeof(LevelMoments)));
  std::size_t pieces = std::min(width, std::max<std::size_t>(1, n_rows / kPieceRows));
  pieces = std::min(pieces, std::max<std::size_t>(1, kPriorBudget / per_piece));
  return pieces;
}

std::size_t piece_start(std::size_t n, std::size_t pieces, std::size_t j) { return n / pieces * j + std::min(j, n % pieces); }

// The first error of the pieces in piece order, which is the one a single
// pass in row order would meet first.
Result<void> first_piece_error(std::vector<std::optional<CoreError>>& errors) {
  for (auto& e : errors) {
    if (e) return fail(std::move(*e));
  }
  return {};
}

Result<void> loo_rows(TrainingPrior& prior, std::span<const std::uint32_t> level_ids, std::uint32_t n_levels,
                      std::span<const LevelMoments> level, std::span<const LevelMoments> loo, Smooth smooth,
                      std::size_t lo, std::size_t hi, std::span<float> out) {
  const bool is_auto = smooth.is_auto();
  for (std::size_t r = lo; r < hi; ++r) {
    const std::uint32_t l = level_ids[r];
    if (l >= n_levels) return fail(internal_error("LOO level escaped"));
    const LevelMoments& lm = loo[r];
    // The tree with the full moments is put back from a record of the nodes
    // the change touched; it is the tree an update back to them would give.
    VOSTREL_CHECK(training_prior_mark(prior));
    VOSTREL_CHECK(training_prior_update(prior, l, lm.weight, lm.mean, lm.m2));
    const PriorQuery q = VOSTREL_TRY(training_prior_query(prior, is_auto, smooth.m));
    out[r] = VOSTREL_TRY(shrink_with_prior(lm, q.prior, q.strength));
    if (!training_prior_rollback(prior)) {
      const LevelMoments& full = level[l];
      VOSTREL_CHECK(training_prior_update(prior, l, full.weight, full.mean, full.m2));
    }
  }
  return {};
}

}  // namespace

Result<float> shrink_with_prior(const LevelMoments& m, float prior, float strength) {
  if (!(m.weight > 0.0)) return prior;
  return shrink_statistic(m.mean * m.weight, m.weight, prior, Smooth::fixed(strength));
}

Result<std::vector<float>> loo_statistics(std::span<const std::uint32_t> level_ids, std::uint32_t n_levels,
                                          std::span<const RowTerm> terms, Smooth smooth) {
  const std::size_t n = terms.size();
  if (level_ids.size() != n) return fail(internal_error("LOO moment escaped"));
  std::vector<LevelMoments> level;
  std::vector<LevelMoments> loo;  // prefix moments, then leave-one-out moments
  VOSTREL_CHECK(try_resize(level, n_levels, "LOO level moments"));
  VOSTREL_CHECK(try_resize(loo, n, "LOO row moments"));
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t l = level_ids[r];
    if (l >= n_levels) return fail(internal_error("LOO moment escaped"));
    loo[r] = level[l];
    double t, d;
    if (observation(terms[r], t, d)) moments_add(level[l], t, d);
  }
  {
    std::vector<LevelMoments> suffix;
    VOSTREL_CHECK(try_resize(suffix, n_levels, "LOO level moments"));
    for (std::size_t r = n; r-- > 0;) {
      const std::uint32_t l = level_ids[r];
      if (l >= n_levels) return fail(internal_error("LOO suffix escaped"));
      loo[r] = moments_merge(loo[r], suffix[l]);
      double t, d;
      if (observation(terms[r], t, d)) moments_add(suffix[l], t, d);
    }
  }
  // Every level's full moments; the tree is the one setting them level by level gives.
  TrainingPrior prior = VOSTREL_TRY(make_training_prior(n_levels));
  VOSTREL_CHECK(training_prior_rebuild(prior, level));
  std::vector<float> out;
  VOSTREL_CHECK(try_resize(out, n, "categorical training encodings"));
  // Each row puts its level's full moments back, so every row starts from the
  // same tree and the rows can be taken in pieces, each on a copy.
  const std::size_t pieces = piece_count(n, n_levels);
  if (pieces == 1) {
    VOSTREL_CHECK(loo_rows(prior, level_ids, n_levels, level, loo, smooth, 0, n, out));
    return out;
  }
  std::vector<std::optional<CoreError>> errors(pieces);
  parallel::for_each_index(pieces, [&](std::size_t j) {
    auto run = [&]() -> Result<void> {
      TrainingPrior own = VOSTREL_TRY(copy_training_prior(prior));
      return loo_rows(own, level_ids, n_levels, level, loo, smooth, piece_start(n, pieces, j),
                      piece_start(n, pieces, j + 1), out);
    };
    if (auto r = run(); !r) errors[j] = std::move(r.error());
  });
  VOSTREL_CHECK(first_piece_error(errors));
  return out;
}

Result<std::vector<std::uint32_t>> kfold_assignment(std::size_t n_rows, std::uint64_t seed, std::uint32_t k) {
  if (k < 2) return fail(CoreError::invalid_config("KFold target statistics require k >= 2"));
  VOSTREL_CHECK(check_hashed_rows(n_rows));
  std::vector<std::uint32_t> fold;
  VOSTREL_CHECK(try_resize(fold, n_rows, "KFold folds"));
  for (std::size_t r = 0; r < n_rows; ++r) {
    fold[r] = static_cast<std::uint32_t>(cat_hash::fold_hash(r, seed) % k);
  }
  return fold;
}

namespace {

// The values every level takes for the rows of one fold, from the rows outside it.
Result<void> fold_level_values(std::span<const std::uint32_t> level_ids, std::span<const std::uint32_t> fold,
                               std::uint32_t f, bool all_rows, std::span<const RowTerm> terms, Smooth smooth,
                               std::vector<LevelMoments>& moments, std::vector<LevelStat>& stats,
                               std::vector<float>& values) {
  const std::size_t n_levels = moments.size();
  std::fill(moments.begin(), moments.end(), LevelMoments{});
  for (std::size_t r = 0; r < terms.size(); ++r) {
    if (!all_rows && fold[r] == f) continue;
    const std::uint32_t l = level_ids[r];
    if (l >= n_levels) return fail(internal_error("KFold moment escaped"));
    double t, d;
    if (observation(terms[r], t, d)) moments_add(moments[l], t, d);
  }
  double w_acc = 0.0, p_acc = 0.0;
  bool any = false;
  for (const LevelMoments& m : moments) {
    if (!(m.weight > 0.0)) continue;
    any = true;
    w_acc = w_acc + m.weight;
    p_acc = p_acc + m.weight * (m.mean - p_acc) / w_acc;
  }
  float prior = 0.0f, strength = 0.0f;
  if (any) {
    prior = static_cast<float>(p_acc);
    if (smooth.is_auto()) {
      stats.clear();
      double ssw = 0.0;
      for (const LevelMoments& m : moments) {
        if (!(m.weight > 0.0)) continue;
        stats.push_back({m.weight, m.mean});
        ssw += m.m2;
      }
      strength = VOSTREL_TRY(estimate_smooth_strength(stats, ssw, static_cast<double>(prior)));
    } else {
      strength = smooth.m;
    }
  }
  for (std::size_t l = 0; l < n_levels; ++l) {
    values[l] = VOSTREL_TRY(shrink_with_prior(moments[l], prior, strength));
  }
  return {};
}

}  // namespace

Result<std::vector<float>> kfold_statistics(std::span<const std::uint32_t> level_ids, std::uint32_t n_levels,
                                            std::span<const RowTerm> terms, Smooth smooth, std::uint64_t seed,
                                            std::uint32_t k) {
  const std::size_t n = terms.size();
  std::vector<std::uint32_t> fold = VOSTREL_TRY(kfold_assignment(n, seed, k));
  if (level_ids.size() != n) return fail(internal_error("KFold moment escaped"));
  // Rows grouped by fold in row order; only folds that hold rows are listed.
  std::vector<std::uint32_t> by_fold;
  VOSTREL_CHECK(try_resize(by_fold, n, "KFold folds"));
  for (std::size_t r = 0; r < n; ++r) by_fold[r] = static_cast<std::uint32_t>(r);
  std::stable_sort(by_fold.begin(), by_fold.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return fold[a] < fold[b]; });
  std::vector<LevelMoments> moments;
  std::vector<LevelStat> stats;
  std::vector<float> values;
  VOSTREL_CHECK(try_resize(moments, n_levels, "KFold level moments"));
  VOSTREL_CHECK(try_reserve(stats, n_levels, "KFold level moments"));
  VOSTREL_CHECK(try_resize(values, n_levels, "KFold level values", 0.0f));
  std::vector<float> out;
  VOSTREL_CHECK(try_resize(out, n, "categorical training encodings"));
  // Folds without rows all see every row; their one shared result only
  // matters for its error, reported at the first such fold in order.
  std::uint64_t first_empty = 0;
  bool empty_done = false;
  auto run_empty_before = [&](std::uint64_t f) -> Result<void> {
    if (empty_done || first_empty >= f || first_empty >= k) return {};
    empty_done = true;
    return fold_level_values(level_ids, fold, 0, true, terms, smooth, moments, stats, values);
  };
  std::size_t i = 0;
  while (i < n) {
    const std::uint32_t f = fold[by_fold[i]];
    if (first_empty == f) first_empty = static_cast<std::uint64_t>(f) + 1;
    VOSTREL_CHECK(run_empty_before(f));
    VOSTREL_CHECK(fold_level_values(level_ids, fold, f, false, terms, smooth, moments, stats, values));
    for (; i < n && fold[by_fold[i]] == f; ++i) {
      const std::uint32_t r = by_fold[i];
      const std::uint32_t l = level_ids[r];
      if (l >= values.size()) return fail(internal_error("KFold value escaped"));
      if (r >= out.size()) return fail(internal_error("KFold output escaped"));
      out[r] = values[l];
    }
  }
  VOSTREL_CHECK(run_empty_before(static_cast<std::uint64_t>(k)));
  return out;
}

Result<std::vector<std::uint32_t>> ordered_permutation(std::size_t n_rows, std::uint64_t seed,
                                                       std::uint32_t perm) {
  VOSTREL_CHECK(check_hashed_rows(n_rows));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  VOSTREL_CHECK(try_resize(keyed, n_rows, "ordered permutation"));
  for (std::size_t r = 0; r < n_rows; ++r) {
    keyed[r] = {cat_hash::permutation_key(r, seed, perm), static_cast<std::uint32_t>(r)};
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> order;
  VOSTREL_CHECK(try_resize(order, n_rows, "ordered permutation"));
  for (std::size_t i = 0; i < n_rows; ++i) order[i] = keyed[i].second;
  return order;
}

namespace {

// Visits positions [lo, hi) of one permutation from the level moments and
// prior as they stand before lo.
Result<void> ordered_rows(TrainingPrior& prior, std::span<LevelMoments> moments,
                          std::span<const std::pair<std::uint64_t, std::uint32_t>> keyed,
                          std::span<const std::uint32_t> level_ids, std::uint32_t n_levels,
                          std::span<const RowTerm> terms, Smooth smooth, std::size_t lo, std::size_t hi,
                          std::span<double> sums) {
  const bool is_auto = smooth.is_auto();
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = lo; i < hi; ++i) {
    // Rows come in hashed order; fetch a later row's inputs early.
    if (i + kAhead < hi) {
      const std::uint32_t ahead = keyed[i + kAhead].second;
      if (ahead < level_ids.size() && ahead < terms.size() && ahead < sums.size()) {
        __builtin_prefetch(&level_ids[ahead]);
        __builtin_prefetch(&terms[ahead]);
        __builtin_prefetch(&sums[ahead], 1);
      }
    }
    const std::uint32_t r = keyed[i].second;
    if (r >= level_ids.size()) return fail(internal_error("ordered id escaped"));
    const PriorQuery q = VOSTREL_TRY(training_prior_query(prior, is_auto, smooth.m));
    const std::uint32_t l = level_ids[r];
    if (l >= n_levels) return fail(internal_error("ordered moment escaped"));
    LevelMoments& lm = moments[l];
    const float v = VOSTREL_TRY(shrink_with_prior(lm, q.prior, q.strength));
    if (r >= sums.size()) return fail(internal_error("ordered output escaped"));
    sums[r] += static_cast<double>(v);
    double tv, d;
    // A row without weight leaves its level's term as it was.
    if (observation(terms[r], tv, d)) {
      moments_add(lm, tv, d);
      VOSTREL_CHECK(training_prior_update(prior, l, lm.weight, lm.mean, lm.m2));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<float>> ordered_statistics(std::span<const std::uint32_t> level_ids, std::uint32_t n_levels,
                                              std::span<const RowTerm> terms, Smooth smooth, std::uint64_t seed,
                                              std::uint32_t n_perms) {
  if (n_perms == 0) return fail(CoreError::invalid_config("Ordered target statistics require n_perms > 0"));
  const std::size_t n = terms.size();
  VOSTREL_CHECK(check_hashed_rows(n));
  std::vector<double> sums;
  VOSTREL_CHECK(try_resize(sums, n, "ordered encoding sums", 0.0));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  VOSTREL_CHECK(try_resize(keyed, n, "ordered permutation"));
  // A row's value depends only on the level terms of the rows before it, so a
  // permutation can be cut into pieces, each starting from the level moments
  // as they stand at its first position and the tree those moments give.
  const std::size_t pieces = piece_count(n, n_levels);
  std::vector<std::vector<LevelMoments>> moments(pieces);
  std::vector<TrainingPrior> priors(pieces);
  for (std::size_t j = 0; j < pieces; ++j) {
    VOSTREL_CHECK(try_resize(moments[j], n_levels, "ordered level moments"));
    priors[j] = VOSTREL_TRY(make_training_prior(n_levels));
  }
  std::vector<LevelMoments> running;
  if (pieces > 1) VOSTREL_CHECK(try_resize(running, n_levels, "ordered level moments"));
  for (std::uint32_t t = 0; t < n_perms; ++t) {
    for (std::size_t r = 0; r < n; ++r) {
      keyed[r] = {cat_hash::permutation_key(r, seed, t), static_cast<std::uint32_t>(r)};
    }
    // The pairs are distinct, so the stable order is the plain ascending one.
    if (pieces == 1) {
      std::sort(keyed.begin(), keyed.end());
    } else {
      parallel::stable_sort(std::span<std::pair<std::uint64_t, std::uint32_t>>(keyed),
                            [](const auto& a, const auto& b) { return a < b; });
    }
    if (pieces == 1) {
      std::fill(moments[0].begin(), moments[0].end(), LevelMoments{});
      training_prior_reset(priors[0]);
      VOSTREL_CHECK(ordered_rows(priors[0], moments[0], keyed, level_ids, n_levels, terms, smooth, 0, n, sums));
      continue;
    }
    // The level moments at every piece's start; positions past a bad id are
    // never reached, since the piece holding it fails first.
    std::fill(running.begin(), running.end(), LevelMoments{});
    std::size_t reach = n;
    for (std::size_t j = 0; j < pieces && reach == n; ++j) {
      std::copy(running.begin(), running.end(), moments[j].begin());
      const std::size_t lo = piece_start(n, pieces, j), hi = piece_start(n, pieces, j + 1);
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint32_t r = keyed[i].second;
        if (r >= level_ids.size() || level_ids[r] >= n_levels) {
          reach = i;
          break;
        }
        double tv, d;
        if (observation(terms[r], tv, d)) moments_add(running[level_ids[r]], tv, d);
      }
    }
    std::vector<std::optional<CoreError>> errors(pieces);
    parallel::for_each_index(pieces, [&](std::size_t j) {
      const std::size_t lo = piece_start(n, pieces, j), hi = piece_start(n, pieces, j + 1);
      if (lo > reach) {
        errors[j] = internal_error("ordered id escaped");
        return;
      }
      auto run = [&]() -> Result<void> {
        VOSTREL_CHECK(training_prior_rebuild(priors[j], moments[j]));
        return ordered_rows(priors[j], moments[j], keyed, level_ids, n_levels, terms, smooth, lo, hi, sums);
      };
      if (auto r = run(); !r) errors[j] = std::move(r.error());
    });
    VOSTREL_CHECK(first_piece_error(errors));
  }
  std::vector<float> out;
  VOSTREL_CHECK(try_resize(out, n, "categorical training encodings"));
  const double perms = static_cast<double>(n_perms);
  for (std::size_t r = 0; r < n; ++r) out[r] = static_cast<float>(sums[r] / perms);
  return out;
}

}  // namespace vostrel
