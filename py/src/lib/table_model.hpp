#pragma once
// The `_TableModel` class: one shared, immutable tables-only model and the
// set-once serve cache that binds rows to it.
#include <Python.h>

#include <atomic>
#include <memory>

#include "data/grid/serve_design.hpp"
#include "error/error.hpp"
#include "table_model/cell_maps.hpp"
#include "table_model/table_model.hpp"

namespace vostrel::py {

// What binds raw rows to one model, derived from the model alone: its cell
// maps and one label map per categorical axis (none for the other axes).
struct ServeCache {
  CellMaps cell_maps;
  CatServeMaps label_maps;
};

// Filled at most once; read without the interpreter lock, so readers see
// either nothing or the whole value.
class ServeCacheCell {
 public:
  // The stored value, else one built from `model` and stored unless another
  // call stored one first. A failed build stores nothing.
  Result<std::shared_ptr<const ServeCache>> get_or_build(const TableModel& model);
  bool filled() const { return value_.load() != nullptr; }

 private:
  std::atomic<std::shared_ptr<const ServeCache>> value_;
};

struct PyTableModel {
  std::shared_ptr<const TableModel> model;
  std::shared_ptr<ServeCacheCell> serve_cache;
};

// The class object, created on first use. Borrowed; nullptr with an error set.
PyObject* table_model_type();
int add_table_model(PyObject* module);

// A new `_TableModel` holding `model` behind its own handle, with an empty
// serve cache; nullptr with an error set.
PyObject* wrap_table_model(TableModel model);

}  // namespace vostrel::py
