/*
 * Declares the Python entry point that keeps chosen feature sets of a fitted model, with its
 * docstring.
 */
#pragma once
// `_Model.apply_keepset`: a fitted model and a chosen keep-set become a
// `_TableModel`.
#include <Python.h>

#include "bind/types.hpp"

namespace vostrel::py {

PyObject* model_apply_keepset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The defaults in this text are documentation; the working ones are initializers in the .cpp, so
// change both together.
inline constexpr const char* kApplyKeepsetDoc = VOSTREL_TEXT_SIGNATURE(
    "apply_keepset",
    "$self, x, y, weight, keep, ref_measure=None, laplace=1.0, measure_floor=0.001, reanchor=True, "
    "rebalance=False, n_jobs=None, exposure=None, cat_x=None",
    "Apply an already-selected keep-set (list of raw-feature-id lists) to THIS model, producing a\n"
    "tables-only [`PyTableModel`] — no selection, just retain/re-anchor/optional rebalance.");

}  // namespace vostrel::py
