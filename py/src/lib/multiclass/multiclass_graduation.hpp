/*
 * Declares the two Python-callable entry points for graduating a multiclass table model, together
 * with their docstrings. Both functions take CPython's fastcall-with-keywords form: `args` holds
 * the positional values followed by the keyword values, and `kwnames` names the latter. The
 * docstrings are inline constants, so every file that includes the header shares one definition.
 */
#pragma once
// `_MultiClassTableModel.graduation_tables` and `apply_graduation`: the
// graduation exchange of every class bank with the package's smoothing solver.
#include <Python.h>

#include "bind/types.hpp"

namespace vostrel::py {

PyObject* multiclass_table_graduation_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames);
PyObject* multiclass_table_apply_graduation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);

// The default shown here is only text for Python's introspection; the argument parsing has to
// apply the same 2500 itself.
inline constexpr const char* kMultiClassGraduationTablesDoc = VOSTREL_TEXT_SIGNATURE(
    "graduation_tables", "$self, max_cells=2500",
    "The dense order-1/2 tables of every class bank the graduation solver can smooth, one list\n"
    "per class (see `_TableModel.graduation_tables`).");

inline constexpr const char* kMultiClassApplyGraduationDoc = VOSTREL_TEXT_SIGNATURE(
    "apply_graduation", "$self, x, y, weight, updates, alpha=0.0, cat_x=None, n_jobs=None, box_budget=0",
    "Graduate every class bank: the smoothed dense tables `(class, table, values)` and, with\n"
    "`alpha > 0`, the high-order diffusion, re-anchored and kept only if the training\n"
    "multinomial deviance rises by at most 1% (see `apply_multiclass_graduation`). Returns the\n"
    "model, whether the smoothing was adopted, and the per-class high-order reports as JSON.");

}  // namespace vostrel::py
