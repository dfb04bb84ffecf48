// The module `_vostrel`: multi-phase initialisation with one exec step that
// fills the module in a fixed order.
#include <Python.h>

#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/panic.hpp"
#include "bind/ref.hpp"
#include "bind/types.hpp"
#include "lib/booster/booster.hpp"
#include "lib/model/model.hpp"
#include "lib/multiclass/multiclass_model.hpp"
#include "lib/multiclass/multiclass_table_model.hpp"
#include "lib/reports/reports.hpp"
#include "lib/table_bank/table_bank.hpp"
#include "lib/table_model/table_model.hpp"

namespace vostrel::py {
namespace {

using ExecStep = int (*)(PyObject* module);

template <ExcClass C>
int add_exception(PyObject* module) {
  PyObject* cls = exception_class(C);
  if (cls == nullptr) return -1;
  return add_attribute(module, exception_name(C), Ref::borrow(cls));
}

int add_build_profile(PyObject* module) {
  return add_attribute(module, "BUILD_PROFILE", Ref::steal(PyUnicode_FromString("release")));
}

// The registration order is the order of __all__. Classes and report
// functions join this list, each at its place, when they are built: after the
// exception classes come _Booster, _Model, _MultiClassModel, _TableBank,
// _TableModel, _MultiClassTableModel, then _report_cell_sums,
// _report_cell_quantiles, _report_ranking, and BUILD_PROFILE last.
constexpr ExecStep exec_steps[] = {
    add_exception<ExcClass::VostrelError>,
    add_exception<ExcClass::InvariantError>,
    add_exception<ExcClass::ExactnessError>,
    add_exception<ExcClass::SerializationError>,
    add_exception<ExcClass::InternalError>,
    add_exception<ExcClass::VostrelValueError>,
    add_exception<ExcClass::VostrelTypeError>,
    add_booster,
    add_model,
    add_multiclass_model,
    add_table_bank,
    add_table_model,
    add_multiclass_table_model,
    add_report_functions,
    add_build_profile,
};

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "the exec step expects a module object");
    return -1;
  }
  for (ExecStep step : exec_steps) {
    if (step(module) < 0) return -1;
  }
  return watch_finalizing_thread();
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_entry<module_exec>)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_vostrel", "The compiled extension module `vostrel._vostrel`.", 0, nullptr, slots,
    nullptr,           nullptr,    nullptr,
};

}  // namespace
}  // namespace vostrel::py

PyMODINIT_FUNC PyInit__vostrel() { return PyModuleDef_Init(&vostrel::py::module_def); }
