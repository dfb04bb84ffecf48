#pragma once
// Re-purification of all-dense banks, banded or not: the same prediction
// function purified again under a reference measure, every table centred along
// each axis, the removed means in lower-order tables (created where missing)
// and in the intercept. Serves the re-weighting of banded banks, the graduation
// of banded table models and the monotone projection.
#include <span>
#include <vector>

#include "banding/band_tables.hpp"

#include "error/error.hpp"
#include "explain/bank.hpp"
#include "explain/measure.hpp"
#include "explain/reweight.hpp"

namespace vostrel::banding {

// A tensor's values, row-major, as Tensor::dense_values gives them (empty when
// the tensor cannot be expanded, which fails later as a shape error), except
// that running out of memory is returned as such.
Result<std::vector<double>> dense_copy(const Tensor& t);

// A dense effect table's band layout, without values: its own band map on a
// banded axis, else the identity over the raw feature's cells (the length of
// its entry in `weights`), and every axis's cells as its band count.
Result<BandTable> effect_band_layout(const EffectTable& t, std::span<const std::vector<double>> weights);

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
