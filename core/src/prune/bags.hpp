#pragma once
// The bags behind an outer-bag soup: one purified bank per bag on the soup's
// merged grids, the bags' scores and their spread, the out-of-bag evidence of
// table groups, and the table variances of the soup's own bank.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "engine/boost/fit.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "error/ids.hpp"
#include "explain/bank.hpp"
#include "explain/measure.hpp"
#include "prune/keep_budget.hpp"

namespace vostrel {

struct MergedGrids;

// The outer-bag state of a soup fitted in this process; never saved, so a
// loaded model has none. Callers pass a null pointer for "no partition",
// which is not the same as a partition of one span.
struct OuterBagState {
  std::vector<BagSpan> partition;
  std::vector<float> intercepts;  // per bag; the soup's f0 stands in where it is short
  // One byte per fit row and bag, 0 = out of bag; absent when the fit kept none.
  std::optional<std::vector<std::vector<std::uint8_t>>> membership;
};

// What every bag operation reads: the soup, its bag state, the serve design
// (binned on the soup's grids), the reference measure and an optional row mass
// handed unchanged to each bank build.
struct BagQuery {
  const Model& model;
  const OuterBagState* bags = nullptr;
  const BinnedMatrix& x;
  RefMeasure measure;
  std::optional<std::span<const float>> row_mass;
};

// Bag `bag`'s bank on the soup's merged grids, gates off, default overflow
// settings; the soup's cell correction enters only when `with_correction`.
Result<TableBank> bag_banks_from_partition(const BagQuery& in, const MergedGrids& grids, std::size_t bag,
                                           bool with_correction);

// Every bag's bank restricted to `keep`, in bag order.
Result<std::vector<TableBank>> kept_bag_banks(const BagQuery& in, std::span<const FeatureSet> keep);

// Per bag, the raw score of its bank (restricted to `keep` when given) at each
// of `rows`, row indices into `x`.
Result<std::vector<std::vector<double>>> bag_raw_scores(const BagQuery& in,
                                                        std::optional<std::span<const FeatureSet>> keep,
                                                        std::span<const std::uint32_t> rows);

// Per row of `rows`, the unbiased variance of one bag's score over the bags,
// never negative. A cell correction is allowed: no bag bank carries it.
Result<std::vector<double>> bag_score_variance(const BagQuery& in, std::optional<std::span<const FeatureSet>> keep,
                                               std::span<const std::uint32_t> rows);

// The purified variance of every table and factored effect of the soup's full
// ungated bank, equal supports summed, ascending support order. Row mass only
// under ExposureMarginals: weight x exp(offset) in f32, or the weights alone.
Result<std::vector<std::pair<FeatureSet, double>>> table_variances(const Model& model, const BinnedMatrix& x,
                                                                   std::span<const float> weight,
                                                                   std::optional<std::span<const float>> offset,
                                                                   const RefMeasure& measure);

// Sums over the bags for which a fit row is out of bag.
struct OobGroupSums {
  std::vector<double> full_sum;                 // full bag bank score; zeros without `with_full`
  std::vector<double> f0_sum;                   // bag bank intercepts
  std::vector<std::vector<double>> group_sums;  // per group, its tables alone
  std::vector<std::uint32_t> counts;            // out-of-bag bags per row
};

// `x` must be the fit design (rows in fit order). `fit_bins` are the fit rows'
// training-time categorical bins when the model still holds them. Any prefix
// union of the groups scores out of bag as (f0_sum + sum of its group_sums) / counts.
Result<OobGroupSums> bag_oob_group_raw(const BagQuery& in,
                                       std::optional<std::span<const FitCategoricalBins>> fit_bins,
                                       std::span<const KeepSet> groups, bool with_full);

}  // namespace vostrel
