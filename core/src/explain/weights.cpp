/*
 * Turns the serve rows into one normalised weight vector per raw feature. The measure is first
 * checked and reduced to a recipe. Each feature's row masses are then summed by merged cell,
 * turned into shares of one common total, mixed with a uniform part and scaled to sum to 1. The
 * Uniform recipe skips the row pass and depends on the cell count alone. The first failing step
 * ends the build, so a partly filled result is never returned.
 */
#include "explain/weights.hpp"

#include <cmath>

#include "explain/merged_grid.hpp"
#include "explain/row_mass.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// Finite and strictly positive; positive subnormals pass.
bool valid_parameter(float p) { return std::isfinite(p) && p > 0.0f; }

}  // namespace

// Joint leaves the switch by `break` and shares the final failure with a tag that matches no case.
Result<WeightRecipe> validate_ref_measure(const RefMeasure& measure) {
  switch (measure.tag) {
    case RefMeasure::Tag::ProductMarginals:
      if (!valid_parameter(measure.laplace))
        return fail(CoreError::invalid_config("ProductMarginals laplace must be finite and > 0"));
      return WeightRecipe{WeightRecipe::Kind::ProductMarginals, static_cast<double>(measure.laplace)};
    case RefMeasure::Tag::Uniform:
      return WeightRecipe{WeightRecipe::Kind::Uniform, 0.0};
    case RefMeasure::Tag::Joint:
      break;
    case RefMeasure::Tag::ExposureMarginals:
      if (!valid_parameter(measure.floor))
        return fail(CoreError::invalid_config("ExposureMarginals floor must be finite and > 0"));
      return WeightRecipe{WeightRecipe::Kind::ExposureMarginals, static_cast<double>(measure.floor)};
  }
  return fail(CoreError::invalid_config(
      "Joint reference measure is a v1.5 fork; v1 supports ProductMarginals/ExposureMarginals/Uniform"));
}

std::vector<double> measure_cell_weights(const WeightRecipe& recipe, std::span<const double> cell_mass,
                                         double inv_total_mass) {
  // With no cells this is infinite, but the loop then never runs and the result is empty.
  const double d = 1.0 / static_cast<double>(cell_mass.size());
  const double p = recipe.parameter;
  std::vector<double> u(cell_mass.size());
  for (std::size_t c = 0; c < cell_mass.size(); ++c) {
    const double m = cell_mass[c];
    // The share is a product with the inverse total, not a quotient.
    switch (recipe.kind) {
      case WeightRecipe::Kind::Uniform:
        u[c] = d;
        break;
      case WeightRecipe::Kind::ProductMarginals:
        u[c] = (m * inv_total_mass) * p + d;
        break;
      case WeightRecipe::Kind::ExposureMarginals:
        // With four cells and a floor of 0.01, a cell holding 30 of a total of 100 gets 0.3 +
        // 0.0025 = 0.3025, and a cell without rows still gets 0.0025.
        u[c] = m * inv_total_mass + p * d;
        break;
    }
  }
  return u;
}

Result<AxisWeights> build_weights(const BinnedMatrix& serve, const MergedGrids& grids, const RefMeasure& measure,
                                  std::optional<std::span<const float>> row_mass) {
  const WeightRecipe recipe = VOSTREL_TRY(validate_ref_measure(measure));
  VOSTREL_CHECK(validate_row_mass(row_mass, serve.n_rows, "weight"));

  // One total, summed in row order and shared by every raw feature.
  double total = 0.0;
  if (row_mass) {
    for (float m : *row_mass) total += static_cast<double>(m);
  } else {
    total = static_cast<double>(serve.n_rows);
  }
  // A zero total gives a zero inverse, so the shares vanish and the uniform part alone remains,
  // with no division by zero.
  const double inv_total = total > 0.0 ? 1.0 / total : 0.0;

  AxisWeights out;
  out.measure = measure;
  VOSTREL_CHECK(try_reserve(out.weights, grids.by_raw.size(), "axis weights"));
  for (const MergedGrid& grid : grids.by_raw) {
    const std::size_t n = merged_cell_count(grid);
    std::vector<double> u;
    if (recipe.kind == WeightRecipe::Kind::Uniform) {
      // A grid with no cells leaves `u` empty, which the normalisation below rejects.
      VOSTREL_CHECK(try_resize(u, n, "axis weights", 1.0 / static_cast<double>(n)));
    } else {
      std::vector<double> mass;
      VOSTREL_CHECK(try_resize(mass, n, "axis weights", 0.0));
      const std::vector<std::uint32_t> cells = VOSTREL_TRY(cell_for_every_row(grid, serve));
      for (std::size_t r = 0; r < cells.size(); ++r) {
        // Checked before the write, since `mass` has exactly `n` entries.
        if (cells[r] >= n) return fail(internal_error("weight cell escaped counts"));
        if (row_mass) {
          if (r >= row_mass->size()) return fail(internal_error("weight mass row escaped column"));
          mass[cells[r]] += static_cast<double>((*row_mass)[r]);
        } else {
          // Each row counts as 1 here, in step with the total of `n_rows` chosen above.
          mass[cells[r]] += 1.0;
        }
      }
      u = measure_cell_weights(recipe, mass, inv_total);
    }
    VOSTREL_CHECK(normalize_axis_weights(u));
    out.weights.push_back(std::move(u));
  }
  return out;
}

// Fails before the scaling loop, so a rejected vector is left as it was. Weights 1, 1, 2 become
// 0.25, 0.25, 0.5.
Result<void> normalize_axis_weights(std::vector<double>& u) {
  double sum = 0.0;
  for (double v : u) sum += v;
  // A NaN sum fails here too.
  if (!(sum > 0.0)) return fail(internal_error("reference-measure axis weights summed to zero"));
  for (double& v : u) v = v / sum;
  return {};
}

}  // namespace vostrel
