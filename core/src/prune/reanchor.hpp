#pragma once
// Intercept re-anchoring of table banks: the shift that makes the weighted
// predicted total of a set of rows equal their weighted observed total again.
#include <optional>
#include <span>
#include <vector>

#include "cat/records.hpp"
#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"
#include "explain/measure.hpp"
#include "loss/objective.hpp"

namespace vostrel {

// ln(sum w * y / sum w * mu) over the rows of `raw` (scores without offsets),
// mu = the objective's inverse link of (raw as float32 + offset), a missing
// offset reading 0; sums in float64. 0.0 when there is no row or either sum is
// not positive (NaN included). Longer y and w are allowed; a row they do not
// reach fails (invalid input "reanchor w out of range", then "... y ...").
Result<double> reanchor_shift(std::span<const double> raw, std::span<const float> y, std::span<const float> w,
                              std::optional<std::span<const float>> offset, const Objective& objective);

// The shift of scores already computed under the objective's link: none for
// Identity, reanchor_shift for Log, link_reanchor on the scores as float32 for
// Logit.
Result<double> link_shift(std::span<const double> raw, std::span<const float> y, std::span<const float> w,
                          std::optional<std::span<const float>> offset, const Objective& objective);

// The bank scored over the design (no offsets), then the shift added to f0:
// reanchor_shift under `objective` (log link), link_reanchor under the logit
// link. f0 changes only on success.
Result<void> reanchor_bank_log(TableBank& bank, std::span<const CatEncoder> encoders, const BinnedMatrix& design,
                               std::span<const float> y, std::span<const float> w,
                               std::optional<std::span<const float>> offset, const Objective& objective);
Result<void> reanchor_bank_link(TableBank& bank, std::span<const CatEncoder> encoders, const BinnedMatrix& design,
                                std::span<const float> y, std::span<const float> w,
                                std::optional<std::span<const float>> offset);

// The row mass under ExposureMarginals: w * exp(offset) in float32 over the
// rows both cover, or w itself without offsets; none under other measures.
std::optional<std::vector<float>> exposure_measure_weights(const RefMeasure& measure, std::span<const float> w,
                                                           std::optional<std::span<const float>> offset);

}  // namespace vostrel
