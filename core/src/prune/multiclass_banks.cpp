/*
 * Turns a softmax model into one table bank per class and packs per-class table models back into a
 * single multiclass model. The bank build and the full-table form both run explain_model class by
 * class in parallel, lending the same row mass to each class. The full form passes each whole bank
 * straight on to its table model, and the assembly is the last step, where the schema version and
 * labels are set and the result is validated.
 */
#include "prune/multiclass_banks.hpp"

#include <algorithm>
#include <utility>

#include "error/format.hpp"
#include "explain/driver.hpp"
#include "parallel/parallel.hpp"
#include "prune/reanchor.hpp"

namespace vostrel {

namespace {

// The span borrows the vector held in the optional, so the mass must outlive each call that reads
// the view.
std::optional<std::span<const float>> view(const std::optional<std::vector<float>>& mass) {
  return mass ? std::optional<std::span<const float>>(*mass) : std::nullopt;
}

}  // namespace

Result<std::vector<TableBank>> multiclass_class_banks(const MultiClassModel& model, const BinnedMatrix& design,
                                                      const RefMeasure& measure,
                                                      std::optional<std::span<const float>> row_mass) {
  return parallel::collect(model.classes.size(), [&](std::size_t c) -> Result<TableBank> {
    return explain_model(model.classes[c], design, measure, OverflowPolicy{}, false, row_mass);
  });
}

Result<MultiClassTableModel> assemble_multiclass_tables(const MultiClassModel& model,
                                                        std::vector<TableModel> classes) {
  MultiClassTableModel out;
  out.schema_version = model.schema_version;
  // Restarting from 0 lets the class tables alone decide: class versions 2 and 3 under a source
  // version of 5 give 3.
  if (!classes.empty()) {
    out.schema_version = 0;
    for (const TableModel& t : classes) out.schema_version = std::max(out.schema_version, t.schema_version);
  }
  out.classes = std::move(classes);
  out.class_labels = model.class_labels;
  VOSTREL_CHECK(out.validate());
  return out;
}

Result<MultiClassTableModel> multiclass_full_tables(const MultiClassModel& model, const BinnedMatrix& design,
                                                    std::span<const float> weight, const RefMeasure& measure) {
  if (weight.size() != design.n_rows)
    return fail(CoreError::shape_mismatch(str_cat("full tables: w ", weight.size(), " != serve rows ", design.n_rows)));
  // Computed once before the parallel part, which then only reads it.
  const std::optional<std::vector<float>> mass = exposure_measure_weights(measure, weight, std::nullopt);
  std::vector<TableModel> classes =
      VOSTREL_TRY(parallel::collect(model.classes.size(), [&](std::size_t c) -> Result<TableModel> {
        TableBank bank =
            VOSTREL_TRY(explain_model(model.classes[c], design, measure, OverflowPolicy{}, false, view(mass)));
        return build_table_model(model.classes[c], std::move(bank));
      }));
  return assemble_multiclass_tables(model, std::move(classes));
}

}  // namespace vostrel
