#pragma once
// Summaries of a purified bank: table variances under the product measure,
// Sobol shares, joint variances on aligned rows and per-row Shapley values.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cat/records.hpp"
#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"
#include "explain/weights.hpp"

namespace vostrel {

// Σ w·v² − (Σ w·v)² with w the product of the axes' weights; no division, as
// every weight vector sums to 1.
Result<double> table_variance(const FeatureSet& u, const Tensor& values, const AxisWeights& weights);

using SobolList = std::vector<std::pair<FeatureSet, double>>;

// Each effect's share of the total variance, largest first (ties by support).
// A Joint bank is measured by its joint total, and lists nothing before it.
SobolList sobol_shares(const TableBank& bank);

// Rewrites every effect's variance and sets the joint total from aligned rows;
// on failure the bank is unchanged.
Result<void> measure_joint_variance(TableBank& bank, std::span<const CatEncoder> encoders, const BinnedMatrix& rows,
                                    std::optional<std::span<const float>> row_mass);

// One Shapley value per raw feature at one row: every effect's value split
// equally among its raw features.
Result<std::vector<double>> shap_raw(const TableBank& bank, std::span<const std::uint32_t> x_cells);

// shap_raw from the effects' values at the row (tables, then factored effects,
// in bank order), into phi of one entry per merged grid, zeroed first.
Result<void> spread_shapley(const TableBank& bank, std::span<const double> effect_values, std::span<double> phi);

}  // namespace vostrel
