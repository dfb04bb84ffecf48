#pragma once
// The graduation of a multiclass tables model: every class bank takes its
// smoothed dense tables and the high-order diffusion of its factored effects,
// the K intercepts are re-anchored together on the training rows, and the
// candidate is kept only when the weighted multinomial deviance of those rows
// rises by at most 1%.
#include <cstdint>
#include <span>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"
#include "table_model/graduation.hpp"
#include "table_model/multiclass_tables.hpp"
#include "table_model/smooth_high_order.hpp"

namespace vostrel {

// The complete new cells of one dense table of one class bank.
struct ClassGraduationUpdate {
  std::uint64_t class_index = 0;
  std::uint64_t table = 0;  // index among the class bank's dense tables
  std::vector<double> values;
};

struct MultiClassGraduationRequest {
  std::span<const std::uint32_t> y;  // class index per row
  std::span<const float> weight;
  std::vector<ClassGraduationUpdate> updates;
  double alpha = 0.0;
  std::uint64_t box_budget = 0;  // boxes of all class banks together; 0 = none
};

struct MultiClassGraduationOutcome {
  MultiClassTableModel model;  // the candidate when adopted, else a copy of the given model
  bool adopted = true;
  std::vector<std::vector<GraduationBoxReport>> reports;  // per class, in class order
};

// The raw scores of every class model on the design, widened, one column per
// class in class order; the first failing class ends it.
Result<std::vector<std::vector<double>>> collect_class_scores(const BinnedMatrix& design,
                                                              std::span<const TableModel> classes);

// `design` binds the caller's rows to class 0 of `model` (the classes share
// grids and provenance); it is called at most once, and not at all when there
// is nothing to apply.
Result<MultiClassGraduationOutcome> apply_multiclass_graduation(const MultiClassTableModel& model,
                                                                MultiClassGraduationRequest request,
                                                                const GraduationDesign& design);

}  // namespace vostrel
