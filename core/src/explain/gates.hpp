#pragma once
// What the decomposition's self-checks share: the gate tolerance, the one
// NaN-safe comparison, the raw features in play, the sweep over cell tuples,
// the evaluation context of a tuple and the ensemble's value at it. Also the
// purity gate, which every bank build runs, and the raw reconstruction gate.
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "explain/accumulate.hpp"
#include "explain/bank.hpp"
#include "explain/merged_grid.hpp"
#include "explain/weights.hpp"

namespace vostrel {

// ((max(T,1) * 4) * (max(d,3) / 3)) * 2^-23: T trees, d the most distinct raw
// features of one tree (3 without trees).
double gate_tolerance(const Model& model);

// A difference passes only when |d| <= tol: a NaN or an infinity fails.
inline bool within_gate_tolerance(double d, double tol) { return std::fabs(d) <= tol; }

// Every table slice has weighted mean zero under the axis weights and every
// factored box is centred under its effect's weights; else Decomposability.
// Reads the bank only.
Result<void> check_purity(const Model& model, const TableBank& bank, const AxisWeights& weights);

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

// One tuple bound for evaluation: a merged cell per raw feature and a
// representative model bin per model axis, features outside the tuple at 0.
struct TupleContext {
  std::vector<std::uint32_t> x_cells;
  std::vector<std::uint8_t> rep_bins;

  explicit TupleContext(const MergedGrids& grids) : x_cells(grids.by_raw.size(), 0), rep_bins(grids.n_model_axes, 0) {}
};

// Clears the context, then writes cell tuple[j] of feature feats[j] for every position.
Result<void> write_tuple(const MergedGrids& grids, std::span<const std::uint32_t> feats,
                         std::span<const std::uint32_t> tuple, TupleContext& ctx);

// f0 + the trees in model order (leaf x weight, widened) + the cell corrections, in float64.
Result<double> ensemble_value(const Model& model, std::span<const std::uint8_t> rep_bins);

// The raw accumulation (intercept and raw tables, corrections folded) plus the
// shed factored effects reproduces the ensemble at every swept tuple; else the
// internal error "raw accumulation does not reconstruct the ensemble".
Result<void> verify_raw(const Model& model, double f0, const RawTables& raw, std::span<const FactoredEffect> shed,
                        const MergedGrids& grids);

}  // namespace vostrel
