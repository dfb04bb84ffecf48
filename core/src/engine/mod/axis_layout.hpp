#pragma once
// The checks a model's axes, encoders and objective must pass beyond their own
// shapes, shared by the tree model and the tables-only model: what every fit
// builds, and what serving, explaining and saving read without checking again.
// Each message starts with `owner`, which names the model kind ("" for the tree
// model, "tables model " for the tables-only model).
#include <span>
#include <string_view>

#include "cat/records.hpp"
#include "data/grid/binned_matrix.hpp"
#include "data/grid/border_grid.hpp"
#include "error/error.hpp"
#include "loss/objective.hpp"

namespace vostrel {

// The layout of a fit design: the axes that are not categorical first, axis j
// on raw feature j, then the categorical axes on the raw features after them,
// every raw feature up to the largest with an axis, and no channel twice.
Result<void> validate_axis_layout(std::string_view owner, std::span<const AxisProvenance> provenance);

// One encoder per categorical axis and no other, each passing the option
// checks of its settings with finite values, and each axis's grid the one its
// encoder's bins give.
Result<void> validate_axis_encoders(std::string_view owner, const CatEncoderStore& store,
                                    std::span<const AxisProvenance> provenance, std::span<const BorderGrid> grids);

// A finite Tweedie power, when one is recorded.
Result<void> validate_objective_tag(std::string_view owner, const ObjectiveTag& tag);

}  // namespace vostrel
