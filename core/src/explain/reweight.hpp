#pragma once
// Re-expressing a bank without the trees: the row mass on a set of axes
// recovered from the stored supports, a bank purified from correction tables,
// and the axis weights of a bank under another reference measure.
#include <optional>
#include <span>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "engine/mod/correction.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"
#include "explain/measure.hpp"
#include "explain/weights.hpp"

namespace vostrel {

// Same raw feature, cell count and band map; borders and joint channels are not compared.
bool axes_match(const AxisId& a, const AxisId& b);

// The support of the shortest table containing every target (first in bank
// order among equals) summed onto the targets, dense, in target order; absent
// when no table contains them.
Result<std::optional<Tensor>> project_support(std::span<const EffectTable> tables, std::span<const AxisId> targets);

// Correction tables on a model's axes as a purified bank under `measure`;
// the supports are all zero and there are no factored effects.
Result<TableBank> purify_bank_under_measure(const Model& model, const BinnedMatrix& serve, const RefMeasure& measure,
                                            std::optional<std::span<const float>> row_mass,
                                            std::span<const CorrectionTable> tables);

// Per-raw-feature cell mass, indexed by raw feature id.
using Marginals = std::vector<std::vector<double>>;

// One raw feature's axis weights from its cell masses (inverse total 0 when the
// total is not positive), normalised to sum 1.
Result<std::vector<double>> weights_from_mass(const WeightRecipe& recipe, std::span<const double> mass);

// The bank's axis weights under `measure`, from the given marginals or else
// from the marginals of its stored supports.
Result<AxisWeights> recompute_weights(const TableBank& bank, const RefMeasure& measure,
                                      const Marginals* marginals = nullptr);

// The bank rebuilt under `measure`: factored effects re-shed from order 8
// down, the tables purified again, each table's support projected from the
// old supports. The bank itself is not changed. A bank with a banded axis is
// handed whole to banding::repurify_bank, which refuses factored effects.
Result<TableBank> recompute_under(const TableBank& bank, const RefMeasure& measure,
                                  const Marginals* marginals = nullptr);

// recompute_under on the cell masses of aligned rows (one merged-cell column
// per raw feature), then every table's support rebuilt dense from the rows.
Result<TableBank> recentre_bank(const TableBank& bank, std::span<const std::vector<std::uint32_t>> cell_columns,
                                std::optional<std::span<const float>> row_mass, const RefMeasure& measure);

}  // namespace vostrel
