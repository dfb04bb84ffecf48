#pragma once
// `_Model.prune_to_tables`: a fitted model pruned on held-out rows into a
// `_TableModel`, with the selection's report.
#include <Python.h>

#include "bind/types.hpp"

namespace vostrel::py {

PyObject* model_prune_to_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

inline constexpr const char* kPruneToTablesDoc = VOSTREL_TEXT_SIGNATURE(
    "prune_to_tables",
    "$self, x, y, weight, sel_rows, ref_measure=None, laplace=1.0, measure_floor=0.001, se_rule=1.0, "
    "lambda_boxes=0.0, n_folds=5, reanchor=True, exposure=None, cat_x=None",
    "Prune this model into a tables-only [`PyTableModel`] by dropping fANOVA tables that don't\n"
    "improve held-out deviance. `sel_rows` index the rows this model did NOT train on (the caller\n"
    "carves the train/select split). Returns `(model, prune_report_json)`.");

}  // namespace vostrel::py
