#pragma once
// The `_Booster` class: the 58-option constructor and the fit methods.
#include <Python.h>

#include "lib/booster/py_booster.hpp"

namespace vostrel::py {

// The class object, created on first use and kept for the process.
// Borrowed; nullptr with an error set on failure.
PyObject* booster_type();

// Exec step: adds `_Booster` to the module.
int add_booster(PyObject* module);

// The state behind a `_Booster` instance.
const PyBooster& booster_state(PyObject* self);

// The fit method (lib/fit.cpp).
PyObject* booster_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const booster_fit_doc;

// The softmax fit (lib/fit_multiclass.cpp).
PyObject* booster_fit_multiclass(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const booster_fit_multiclass_doc;

// The one-call multiclass deploy (lib/fit_multiclass_pruned.cpp).
PyObject* booster_fit_multiclass_pruned(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const booster_fit_multiclass_pruned_doc;

// The prune-fold methods (lib/fit_prune_folds.cpp).
PyObject* booster_fit_prune_folds(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const booster_fit_prune_folds_doc;
PyObject* booster_fit_prune_selection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const booster_fit_prune_selection_doc;

}  // namespace vostrel::py
