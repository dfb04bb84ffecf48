#pragma once
// The class banks of a softmax model and the tables-only multiclass models
// built from them: the shared bank build of every multiclass tables form, the
// assembly of the class table models, and the lossless form that serves every
// class's full bank.
#include <optional>
#include <span>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"
#include "explain/measure.hpp"
#include "scoring/multiclass.hpp"
#include "table_model/multiclass_tables.hpp"

namespace vostrel {

// One purified bank per class, in class order, built in parallel over the
// classes: gates off, default overflow settings, the given row mass (the
// callers pass the weights under ExposureMarginals, else none).
Result<std::vector<TableBank>> multiclass_class_banks(const MultiClassModel& model, const BinnedMatrix& design,
                                                      const RefMeasure& measure,
                                                      std::optional<std::span<const float>> row_mass);

// The class table models with a copy of the labels and the largest class
// schema version (the source's without classes), validated.
Result<MultiClassTableModel> assemble_multiclass_tables(const MultiClassModel& model,
                                                        std::vector<TableModel> classes);

// Every class's full bank served as its table model: no table dropped, no
// intercept moved. `weight` must have one entry per design row (shape mismatch
// "full tables: w {} != serve rows {}"); its values matter only under
// ExposureMarginals.
Result<MultiClassTableModel> multiclass_full_tables(const MultiClassModel& model, const BinnedMatrix& design,
                                                    std::span<const float> weight, const RefMeasure& measure);

}  // namespace vostrel
