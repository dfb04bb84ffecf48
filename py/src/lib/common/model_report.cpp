/*
 * Turns a model and its report text into a Python 2-tuple. Both overloads go through one template,
 * which takes the wrapping function that suits the model's class.
 */
#include "lib/common/model_report.hpp"

#include <utility>

#include "bind/ref.hpp"
#include "lib/multiclass/multiclass_table_model.hpp"
#include "lib/table_model/table_model.hpp"

namespace vostrel::py {
namespace {

// The text first: a failure there drops the model before any wrapper exists.
template <class Model, class Wrap>
PyObject* pair_of(Model&& model, std::string_view report, Wrap wrap) {
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(report.data(), static_cast<Py_ssize_t>(report.size())));
  if (!text) return nullptr;
  Ref wrapped = Ref::steal(wrap(std::move(model)));
  if (!wrapped) return nullptr;
  // PyTuple_Pack takes its own references to both items, so get() lends them here rather than
  // giving them up. Its nullptr on failure passes straight to the caller.
  return PyTuple_Pack(2, wrapped.get(), text.get());
}

}  // namespace

PyObject* model_report_pair(TableModel&& model, std::string_view report, bool fitted_with_exposure) {
  return pair_of(std::move(model), report,
                 [&](TableModel&& m) { return wrap_table_model(std::move(m), fitted_with_exposure); });
}

PyObject* model_report_pair(MultiClassTableModel&& model, std::string_view report) {
  return pair_of(std::move(model), report, wrap_multiclass_table_model);
}

}  // namespace vostrel::py
