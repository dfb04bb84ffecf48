#pragma once
// The purification cascade: every raw table centred under the axis weights,
// order 8 down to 1, what each loses moved into the table one order lower (or
// the intercept), so the bank becomes a downward-closed functional-ANOVA bank
// with the same sum at every cell tuple.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "explain/accumulate.hpp"
#include "explain/bank.hpp"
#include "explain/measure.hpp"
#include "explain/weights.hpp"

namespace vostrel {

struct MergedGrids;

// Consumes the intercept and the raw tables. The bank build passes its policy;
// re-purifying callers pass none.
Result<TableBank> purify(double f0, RawTables raw, const AxisWeights& weights, const MergedGrids& grids,
                         std::optional<OverflowPolicy> policy);

// Centres each table of the chunk along every axis in position order; returns
// per table its marginals, one per axis position.
Result<std::vector<std::vector<Tensor>>> center_tables(std::span<std::pair<FeatureSet, Tensor>> chunk,
                                                        const AxisWeights& weights,
                                                        std::optional<OverflowPolicy> policy);

using AxesMap = std::map<FeatureSet, std::vector<AxisId>>;

// One purified table: its axes, its variance and an all-zero support of the
// same storage as the values.
Result<EffectTable> purify_worker(const FeatureSet& support, Tensor values, const AxesMap& axes,
                                  const AxisWeights& weights);

// The density cap of a sparse tensor under SparseFallback.
Result<void> check_sparse_density(const Tensor& t, const std::optional<OverflowPolicy>& policy);

FeatureSet support_without_axis(const FeatureSet& support, std::size_t position);
std::vector<std::uint64_t> extents_without_axis(std::span<const std::uint64_t> extents, std::size_t position);

}  // namespace vostrel
