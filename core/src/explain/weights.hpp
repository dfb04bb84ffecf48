#pragma once
// Reference-measure axis weights: one probability vector per raw feature over
// its merged cells, the product measure every table is purified under.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"
#include "explain/measure.hpp"

namespace vostrel {

struct MergedGrids;

// The checked form of a RefMeasure; Joint never gets this far.
struct WeightRecipe {
  enum class Kind : std::uint8_t { Uniform, ProductMarginals, ExposureMarginals };
  Kind kind = Kind::Uniform;
  double parameter = 0.0;  // laplace or floor, widened exactly from float32
};

struct AxisWeights {
  std::vector<std::vector<double>> weights;  // by raw feature id, one entry per merged cell
  RefMeasure measure;
};

// Invalid configuration for a non-positive or non-finite parameter and for Joint.
Result<WeightRecipe> validate_ref_measure(const RefMeasure& measure);

// The unnormalised weights of one raw feature's cells from their masses and
// the inverse of the total mass (0 when the total is 0).
std::vector<double> measure_cell_weights(const WeightRecipe& recipe, std::span<const double> cell_mass,
                                         double inv_total_mass);

// Scales one axis's weights to sum to 1; a sum that is not > 0 (NaN included)
// is internal "reference-measure axis weights summed to zero".
Result<void> normalize_axis_weights(std::vector<double>& u);

// The axis weights of every raw feature from the serve rows and their mass.
Result<AxisWeights> build_weights(const BinnedMatrix& serve, const MergedGrids& grids, const RefMeasure& measure,
                                  std::optional<std::span<const float>> row_mass);

}  // namespace vostrel
