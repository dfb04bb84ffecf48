#pragma once
// The explain and export methods of `_TableModel`: effect and feature
// contributions, the rating export (`tables`) and the Sobol shares.
#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bind/freed_unlocked.hpp"
#include "explain/bank.hpp"
#include "explain/measure.hpp"
#include "lib/common/arrays.hpp"
#include "lib/table_model/table_model.hpp"
#include "table_model/rating_export.hpp"

namespace vostrel::py {

extern const char* const kEffectContributionsDoc;
extern const char* const kFeatureContributionsDoc;
extern const char* const kSobolDoc;
extern const char* const kTablesDoc;

PyObject* table_model_effect_contributions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames);
PyObject* table_model_feature_contributions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);
PyObject* table_model_sobol(PyObject* self, PyObject*);
PyObject* table_model_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Pieces shared with `_MultiClassTableModel`, which explains every class the
// way `_TableModel` explains its one bank.
// Nothing given keeps the stored measure; otherwise the parsed one, or the
// parse error raised (false).
bool call_time_measure(const std::optional<std::string>& name, float laplace, float measure_floor,
                       std::optional<RefMeasure>& out);
// The nine arguments of `feature_contributions`, converted in parameter
// order, then the rows, the call-time measure and the row mass, each failure
// raised at once.
struct FeatureArgs {
  std::optional<std::size_t> n_jobs;
  RowArgs rows;
  std::optional<RefMeasure> measure;
  float measure_floor = 0.001f;
  RowMass mass;
};
bool convert_feature_args(std::span<PyObject* const, 9> slots, bool read_labels, FeatureArgs& out);
// The arguments of `tables` in parameter order: x (nullptr when absent),
// ref_measure, laplace, measure_floor, basis_json, cat_x, overflow, weight,
// exposure and, when `slots` holds a tenth, cat_codes (the categorical
// columns read only when `read_labels`); then the basis, the call-time measure
// and the row mass, each failure raised at once. `overflow` has no effect;
// with `overflow_as_text` it must still be None or a str.
struct TablesArgs {
  PyObject* x = nullptr;
  FreedUnlocked<CategoricalArgs> labels;
  FreedUnlocked<CategoricalArgs> codes;
  std::optional<RatingBasis> basis;
  std::optional<RefMeasure> measure;
  float measure_floor = 0.001f;
  RowMass mass;
};
bool convert_tables_args(std::span<PyObject* const> slots, bool overflow_as_text, bool read_labels,
                         TablesArgs& out);
// (f0, values, feature_sets) of `bank`'s effect values, the flat buffer
// adopted as (n_rows, n_effects) without a copy; a failed reshape raises
// InternalError "could not reshape contribution array: ...".
PyObject* effect_contribution_tuple(const TableBank& bank, std::vector<double>&& flat, std::size_t n_rows);
// (f0, values) with values adopted as (n_rows, n_raw) the same way.
PyObject* feature_contribution_tuple(double f0, std::vector<double>&& flat, std::size_t n_rows, std::size_t n_raw);

}  // namespace vostrel::py
