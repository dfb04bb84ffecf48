#pragma once
// The `_TableModel` class: one shared, immutable tables-only model and the
// set-once serve cache that binds rows to it.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bind/freed_unlocked.hpp"
#include "data/grid/serve_design.hpp"
#include "error/error.hpp"
#include "lib/common/arrays.hpp"
#include "lib/common/categorical_args.hpp"
#include "lib/common/serve_design.hpp"
#include "parallel/write_once.hpp"
#include "table_model/cell_maps.hpp"
#include "table_model/table_model.hpp"

namespace vostrel::py {

// What binds raw rows to one model, derived from the model alone: its cell
// maps and one label map per categorical axis (none for the other axes).
struct ServeCache {
  CellMaps cell_maps;
  CatServeMaps label_maps;
};

// Filled at most once, by one build; read and built without the interpreter
// lock, so readers see either nothing or the whole value (parallel::WriteOnce).
// The value lives in the cell: a call keeps it by the copy of the object's
// handle it holds for its whole run.
class ServeCacheCell {
 public:
  // The stored value, else one built from `model`, or the one another call is
  // building, waited for. A failed build stores nothing (the calls waiting for
  // it end with its error).
  Result<const ServeCache*> get_or_build(const TableModel& model);
  bool filled() const { return value_.filled(); }

 private:
  parallel::WriteOnce<ServeCache> value_;
};

struct PyTableModel {
  std::shared_ptr<const TableModel> model;
  std::shared_ptr<ServeCacheCell> serve_cache;
  // Runtime only: made in this process from a model fitted with exposure, so
  // the steps that re-anchor on or score y need it again (false once loaded).
  bool fitted_with_exposure = false;
};

// The rows of one call, converted under the lock.
struct RowArgs {
  XColumns x;
  FreedUnlocked<CategoricalArgs> cats;
  std::optional<XBlock> block;  // x as it lay instead, for serve_rows
};

// The layout of x, then the categorical columns in one of their two forms
// (split_categorical_args: read only when `read_labels`).
bool convert_rows(PyObject* x, PyObject* cat_x, PyObject* cat_codes, bool read_labels, RowArgs& out);
// x typed as a 2-D float32 array (its layout is checked by convert_rows).
bool check_x(PyObject* x);
// The rows of a scoring call: as convert_rows takes them, or x copied as it
// lay (in `block`) when the model reads no categorical columns
// (reads_categorical_columns: it has no categorical axes).
bool convert_serve_rows(PyObject* x, PyObject* cat_x, PyObject* cat_codes, const TableModel& model, RowArgs& out);
// The design of rows converted by convert_serve_rows.
Result<BinnedMatrix> bind_serve_rows(const TableModel& model, const RowArgs& rows, const CatServeMaps* serve_maps);
// The arguments of a serving method on (x, cat_x, cat_codes, n_jobs): x typed,
// n_jobs, then the rows as convert_rows takes them.
bool convert_serving_args(PyObject* x, PyObject* cat_x, PyObject* cat_codes, PyObject* n_jobs_slot,
                          bool read_labels, std::optional<std::size_t>& n_jobs, RowArgs& rows);

// The worker's first two steps of a row-taking method: the serve cache (built
// on first use), then the rows bound to the model's grids through its label
// maps. Free of Python.
Result<BinnedMatrix> bind_table_rows(const PyTableModel& h, std::span<const std::vector<float>> x,
                                     const CategoricalArgs& cats, const ServeCache*& cache);

// What each row of a call over rows reads, as runs_inline counts it: its
// cells (the design's columns bound); also every table's cell; or also every
// effect's value one by one (the contributions), or summed (the scores), which
// for a factored effect is a read of each of its boxes (box_reads). The cells
// are the design's; row_reads counts what `model` adds to them, an effect that
// `maps`' compiled bank reads from a table as one box.
enum class RowReads : std::uint8_t { Cells, Tables, Effects, Scores };
std::size_t row_reads(const TableModel& model, RowReads reads, const CellMaps& maps);

// Whether a call over `n_rows` rows of `h`, each reading `reads`, is small
// enough to run inline (runs_inline). Never while the serve cache is still to
// be built, which reads every table's cells.
bool small_row_call(const PyTableModel& h, std::size_t n_rows, RowReads reads);

// The class object, created on first use. Borrowed; nullptr with an error set.
PyObject* table_model_type();
int add_table_model(PyObject* module);

// A new `_TableModel` holding `model` behind its own handle, with an empty
// serve cache and the exposure record of the model it was made from (none for
// a loaded document); nullptr with an error set.
PyObject* wrap_table_model(TableModel model, bool fitted_with_exposure = false);

}  // namespace vostrel::py
