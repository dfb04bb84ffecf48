// The payloads are built under the interpreter lock; the application reads
// every argument into native form under the lock, then runs the graduation in
// the serving shape.
#include "lib/multiclass/multiclass_graduation.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/freed_unlocked.hpp"
#include "bind/ref.hpp"
#include "lib/common/arrays.hpp"
#include "lib/call_shapes.hpp"
#include "lib/common/decomposition_args.hpp"
#include "lib/error_map.hpp"
#include "lib/multiclass/multiclass_table_model.hpp"
#include "lib/common/serve_design.hpp"
#include "lib/table_model/table_graduation.hpp"
#include "report/adjustment_reports.hpp"
#include "table_model/multiclass_graduation.hpp"

namespace vostrel::py {
namespace {

// The one argument is optional, so the required count is 0.
constexpr const char* kTablesParams[] = {"max_cells"};
constexpr FnDesc kTablesDesc{"_MultiClassTableModel.graduation_tables", kTablesParams, 0};
// The first four, x to updates, are required. The slot numbers used in apply_graduation follow
// this order.
constexpr const char* kApplyParams[] = {"x", "y", "weight", "updates", "alpha", "cat_x", "n_jobs", "box_budget"};
constexpr FnDesc kApplyDesc{"_MultiClassTableModel.apply_graduation", kApplyParams, 4};

// Checks type and rank only; the data is copied later, once the remaining arguments have been
// converted.
bool typed(PyObject* obj, int ndim, const char* name) {
  if (check_f32_array(obj, ndim, name)) return true;
  note_processing(name);
  return false;
}

}  // namespace

// Returns a list with one entry per class, in class order, each entry being that class's own list
// of payloads.
PyObject* multiclass_table_graduation_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  if (!extract_fastcall(kTablesDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  std::size_t max_cells = kGraduationDefaultMaxCells;
  if (!is_absent(slots[0]) && !convert_arg(slots[0], "max_cells", to_usize, max_cells)) return nullptr;
  // A plain reference is enough: this method keeps the lock throughout and the caller holds `self`
  // during the call. The application below releases the lock and so takes a shared pointer.
  const MultiClassTableModel& model = *record_of<PyMultiClassTableModel>(self).model;
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const TableModel& m : model.classes) {
    Result<std::vector<GraduationPayload>> payloads = graduation_table_payloads(m, max_cells);
    // An early return drops the partly filled list through its Ref, so the caller gets the error
    // and no partial result.
    if (!payloads) return raise_core_error(std::move(payloads).error());
    Ref list = Ref::steal(graduation_payload_list(*payloads));
    // PyList_Append takes its own reference, so `list` can release its own at the end of each
    // pass.
    if (!list || PyList_Append(out.get(), list.get()) < 0) return nullptr;
  }
  return out.release();
}

// Converts everything to native form, runs the graduation without the lock, and returns the
// reports, the adopted flag and the model as one tuple.
PyObject* multiclass_table_apply_graduation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  std::array<PyObject*, 8> slots{};
  if (!extract_fastcall(kApplyDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // The call keeps the model alive even if the object goes away meanwhile.
  std::shared_ptr<const MultiClassTableModel> model = record_of<PyMultiClassTableModel>(self).model;
  MultiClassGraduationRequest request;
  LabelColumns labels;
  std::optional<std::size_t> n_jobs;
  if (!typed(slots[0], 2, "x") || !typed(slots[1], 1, "y") || !typed(slots[2], 1, "weight") ||
      !convert_arg(slots[3], "updates", to_class_graduation_updates, request.updates))
    return nullptr;
  // Omitted options keep the defaults of MultiClassGraduationRequest, as box_budget does further
  // down.
  if (!is_absent(slots[4]) && !convert_arg(slots[4], "alpha", to_f64, request.alpha)) return nullptr;
  if (!convert_cat_x_arg(slots[5], reads_categorical_columns(*model), labels) ||
      !convert_opt_arg(slots[6], "n_jobs", to_usize, n_jobs))
    return nullptr;
  if (!is_absent(slots[7]) && !convert_arg(slots[7], "box_budget", to_u64, request.box_budget)) return nullptr;
  // Still under the lock: a bad label is reported before the n_jobs check.
  XColumns x;
  std::vector<std::uint32_t> y;
  std::vector<float> weight;
  // The class count is needed to turn the float32 y into class indices.
  if (!extract_x_matrix(slots[0], x) || !class_labels_from_y(slots[1], model->classes.size(), y) ||
      !float32_array_to_vec(slots[2], "weight", weight))
    return nullptr;
  // Both vectors are locals of this function, so they outlive the work that reads them through the
  // request.
  request.y = y;
  request.weight = weight;
  auto work = [&]() -> Result<MultiClassGraduationOutcome> {
    // The request is moved out, so `work` can run only once. The design is passed as a function,
    // leaving it to the graduation when to bin the rows; class 0's tables bin them for all
    // classes.
    return apply_multiclass_graduation(*model, std::move(request), [&]() -> Result<BinnedMatrix> {
      return marshal_design(model->classes[0], x.columns, labels ? &*labels : nullptr, nullptr);
    });
  };
  return interruptible_serving_call(n_jobs, work,
                                    [](MultiClassGraduationOutcome&& out) -> PyObject* {
    // Wrapping the model is passed as a function too, so the Python object is made only if
    // graduation_tuple calls for it. The report text is built first and does not touch the model.
    return graduation_tuple(report::class_graduation_reports_text(out.reports), out.adopted,
                            [&] { return wrap_multiclass_table_model(std::move(out.model)); });
  });
}

}  // namespace vostrel::py
