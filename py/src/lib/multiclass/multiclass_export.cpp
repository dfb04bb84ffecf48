/*
 * Writes the rating exports of all classes as one JSON text. The Python entry point converts its
 * arguments under the lock, and the worker then bins the rows once and hands the writer a callback
 * that builds a class's export when asked.
 */
#include "lib/multiclass/multiclass_export.hpp"

#include <algorithm>
#include <memory>
#include <span>

#include "bind/types.hpp"
#include "lib/call_shapes.hpp"
#include "lib/multiclass/multiclass_model.hpp"
#include "lib/common/serve_design.hpp"
#include "report/rating_export_json.hpp"

namespace vostrel::py {
namespace {

// Only x is required; the names and their order match the signature text in the header.
constexpr const char* kParams[] = {"x",     "ref_measure", "laplace", "measure_floor", "basis_json",
                                   "cat_x", "overflow",    "weight",  "exposure"};
constexpr FnDesc kDesc{"_MultiClassModel.tables", kParams, 1};

}  // namespace

Result<std::string> multiclass_tables_worker(const MultiClassModel& mc, const TablesInputs& call) {
  if (mc.classes.empty()) return fail(CoreError::internal("multiclass model has no classes"));
  const BinnedMatrix design = VOSTREL_TRY(
      build_binned_design(mc.classes[0], call.in.x.columns, call.in.labels ? &*call.in.labels : nullptr));
  // Taking the smaller count keeps index c valid for both the classes and their labels.
  const std::size_t n = std::min(mc.classes.size(), mc.class_labels.size());
  // The writer refuses a repeated label (keyed by label, it would lose a
  // class) and asks for the exports one class at a time.
  const auto export_of = [&](std::size_t c) -> Result<std::shared_ptr<const RatingExport>> {
    // Built on demand, so the exports need not all be held in memory at once.
    return std::make_shared<const RatingExport>(VOSTREL_TRY(model_rating_export(mc.classes[c], design, call)));
  };
  return write_multiclass_tables_json(std::span(mc.class_labels).first(n), export_of);
}

PyObject* multiclass_model_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The shared handle keeps the model alive while the worker runs without the lock.
  std::shared_ptr<const MultiClassHandle> h = record_of<PyMultiClassModel>(self).handle;
  TablesInputs call;
  if (!tables_call_inputs(kDesc, reads_categorical_columns(h->model), args, nargs, kwnames, call)) return nullptr;
  return interruptible_call([&] { return multiclass_tables_worker(h->model, call); }, [](std::string&& text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

}  // namespace vostrel::py
