#pragma once
// The `_MultiClassTableModel` class: one shared, immutable multiclass
// tables-only model (a tables model per class, combined by softmax) and the
// set-once serve cache that binds rows to it.
#include <Python.h>

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "bind/lazy_error.hpp"
#include "data/grid/serve_design.hpp"
#include "error/error.hpp"
#include "lib/common/categorical_args.hpp"
#include "parallel/write_once.hpp"
#include "lib/table_model/table_model.hpp"
#include "table_model/cell_maps.hpp"
#include "table_model/multiclass_tables.hpp"

namespace vostrel::py {

// What binds raw rows to every class, derived from the model alone: one cell
// map set per class in class order, and one label map per axis of class 0's
// provenance (the classes share axes and encoders).
struct MultiClassServeCache {
  std::vector<CellMaps> cell_maps;
  CatServeMaps label_maps;
};

using MultiClassServeCacheCell = parallel::WriteOnce<MultiClassServeCache>;

struct PyMultiClassTableModel {
  std::shared_ptr<const MultiClassTableModel> model;
  std::shared_ptr<MultiClassServeCacheCell> serve_cache;
};

// The filled cache of `cell`, built from `model` when empty, or the one
// another call is building, waited for ("multiclass tables model has no
// classes" without classes; the first class whose cell maps fail ends the
// build, and nothing is stored). It lives in the cell, which the caller's copy
// of the object's handle keeps.
Result<const MultiClassServeCache*> serve_cache_get_or_build(const MultiClassTableModel& model,
                                                             MultiClassServeCacheCell& cell);

// The common start of the serving workers: the classes check, the cache, then
// one serve design against class 0 through the cached label maps, shared by
// every class. Free of Python.
Result<BinnedMatrix> bind_class_rows(const PyMultiClassTableModel& h, std::span<const std::vector<float>> x,
                                     const CategoricalArgs& cats, const MultiClassServeCache*& cache);

// Whether a call over `n_rows` rows of `h` is small enough to run inline
// (runs_inline on what a row reads: the design's columns bound once, then
// `reads` of every class, or of `only`). Never while the serve cache is still
// to be built, which reads every table's cells.
bool small_row_call(const PyMultiClassTableModel& h, std::size_t n_rows, RowReads reads,
                    const TableModel* only = nullptr);

// The class's model; else nullptr with the built-in ValueError "class_index {}
// out of range for {} classes" raised.
const TableModel* check_class_index(const MultiClassTableModel& model, std::size_t class_index);

// The class object, created on first use. Borrowed; nullptr with an error set.
PyObject* multiclass_table_model_type();
int add_multiclass_table_model(PyObject* module);

// A new `_MultiClassTableModel` holding `model` behind its own handle, with
// an empty serve cache; nullptr with an error set.
PyObject* wrap_multiclass_table_model(MultiClassTableModel model);

}  // namespace vostrel::py
