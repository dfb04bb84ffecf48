#pragma once
// Re-purification of all-dense banks, banded or not: the same prediction
// function purified again under a reference measure, every table centred along
// each axis, the removed means in lower-order tables (created where missing)
// and in the intercept. Serves the re-weighting of banded banks, the graduation
// of banded table models and the monotone projection.
#include <vector>

#include "error/error.hpp"
#include "explain/bank.hpp"
#include "explain/measure.hpp"
#include "explain/reweight.hpp"

namespace vostrel::banding {

// recompute_weights under the bank's own measure and the given mass, each
// raw feature's vector divided by its own sum.
Result<std::vector<std::vector<double>>> normalised_axis_weights(const TableBank& bank, const Marginals* mass);

// The bank purified again under `measure`, tables in ascending feature-set
// order, dense tensors, no se_band, `w` = `measure`. `mass` holds per raw
// feature the cell mass of aligned rows; without it a created table must find
// its support in an input table. Refuses factored effects and repeated
// feature sets. The input is only read.
Result<TableBank> repurify_bank(const TableBank& bank, const RefMeasure& measure, const Marginals* mass = nullptr);

}  // namespace vostrel::banding
