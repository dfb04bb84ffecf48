#pragma once
// Banding a multiclass tables-only model: every class bank is banded by the
// single-model driver, one class after another, each with a noise scale
// measured from the spread of its tree model's bag banks and a mean-squared-
// move cap from the allowed rise of the training multinomial deviance. No
// Python object is touched here: the deploy pipeline calls it directly.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "banding/records.hpp"
#include "report/adjustment_reports.hpp"
#include "data/grid/binned_matrix.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "error/ids.hpp"
#include "explain/measure.hpp"
#include "prune/bags.hpp"
#include "table_model/multiclass_tables.hpp"

namespace vostrel::py {

struct MultiClassBanded {
  MultiClassTableModel model;
  std::vector<BandingReport> reports;  // class order
};

// `models` are the tree models `tables` came from, with `class_bags` their
// runtime bag records (null, or shorter, for none: that class bands with no
// noise budget); `tree_design` bins `x` and `cat_x` under class 0's model.
// `labels` and `weight` must have one entry per row of `x`. With `keep`, the
// bag banks are reduced to it before their spread is measured.
Result<MultiClassBanded> band_multiclass_table_model(const MultiClassTableModel& tables,
                                                     std::span<const Model> models,
                                                     std::span<const OuterBagState* const> class_bags,
                                                     const BinnedMatrix& tree_design,
                                                     std::span<const std::vector<float>> x,
                                                     const std::vector<std::vector<std::string>>* cat_x,
                                                     std::span<const float> weight, const RefMeasure& measure,
                                                     std::optional<std::span<const FeatureSet>> keep,
                                                     double tolerance, std::span<const std::uint32_t> labels,
                                                     double deviance_cap);

}  // namespace vostrel::py
