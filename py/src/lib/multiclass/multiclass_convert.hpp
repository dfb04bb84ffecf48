/*
 * Pairs each conversion's fastcall entry point with the doc string published for it. The arguments
 * arrive as a C array with the keyword names in `kwnames`, and the source file's own parameter
 * tables sort them into slots.
 */
#pragma once
// The three ways a `_MultiClassModel` becomes a `_MultiClassTableModel`: the
// lossless form (`to_tables`), a caller-given keep-set retained in every class
// bank (`mc_apply_keepset`) and held-out pruning with its report
// (`prune_to_tables`).
#include <Python.h>

#include "bind/types.hpp"

namespace vostrel::py {

// Like the two functions below, returns a new reference, or null with a Python exception set.
PyObject* multiclass_model_to_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* multiclass_model_apply_keepset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* multiclass_model_prune_to_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames);

// The signature text is documentation only: the defaults that take effect are set in the source
// file, so a change to either needs the same change in the other.
inline constexpr const char* kMultiClassToTablesDoc = VOSTREL_TEXT_SIGNATURE(
    "to_tables", "$self, x, weight, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001",
    "Lossless tables-only form: every class's full purified bank on `x` under the chosen\n"
    "measure, no table dropped and no intercept re-anchored. What an unpruned multiclass fit deploys.");

// `keep` is required although the model could supply no default for it; `y` holds the class
// indices as float32.
inline constexpr const char* kMultiClassApplyKeepsetDoc = VOSTREL_TEXT_SIGNATURE(
    "mc_apply_keepset",
    "$self, x, y, weight, keep, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001",
    "Probe: retain an arbitrary keep-set (list of raw-feature-id lists) in every class bank of\n"
    "THIS model and re-anchor the K intercepts jointly on `x`, `y` (class indices) and `weight`\n"
    "— the K>=3 deploy step for a keep-set chosen elsewhere.");

// `labels` must be a uint32 array here, not float32 like `y` above.
inline constexpr const char* kMultiClassPruneToTablesDoc = VOSTREL_TEXT_SIGNATURE(
    "prune_to_tables",
    "$self, x, labels, weight, sel_rows, ref_measure=None, laplace=1.0, measure_floor=0.001, se_rule=0.0, "
    "lambda_boxes=0.0, n_folds=5, cat_x=None, n_jobs=None",
    "Prune the K per-class banks into a tables-only model with one shared keep-set, selected on\n"
    "held-out softmax cross-entropy deviance. `labels` are class indices (uint32); the caller\n"
    "carves `sel_rows` (held out from the fit). Returns (model, prune_report_json).");

}  // namespace vostrel::py
