#pragma once
// `_Model.apply_keepset` and `_Model.apply_keepset_budgeted`: a fitted model
// and a chosen keep-set become a `_TableModel`, the budgeted form with its
// reports. Also the row-input conversions the pruning method shares.
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "bind/types.hpp"
#include "explain/measure.hpp"

namespace vostrel::py {

PyObject* model_apply_keepset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* model_apply_keepset_budgeted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// `exposure` (a checked 1-D float32 array, or nullptr) copied and turned into
// ln offsets; entries that are not finite and > 0 are refused first.
bool exposure_offsets(PyObject* exposure, std::optional<std::vector<float>>& offset);
// The reference measure of `ref_measure`, `laplace` and `measure_floor`.
bool reference_measure(const std::optional<std::string>& text, float laplace, float measure_floor, RefMeasure& out);

inline constexpr const char* kApplyKeepsetDoc = VOSTREL_TEXT_SIGNATURE(
    "apply_keepset",
    "$self, x, y, weight, keep, ref_measure=None, laplace=1.0, measure_floor=0.001, reanchor=True, "
    "rebalance=False, n_jobs=None, exposure=None, cat_x=None",
    "Apply an already-selected keep-set (list of raw-feature-id lists) to THIS model, producing a\n"
    "tables-only [`PyTableModel`] — no selection, just retain/re-anchor/optional rebalance.");

inline constexpr const char* kApplyKeepsetBudgetedDoc = VOSTREL_TEXT_SIGNATURE(
    "apply_keepset_budgeted",
    "$self, x, y, weight, keep, box_budget, box_rank=None, ref_measure=None, laplace=1.0, measure_floor=0.001, "
    "reanchor=True, rebalance=False, n_jobs=None, exposure=None, cat_x=None, table_budget=0, table_min_arity=3",
    "[`apply_keepset`](Self::apply_keepset) with a DEPLOYED-BOX BUDGET, returning\n"
    "`(table_model, box_budget_report_json, table_budget_report_json, rebalance_report_json)`\n"
    "(the last `None` without `rebalance`).\n"
    "\n"
    "`box_budget` is the total rank-1 boxes the deployed bank may carry (`0` disables it and\n"
    "makes this method bit-identical to `apply_keepset`). `box_rank` supplies the held-out\n"
    "drop-gain evidence the budget spends on — `(raw_ids, mean_gain)` pairs; a support absent\n"
    "from it scores `0.0`. Dense tables cost no boxes and are never dropped.\n"
    "\n"
    "Kept SEPARATE from `apply_keepset` rather than folded into it so the unbudgeted call —\n"
    "the one every `max_depth <= 3` fit and every budget-off fit makes — keeps its exact\n"
    "signature and return type.");

}  // namespace vostrel::py
