#pragma once
// The module functions `_report_cell_sums`, `_report_cell_quantiles` and
// `_report_ranking`: reports over rows the caller has already scored.
#include <Python.h>

namespace vostrel::py {

// Adds the three functions, in that order (the order of __all__).
int add_report_functions(PyObject* module);

}  // namespace vostrel::py
