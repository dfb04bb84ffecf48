#pragma once
// What the decomposition's self-checks share: the gate tolerance, the one
// NaN-safe comparison, the raw features in play, the sweep over cell tuples,
// the evaluation context of a tuple and the ensemble's value at it. Also the
// purity gate, which every bank build runs, and the raw reconstruction gate.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "explain/accumulate.hpp"
#include "explain/bank.hpp"
#include "explain/merged_grid.hpp"
#include "explain/sweep_terms.hpp"
#include "explain/weights.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"

namespace vostrel {

// ((max(T,1) * 4) * (max(d,3) / 3)) * 2^-23: T trees, d the most distinct raw
// features of one tree (3 without trees).
double gate_tolerance(const Model& model);

// A difference passes only when |d| <= tol: a NaN or an infinity fails.
inline bool within_gate_tolerance(double d, double tol) { return std::fabs(d) <= tol; }

// The scale of the raw scores a gate compares: max(1, the largest |ensemble
// value| over the tuples of the raw features the trees and the corrections
// read), every raw score the model can produce when those tuples are at most
// kSweepTuples, else over the kSweepTuples hashed ones. With `sample` > 0 only
// the first `sample` hashed tuples (all of them when there are no more): a
// cheaper scale that is never above the full one. None when a value cannot be
// evaluated or is not finite.
std::optional<double> score_scale(const Model& model, std::uint64_t sample = 0);

// Tuples of the sampled scale: a gate that passes at it passes at the full one.
inline constexpr std::uint64_t kScaleSample = 4096;

// score_scale of one model, the sampled one and the full one each computed on
// first use and kept: the gates of one bank build share them. The model must
// outlive it, unchanged.
class ScoreScale {
 public:
  explicit ScoreScale(const Model& model) : model_(&model) {}
  std::optional<double> operator()(bool full) {
    std::optional<std::optional<double>>& v = full ? full_ : sampled_;
    if (!v) v.emplace(score_scale(*model_, full ? 0 : kScaleSample));
    return *v;
  }

 private:
  const Model* model_;
  std::optional<std::optional<double>> sampled_, full_;
};

// The shared scale when there is one, else score_scale(model).
inline std::optional<double> scale_of(const Model& model, ScoreScale* shared, bool full) {
  return shared ? (*shared)(full) : score_scale(model, full ? 0 : kScaleSample);
}

// A gate's verdict at tol; when that is the tolerance failure is_verdict names,
// the verdict at tol x scale(false), then, if that fails the same way, at tol x
// scale(true), each taken only when above 1 and asked for only then. Rounding
// grows with the size of the values, so a model of large scores is judged
// relative to them, while one whose scores stay within +-1 is judged at tol
// exactly; a model that passes at tol is never judged again. The sampled scale
// is never above the full one, so the verdict is that at the full scale.
template <class Gate, class IsVerdict, class Scale>
Result<void> judge_at_scale(double tol, Gate&& gate, IsVerdict&& is_verdict, Scale&& scale) {
  Result<void> first = gate(tol);
  if (first || !is_verdict(first.error())) return first;
  for (const bool full : {false, true}) {
    const std::optional<double> s = scale(full);
    if (!s || !(*s > 1.0)) continue;
    Result<void> again = gate(tol * *s);
    if (again || !is_verdict(again.error()) || full) return again;
  }
  return first;
}

// Whether e is the invariant failure of kind inv.
inline bool is_invariant(const CoreError& e, Invariant inv) {
  return e.kind == ErrorKind::InvariantViolated && e.invariant == inv;
}

// Every table slice has weighted mean zero under the axis weights and every
// factored box is centred under its effect's weights; else Decomposability.
// Reads the bank only. Like every gate below, a verdict that fails at the gate
// tolerance is taken again at its score scale (`scale`, when shared).
Result<void> check_purity(const Model& model, const TableBank& bank, const AxisWeights& weights,
                          ScoreScale* scale = nullptr);

// Ascending distinct raw features of every split of every tree.
Result<std::vector<std::uint32_t>> tree_raw_features(const Model& model);
// tree_raw_features with every table's support, ascending and distinct.
Result<std::vector<std::uint32_t>> gate_raw_features(const Model& model, std::span<const EffectTable> tables);

// Up to this many tuples a sweep visits every tuple; beyond, exactly this many hashed ones.
inline constexpr std::uint64_t kSweepTuples = std::uint64_t{1} << 20;

// The draw of hashed tuple t at position j (two SplitMix64 mixing steps); the
// variance gate draws from the same numbers.
constexpr std::uint64_t sweep_hash(std::uint64_t t, std::uint64_t j) {
  const std::uint64_t x = t * 0x9E3779B97F4A7C15ull + j * 0xBF58476D1CE4E5B9ull;
  const std::uint64_t z = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  return z ^ (z >> 27);
}

// The merged cell count of each feature, in order; "merged grid missing raw feature {}".
Result<std::vector<std::uint64_t>> sweep_cell_counts(std::span<const std::uint32_t> feats, const MergedGrids& grids);
// The number of tuples of the counts, saturating at 2^64 - 1; 1 for none.
std::uint64_t sweep_tuple_product(std::span<const std::uint64_t> counts);

// Calls check(tuple) for every tuple of merged cells of feats (last position
// fastest) when there are at most kSweepTuples, else for the kSweepTuples
// hashed tuples in order; the first failing check ends the sweep.
template <class Check>
Result<void> sweep_cell_tuples(std::span<const std::uint32_t> feats, const MergedGrids& grids, Check&& check) {
  const std::vector<std::uint64_t> n = VOSTREL_TRY(sweep_cell_counts(feats, grids));
  const std::size_t m = n.size();
  const std::uint64_t total = sweep_tuple_product(n);
  std::vector<std::uint32_t> tuple(m, 0);
  if (total <= kSweepTuples) {
    for (std::uint64_t t = 0; t < total; ++t) {
      VOSTREL_CHECK(check(std::span<const std::uint32_t>(tuple)));
      for (std::size_t j = m; j-- > 0;) {
        if (++tuple[j] < n[j]) break;
        tuple[j] = 0;
      }
    }
    return {};
  }
  for (std::uint64_t t = 0; t < kSweepTuples; ++t) {
    for (std::size_t j = 0; j < m; ++j) tuple[j] = static_cast<std::uint32_t>(sweep_hash(t, j) % n[j]);
    VOSTREL_CHECK(check(std::span<const std::uint32_t>(tuple)));
  }
  return {};
}

// The cells of sweep tuple t: the t-th in odometer order (last position
// fastest) when the sweep is exhaustive, else the hashed tuple t.
inline void sweep_tuple_at(std::uint64_t t, std::span<const std::uint64_t> n, bool exhaustive,
                           std::span<std::uint32_t> out) {
  if (exhaustive) {
    for (std::size_t j = n.size(); j-- > 0;) {
      out[j] = static_cast<std::uint32_t>(t % n[j]);
      t /= n[j];
    }
    return;
  }
  for (std::size_t j = 0; j < n.size(); ++j) out[j] = static_cast<std::uint32_t>(sweep_hash(t, j) % n[j]);
}

// Runs block(t0, n, scratch) -> Result<void> over [0, count) in blocks of at
// most kSweepBlock consecutive indices, cut into fixed chunks on the current
// pool; each chunk walks its blocks in order with its own scratch
// (make_scratch()). A block's error is that of its smallest failing index, so
// the error returned is that of the smallest failing t, whatever the width:
// chunks after the earliest failing one are not needed, those before always run.
// An interrupted call (parallel/interrupt.hpp) starts no further block and
// fails with the interrupt, whatever the blocks found.
template <class MakeScratch, class Block>
Result<void> for_tuple_blocks_first_failing(std::uint64_t count, MakeScratch&& make_scratch, Block&& block) {
  constexpr std::uint64_t kChunk = 2048;
  static_assert(kChunk % kSweepBlock == 0);
  const std::size_t n_chunks = static_cast<std::size_t>((count + kChunk - 1) / kChunk);
  std::vector<std::optional<CoreError>> failed(n_chunks);
  std::atomic<std::size_t> first_failed{n_chunks};
  parallel::for_each_index(n_chunks, [&](std::size_t c) {
    if (c > first_failed.load(std::memory_order_acquire)) return;
    auto scratch = make_scratch();
    const std::uint64_t end = std::min<std::uint64_t>(count, (c + 1) * kChunk);
    for (std::uint64_t t = c * kChunk; t < end; t += kSweepBlock) {
      if (c > first_failed.load(std::memory_order_relaxed) || parallel::interrupted()) return;
      auto r = block(t, static_cast<std::size_t>(std::min<std::uint64_t>(kSweepBlock, end - t)), scratch);
      if (r) continue;
      failed[c].emplace(std::move(r).error());
      std::size_t seen = first_failed.load(std::memory_order_acquire);
      while (c < seen && !first_failed.compare_exchange_weak(seen, c, std::memory_order_acq_rel)) {
      }
      return;
    }
  });
  VOSTREL_CHECK(parallel::check_interrupt());
  for (auto& f : failed)
    if (f) return fail(std::move(*f));
  return {};
}

// body(t, scratch) -> Result<void> for every t in [0, count), as
// for_tuple_blocks_first_failing runs its blocks.
template <class MakeScratch, class Body>
Result<void> for_tuples_first_failing(std::uint64_t count, MakeScratch&& make_scratch, Body&& body) {
  return for_tuple_blocks_first_failing(count, make_scratch,
                                        [&](std::uint64_t t0, std::size_t n, auto& scratch) -> Result<void> {
                                          for (std::uint64_t t = t0; t < t0 + n; ++t) VOSTREL_CHECK(body(t, scratch));
                                          return {};
                                        });
}

// The tuples of sweep_cell_tuples on the current pool (for_tuples_first_failing):
// check(tuple, scratch) evaluates one tuple alone, or check(tuple, scratch, t)
// with the tuple's position in sweep order.
template <class MakeScratch, class Check>
Result<void> sweep_cell_tuples_parallel(std::span<const std::uint32_t> feats, const MergedGrids& grids,
                                        MakeScratch&& make_scratch, Check&& check) {
  const std::vector<std::uint64_t> n = VOSTREL_TRY(sweep_cell_counts(feats, grids));
  const std::uint64_t total = sweep_tuple_product(n);
  const bool exhaustive = total <= kSweepTuples;
  const std::uint64_t count = exhaustive ? total : kSweepTuples;
  auto scratch_with_tuple = [&] { return std::pair(make_scratch(), std::vector<std::uint32_t>(n.size(), 0)); };
  return for_tuples_first_failing(count, scratch_with_tuple, [&](std::uint64_t t, auto& s) -> Result<void> {
    sweep_tuple_at(t, n, exhaustive, s.second);
    const std::span<const std::uint32_t> tuple(s.second);
    if constexpr (std::is_invocable_v<Check&, std::span<const std::uint32_t>, decltype(s.first)&, std::uint64_t>) {
      return check(tuple, s.first, t);
    } else {
      return check(tuple, s.first);
    }
  });
}

// The cells of sweep tuples t0 .. t0 + n - 1 (n <= kSweepBlock): position j
// of tuple t0 + b at cells[j * kSweepBlock + b]; lanes from n on hold cell 0.
// `tuple` is scratch of one cell per position.
void sweep_block_at(std::uint64_t t0, std::size_t n, std::span<const std::uint64_t> counts, bool exhaustive,
                    std::span<std::uint32_t> tuple, std::span<std::uint32_t> cells);

// The tuples of sweep_cell_tuples_parallel a block at a time: fast(t0, n,
// cells, scratch) -> bool evaluates the block's tuples side by side (cells as
// sweep_block_at lays them) and says whether every one of them passed; when it
// says no, check(tuple, scratch, t) runs on the block's tuples one by one, so
// the verdict and the error are check's. fast must compute what check does,
// bit for bit, and never fail where check passes.
template <class MakeScratch, class Fast, class Check>
Result<void> sweep_cell_blocks_parallel(std::span<const std::uint32_t> feats, const MergedGrids& grids,
                                        MakeScratch&& make_scratch, Fast&& fast, Check&& check) {
  const std::vector<std::uint64_t> n = VOSTREL_TRY(sweep_cell_counts(feats, grids));
  const std::uint64_t total = sweep_tuple_product(n);
  const bool exhaustive = total <= kSweepTuples;
  const std::uint64_t count = exhaustive ? total : kSweepTuples;
  struct Scratch {
    decltype(make_scratch()) user;
    std::vector<std::uint32_t> tuple;
    std::vector<std::uint32_t> cells;
  };
  auto scratch = [&] {
    return Scratch{make_scratch(), std::vector<std::uint32_t>(n.size(), 0),
                   std::vector<std::uint32_t>(n.size() * kSweepBlock, 0)};
  };
  return for_tuple_blocks_first_failing(count, scratch, [&](std::uint64_t t0, std::size_t m, Scratch& s) -> Result<void> {
    sweep_block_at(t0, m, n, exhaustive, s.tuple, s.cells);
    if (fast(t0, m, std::span<const std::uint32_t>(s.cells), s.user)) return {};
    for (std::uint64_t t = t0; t < t0 + m; ++t) {
      sweep_tuple_at(t, n, exhaustive, s.tuple);
      VOSTREL_CHECK(check(std::span<const std::uint32_t>(s.tuple), s.user, t));
    }
    return {};
  });
}

// One tuple bound for evaluation: a merged cell per raw feature and a
// representative model bin per model axis, features outside the tuple at 0.
struct TupleContext {
  std::vector<std::uint32_t> x_cells;
  std::vector<std::uint8_t> rep_bins;

  explicit TupleContext(const MergedGrids& grids) : x_cells(grids.by_raw.size(), 0), rep_bins(grids.n_model_axes, 0) {}
};

// The lanes of a blocked sweep: the written tuples of a block (when a term or
// the corrections read them) and the block's values.
struct SweepLanes {
  std::vector<TupleContext> ctx;
  std::array<std::span<const std::uint32_t>, kSweepBlock> x_cells;
  std::vector<std::uint32_t> tuple;
  std::array<double, kSweepBlock> f{}, g{};

  SweepLanes(const MergedGrids& grids, std::size_t n_feats) : ctx(kSweepBlock, TupleContext(grids)), tuple(n_feats, 0) {
    for (std::size_t b = 0; b < kSweepBlock; ++b) x_cells[b] = ctx[b].x_cells;
  }
  // x_cells views ctx's buffers, which a move keeps and a copy would not.
  SweepLanes(const SweepLanes&) = delete;
  SweepLanes(SweepLanes&&) = default;
};

// Clears the context, then writes cell tuple[j] of feature feats[j] for every position.
Result<void> write_tuple(const MergedGrids& grids, std::span<const std::uint32_t> feats,
                         std::span<const std::uint32_t> tuple, TupleContext& ctx);

// f0 + the trees in model order (leaf x weight, widened) + the cell corrections, in float64.
Result<double> ensemble_value(const Model& model, std::span<const std::uint8_t> rep_bins);

// The trees routed for a sweep over feats: per tree, one leaf-bit word per
// merged cell of each raw feature it splits (the side of every split at that
// cell's representative bins), and its leaf x weight products. The value at a
// tuple is ensemble_value's, bit for bit: the same products summed in the same
// order.
struct SweepEnsemble {
  struct Route {
    std::uint32_t slot = 0;     // position in feats
    std::uint64_t offset = 0;   // first word of this feature's cells
  };
  std::vector<std::uint64_t> route_begin;  // per tree, then one past the end
  std::vector<Route> routes;
  std::vector<std::uint32_t> words;
  std::vector<std::uint64_t> leaf_begin;   // per tree
  std::vector<std::uint64_t> n_leaves;     // per tree
  std::vector<double> leaf_values;
};

// None when some split cannot be routed this way (an axis beyond the bins, a
// feature outside feats, a tree deeper than 32 levels); the caller then uses
// ensemble_value, which reports the fault.
Result<std::optional<SweepEnsemble>> route_ensemble(const Model& model, const MergedGrids& grids,
                                                    std::span<const std::uint32_t> feats);

// f0 + the routed trees at the tuple + the corrections at rep_bins.
Result<double> routed_ensemble_value(const Model& model, const SweepEnsemble& routed,
                                     std::span<const std::uint32_t> tuple, std::span<const std::uint8_t> rep_bins);

// raw_score_row's value through the routed trees: the corrections at
// rep_bins, then the trees in model order; no intercept.
Result<double> routed_raw_score(const Model& model, const SweepEnsemble& routed, std::span<const std::uint32_t> tuple,
                                std::span<const std::uint8_t> rep_bins);

// acc[b] += every routed tree's leaf x weight at tuple b of a block (cells as
// sweep_block_at lays them), trees in model order, for every lane; false when
// a leaf index of one of the first n lanes escapes its tree.
bool add_routed_trees_block(const SweepEnsemble& routed, std::span<const std::uint32_t> cells, std::size_t n,
                            std::span<double> acc);

// Per lane b < n of a block: the tuple's cells (cells as sweep_block_at lays
// them) written to lanes[b] as write_tuple writes them.
Result<void> write_block_tuples(const MergedGrids& grids, std::span<const std::uint32_t> feats,
                                std::span<const std::uint32_t> cells, std::size_t n, std::span<std::uint32_t> tuple,
                                std::span<TupleContext> lanes);

// f[b] = routed_ensemble_value at lane b < n of a block, the corrections read
// at lanes[b] (written) when the model has them; false where that would fail.
bool routed_ensemble_block(const Model& model, const SweepEnsemble& routed, std::span<const std::uint32_t> cells,
                           std::size_t n, std::span<const TupleContext> lanes, std::span<double> f);

// Whether every tuple of a block (lanes b < n) has |F - (start + the terms in
// order)| <= tol, F as routed_ensemble_value gives it; false also where some
// evaluation would fail. Writes the lanes' tuples when the terms or the
// corrections read them.
bool block_reconstructs(const Model& model, const SweepEnsemble& routed, const MergedGrids& grids,
                        std::span<const std::uint32_t> feats, const SweepTerms& terms, double start, double tol,
                        std::span<const std::uint32_t> cells, std::size_t n, SweepLanes& lanes);

// The raw accumulation (intercept and raw tables, corrections folded) plus the
// shed factored effects reproduces the ensemble at every swept tuple; else the
// internal error "raw accumulation does not reconstruct the ensemble".
Result<void> verify_raw(const Model& model, double f0, const RawTables& raw, std::span<const FactoredEffect> shed,
                        const MergedGrids& grids, ScoreScale* scale = nullptr);

// The gated checks of a finished bank, in the order the bank build runs them.
// Each recomputes gate_tolerance and the merged grids from the model, reads
// the bank only, and names only its invariant when it fails.

// The weighted mean of the ensemble under the axis weights (intercept, each
// tree's exact mass, each correction table's weighted sum) is the bank's
// intercept; else MassConservation.
Result<void> check_mass_conservation(const Model& model, double bank_f0, const AxisWeights& weights,
                                     ScoreScale* scale = nullptr);

// One tree's mass: sum over the tuples of its raw features' merged cells of
// leaf x the product of their weights, taken in factored form (one pattern of
// leaf bits per feature and cell).
Result<double> tree_mass(const Model& model, const WeightedTree& wt, const MergedGrids& grids,
                         const AxisWeights& weights);

// The ensemble equals f0 + the tables + the factored effects at every swept
// tuple; else Reconstruction.
Result<void> check_reconstruction(const Model& model, const TableBank& bank, ScoreScale* scale = nullptr);

// The ensemble's variance under the product of the axis weights equals the sum
// of the stored variances (exactly weighted up to kSweepTuples tuples, else
// sampled with a 5% margin); else VarianceSum.
Result<void> check_variance_sum(const Model& model, const TableBank& bank, const AxisWeights& weights);

// Ensemble, tables and the Shapley sum agree at every swept tuple (the Shapley
// sum against the tables); else ThreeWayEqual.
Result<void> check_three_way_equal(const Model& model, const TableBank& bank, ScoreScale* scale = nullptr);

// Whether check_reconstruction and check_three_way_equal both pass, decided in
// one sweep (the three-way sweep compares the ensemble with the tables as the
// reconstruction gate does, with the same values). False whenever either would
// fail or err; the gates run on their own then name the fault.
bool reconstruction_and_three_way_pass(const Model& model, const TableBank& bank, ScoreScale* scale = nullptr);

}  // namespace vostrel
