// The `_TableModel` class: table-lookup serving, cell indices and documents.
// Row-taking methods convert their arguments under the lock, then bind the
// rows through the serve cache with the lock released; the cell calls run as
// long calls, which Ctrl-C stops, and so does a scoring call's build of the
// serve cache.
#include "lib/table_model/table_model.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/once_cell.hpp"
#include "bind/panic.hpp"
#include "bind/types.hpp"
#include "cat/label_map.hpp"
#include "lib/common/arrays.hpp"
#include "lib/call_shapes.hpp"
#include "lib/error_map.hpp"
#include "lib/common/serve_design.hpp"
#include "lib/table_model/table_band.hpp"
#include "lib/table_model/table_census.hpp"
#include "lib/table_model/table_explain.hpp"
#include "lib/table_model/table_graduation.hpp"
#include "lib/table_model/table_monotone.hpp"
#include "serialize/bin_read/bin_load.hpp"
#include "serialize/json_load.hpp"
#include "serialize/save.hpp"

namespace vostrel::py {

// Scores rows against a table-only model for Python, reports the cells they fall in, and reads and
// writes the model as JSON or bytes. A row method converts its arguments into RowArgs, gets the
// record's ServeCache, bins the rows into a BinnedMatrix with the cache's label maps, and lets the
// model look up cells through its cell maps; the result becomes Python objects last. The cache is
// built on first need and then reused by later calls on the same record. New model objects come
// from wrap_table_model, which gives each an empty cache.
Result<const ServeCache*> ServeCacheCell::get_or_build(const TableModel& model) {
  return value_.get_or_build([&]() -> Result<ServeCache> {
    ServeCache built;
    built.cell_maps = VOSTREL_TRY(model.build_serve_maps());
    built.label_maps = VOSTREL_TRY(categorical_label_maps(model.provenance, model.schema.cat_encoders));
    return built;
  });
}

// Fills the column form of the rows, the one bind_table_rows reads. x is converted first, so its
// errors come before those of the categorical arguments.
bool convert_rows(PyObject* x, PyObject* cat_x, PyObject* cat_codes, bool read_labels, RowArgs& out) {
  if (!extract_x_matrix(x, out.x)) return false;
  return split_categorical_args(cat_x, cat_codes, read_labels, out.cats);
}

// Picks the form of the rows by model: with categorical columns to read, x is split into columns;
// without them it is kept as one block and `out.x` stays unfilled. Code that takes rows from here
// has to test `block`, as bind_serve_rows and rows_of do.
bool convert_serve_rows(PyObject* x, PyObject* cat_x, PyObject* cat_codes, const TableModel& model, RowArgs& out) {
  if (reads_categorical_columns(model)) return convert_rows(x, cat_x, cat_codes, true, out);
  out.block.emplace();
  if (!extract_x_block(x, *out.block)) return false;
  // Still called when no labels are read, so the categorical arguments pass through the same
  // function on both paths.
  return split_categorical_args(cat_x, cat_codes, false, out.cats);
}

// The counterpart of convert_serve_rows. The block path ignores `rows.cats` and `serve_maps`,
// since a block exists only for models that read no categorical columns.
Result<BinnedMatrix> bind_serve_rows(const TableModel& model, const RowArgs& rows, const CatServeMaps* serve_maps) {
  if (rows.block) return build_serve_design(model, *rows.block);
  return build_serve_design(model, rows.x.columns, rows.cats, serve_maps);
}

bool check_x(PyObject* x) {
  if (check_f32_array(x, 2, "x")) return true;
  note_processing("x");
  return false;
}

// x is checked first but converted last, so a bad n_jobs is reported before any row data is read
// out.
bool convert_serving_args(PyObject* x, PyObject* cat_x, PyObject* cat_codes, PyObject* n_jobs_slot,
                          bool read_labels, std::optional<std::size_t>& n_jobs, RowArgs& rows) {
  if (!check_x(x)) return false;
  if (!convert_opt_arg(n_jobs_slot, "n_jobs", to_usize, n_jobs)) return false;
  return convert_rows(x, cat_x, cat_codes, read_labels, rows);
}

// On success `cache` points into the cell held by `h`, so `h` has to live as long as the pointer
// is used; the callers keep their own copy of the record for this. It reads only the column form,
// so rows from convert_serve_rows must not come here.
Result<BinnedMatrix> bind_table_rows(const PyTableModel& h, std::span<const std::vector<float>> x,
                                     const CategoricalArgs& cats, const ServeCache*& cache) {
  cache = VOSTREL_TRY(h.serve_cache->get_or_build(*h.model));
  return build_serve_design(*h.model, x, cats, &cache->label_maps);
}

// Estimates the table and box reads one row costs. With 10 tables and two uncompiled factored
// effects of 3 and 5 boxes, Cells gives 0, Tables 10, Scores 10 + box_reads(8, true), and Effects
// 10 * kEffectReads + box_reads(8, false).
std::size_t row_reads(const TableModel& model, RowReads reads, const CellMaps& maps) {
  std::size_t n = 0;
  if (reads != RowReads::Cells) n += model.bank.tables.size() * (reads == RowReads::Effects ? kEffectReads : 1);
  if (reads == RowReads::Effects || reads == RowReads::Scores) {
    std::uint64_t boxes = 0;
    // With compiled maps present the count is taken from them; the plain sum over the factored
    // effects is the fallback.
    if (maps.compiled) {
      boxes = compiled_box_reads(model.bank, *maps.compiled);
    } else {
      for (const FactoredEffect& f : model.bank.factored) boxes += f.boxes.size();
    }
    n += box_reads(static_cast<std::size_t>(boxes), reads == RowReads::Scores);
  }
  return n;
}

// Tells whether a call is cheap enough to run inline. An unfilled cache always answers no, because
// such a call would also have to build it.
bool small_row_call(const PyTableModel& h, std::size_t n_rows, RowReads reads) {
  if (!h.serve_cache->filled()) return false;
  // Filled: this reads the stored value and builds nothing.
  const Result<const ServeCache*> cache = h.serve_cache->get_or_build(*h.model);
  if (!cache) return false;
  // Binning costs kColumnReads per grid on top of the lookups: with 4 grids and 10 tables a Tables
  // call counts 4 * kColumnReads + 10 per row.
  return runs_inline(n_rows,
                     kColumnReads * h.model->grids.size() + row_reads(*h.model, reads, (*cache)->cell_maps));
}

namespace {

const TableModel& model_of(PyObject* self) { return *record_of<PyTableModel>(self).model; }

// Rows in block form leave `x` unfilled, so the count has to come from the block.
std::size_t rows_of(const RowArgs& rows) { return rows.block ? rows.block->n_rows : rows.x.n_rows; }

// Takes the column form only, so callers convert with convert_rows.
Result<BinnedMatrix> bind_rows(const PyTableModel& h, const RowArgs& rows, const ServeCache*& cache) {
  return bind_table_rows(h, rows.x.columns, rows.cats, cache);
}

// A template argument of `serve`, so each Python method gets its own instance with the output form
// settled at compile time.
enum class Output : std::uint8_t { Predict, Raw, Proba };

constexpr const char* kPredictParams[] = {"x", "out", "cat_x", "cat_codes", "n_jobs"};
// The same list without `out`, which moves each later parameter one slot forward.
constexpr const char* kProbaParams[] = {"x", "cat_x", "cat_codes", "n_jobs"};
constexpr FnDesc kPredictDesc{"_TableModel.predict", kPredictParams, 1};
constexpr FnDesc kRawDesc{"_TableModel.predict_raw", kPredictParams, 1};
constexpr FnDesc kProbaDesc{"_TableModel.predict_proba", kProbaParams, 1};

// The common body of predict, predict_raw and predict_proba. Argument types and the link are
// tested before the rows are converted, and the cache is filled before the scoring call starts, so
// bad input fails before the costly steps.
template <Output kind>
PyObject* serve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr bool proba = kind == Output::Proba;
  const FnDesc& desc = kind == Output::Predict ? kPredictDesc : kind == Output::Raw ? kRawDesc : kProbaDesc;
  std::array<PyObject*, 5> slots{};
  // The span is cut to the parameter count, 5 or 4; for predict_proba the fifth slot stays null
  // and is not read.
  if (!extract_fastcall(desc, args, nargs, kwnames, std::span(slots.data(), desc.params.size()))) return nullptr;
  // With a shift of 1, cat_x, cat_codes and n_jobs are slots 1, 2 and 3; otherwise they are 2, 3
  // and 4.
  const std::size_t shift = proba ? 1 : 0;
  PyObject* x = slots[0];
  PyObject* out = proba ? nullptr : slots[1];
  PyObject* cat_x = slots[2 - shift];
  PyObject* cat_codes = slots[3 - shift];
  if (!check_x(x)) return nullptr;
  // A wrong type or dimension of `out` is caught here, before any row is scored.
  if (!proba && !is_absent(out) && !check_f32_array(out, 1, "out")) {
    note_processing("out");
    return nullptr;
  }
  std::optional<std::size_t> n_jobs;
  if (!convert_opt_arg(slots[4 - shift], "n_jobs", to_usize, n_jobs)) return nullptr;
  // Copying the record shares ownership of the model and its cache, so both stay alive while the
  // work runs.
  PyTableModel h = record_of<PyTableModel>(self);
  // Refused before the rows are converted, so the wrong kind of model costs no array work.
  if (proba && h.model->link != Link::Logit) {
    PyErr_SetString(PyExc_TypeError, "predict_proba is only available for logit-link models");
    return nullptr;
  }
  RowArgs rows;
  if (!convert_serve_rows(x, cat_x, cat_codes, *h.model, rows)) return nullptr;
  // The first scoring call builds the cache in a call of its own; a failure there ends the method
  // with the error already set. Later calls skip this.
  if (!h.serve_cache->filled() &&
      !serving_build_call(n_jobs, [&] { return h.serve_cache->get_or_build(*h.model); }))
    return nullptr;
  auto work = [&]() -> Result<std::vector<float>> {
    // Filled by now, so this returns the stored cache.
    const ServeCache* const cache = VOSTREL_TRY(h.serve_cache->get_or_build(*h.model));
    const BinnedMatrix design = VOSTREL_TRY(bind_serve_rows(*h.model, rows, &cache->label_maps));
    // Predict and Proba both run the model's predict; they differ only in the array built from the
    // values afterwards.
    if constexpr (kind == Output::Raw) {
      return h.model->predict_raw(design, std::nullopt, &cache->cell_maps);
    } else {
      return h.model->predict(design, std::nullopt, &cache->cell_maps);
    }
  };
  // Has to come after the cache is filled: small_row_call answers no for an unfilled one, and even
  // a one-row first call would then miss the inline path.
  const bool small = small_row_call(h, rows_of(rows), RowReads::Scores);
  // The values become a Python object only in this callback, after the work has finished without
  // touching any.
  return serving_call(n_jobs, work, [&](std::vector<float>&& values) -> PyObject* {
    if constexpr (proba) {
      return new_proba_array(values);
    } else {
      return check_out_array(std::move(values), out);
    }
  }, small);
}

constexpr const char* kCellParams[] = {"x", "cat_x", "cat_codes"};
constexpr FnDesc kCellDesc{"_TableModel.cell_indices", kCellParams, 1};

// No pool of its own and no fork refusal: its loops run on the default pool,
// which the pool layer rebuilds in a forked child. A long call (Ctrl-C stops
// it) unless small.
PyObject* cell_indices(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 3> slots{};
  if (!extract_fastcall(kCellDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  if (!check_x(slots[0])) return nullptr;
  PyTableModel h = record_of<PyTableModel>(self);
  // The empty result keeps its second dimension, one column per merged grid: with 12 grids the
  // shape is (0, 12).
  if (array_dim(slots[0], 0) == 0) {
    // Nothing to bind: neither the layout nor the categorical columns are read.
    return reshape_cell_index_array({}, 0, h.model->bank.merged_grids.size());
  }
  RowArgs rows;
  // Uses convert_rows, not convert_serve_rows, because bind_rows reads the columns and would find
  // none in block form.
  if (!convert_rows(slots[0], slots[1], slots[2], reads_categorical_columns(*h.model), rows)) return nullptr;
  auto work = [&]() -> Result<std::vector<std::vector<std::uint32_t>>> {
    // Set by bind_rows; if that fails the lambda returns first, so the dereference below never
    // sees the null pointer.
    const ServeCache* cache = nullptr;
    const BinnedMatrix design = VOSTREL_TRY(bind_rows(h, rows, cache));
    return h.model->cell_indices(design, &cache->cell_maps);
  };
  // There is no separate build step here, unlike in `serve`: with an unfilled cache the call is
  // not small, and the work builds the cache itself.
  return row_call(small_row_call(h, rows.x.n_rows, RowReads::Cells), work, [](std::vector<std::vector<std::uint32_t>>&& cells) {
    return new_cell_index_array(cells);
  });
}

constexpr const char* kTableCellParams[] = {"x", "cat_x", "cat_codes", "n_jobs"};
constexpr FnDesc kTableCellDesc{"_TableModel.table_cell_indices", kTableCellParams, 1};

// Carries the row count along with the flat buffers, because the design it comes from is gone when
// the arrays are shaped.
struct TableCells {
  std::vector<std::vector<std::uint32_t>> per_table;
  std::size_t n_rows = 0;
};

// Builds one (feature ids, cell array) pair per table, in bank order. It moves each buffer out of
// `cells` and indexes `per_table` by table number, so the two counts have to agree; the work
// lambda of table_cell_indices checks that beforehand.
PyObject* table_cells_list(const TableModel& model, TableCells&& cells) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::size_t t = 0; t < model.bank.tables.size(); ++t) {
    const std::vector<AxisId>& axes = model.bank.tables[t].axes;
    Ref ids = Ref::steal(PyList_New(static_cast<Py_ssize_t>(axes.size())));
    if (!ids) return nullptr;
    for (std::size_t k = 0; k < axes.size(); ++k) {
      PyObject* id = PyLong_FromUnsignedLong(axes[k].raw);
      // PyList_SetItem takes over the reference to `id` even when it fails, so `id` must not be
      // released here.
      if (id == nullptr || PyList_SetItem(ids.get(), static_cast<Py_ssize_t>(k), id) < 0) return nullptr;
    }
    // The flat buffer becomes one row per input row and one column per axis: 1000 rows on a
    // two-axis table turn 2000 values into shape (1000, 2).
    Ref array = Ref::steal(reshape_cell_index_array(std::move(cells.per_table[t]), cells.n_rows, axes.size()));
    if (!array) return nullptr;
    Ref pair = Ref::steal(PyTuple_Pack(2, ids.get(), array.get()));
    // Tuple and list both add references of their own, so the Refs drop theirs at the end of each
    // pass.
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* table_cell_indices(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 4> slots{};
  if (!extract_fastcall(kTableCellDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  if (!check_x(slots[0])) return nullptr;
  std::optional<std::size_t> n_jobs;
  // Converted ahead of the rows, so a bad n_jobs is reported before x is read out.
  if (!convert_opt_arg(slots[3], "n_jobs", to_usize, n_jobs)) return nullptr;
  PyTableModel h = record_of<PyTableModel>(self);
  RowArgs rows;
  if (!convert_rows(slots[0], slots[1], slots[2], reads_categorical_columns(*h.model), rows)) return nullptr;
  auto work = [&]() -> Result<TableCells> {
    const ServeCache* cache = nullptr;
    const BinnedMatrix design = VOSTREL_TRY(bind_rows(h, rows, cache));
    TableCells out;
    out.per_table = VOSTREL_TRY(h.model->table_cell_indices(design, &cache->cell_maps));
    // table_cells_list uses the bank's table numbers as indices into this vector; a shorter one
    // would be read past its end.
    if (out.per_table.size() != h.model->bank.tables.size())
      return fail(internal_error("table cell indices do not match the bank's tables"));
    out.n_rows = design.n_rows;
    return out;
  };
  // The converter captures `h` by reference, which holds because the call finishes before this
  // function returns.
  return row_serving_call(small_row_call(h, rows.x.n_rows, RowReads::Tables), n_jobs, work,
                          [&](TableCells&& cells) { return table_cells_list(*h.model, std::move(cells)); });
}

// Documents are read and written under the interpreter lock: no pool, no fork guard.
PyObject* to_json(PyObject* self, PyObject*) {
  return text_or_raise(encode_tables_json(model_of(self)));
}

PyObject* to_bytes(PyObject* self, PyObject*) {
  Result<DocBytes> bytes = encode_tables_bytes(model_of(self));
  if (!bytes) return raise_core_error(std::move(bytes).error());
  // The length is passed explicitly because a binary document can contain zero bytes, at which a C
  // string would end.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                   static_cast<Py_ssize_t>(bytes->size()));
}

constexpr const char* kFromJsonParams[] = {"s"};
constexpr FnDesc kFromJsonDesc{"_TableModel.from_json", kFromJsonParams, 1};

// A static method, so the first parameter goes unused. `text` is a view, not a copy; it stays
// valid because the caller holds the argument for the length of the call and decoding finishes
// within it.
PyObject* from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  if (!extract_fastcall(kFromJsonDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  std::string_view text;
  if (!convert_arg(slots[0], "s", to_utf8_view, text)) return nullptr;
  Result<TableModel> model = decode_tables_json(text);
  if (!model) return raise_core_error(std::move(model).error());
  // No exposure flag is passed, so the new object takes the default of wrap_table_model's
  // declaration.
  return wrap_table_model(std::move(*model));
}

constexpr const char* kFromBytesParams[] = {"bytes"};
constexpr FnDesc kFromBytesDesc{"_TableModel.from_bytes", kFromBytesParams, 1};

// Works like from_json on a byte view: the input is borrowed from the argument, and a decoding
// error is raised before any object is made.
PyObject* from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  if (!extract_fastcall(kFromBytesDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  std::span<const std::uint8_t> input;
  if (!convert_arg(slots[0], "bytes", to_bytes_view, input)) return nullptr;
  Result<TableModel> model = decode_tables_bytes(input);
  if (!model) return raise_core_error(std::move(model).error());
  return wrap_table_model(std::move(*model));
}

constexpr const char* kClassDoc =
    "Low-level Python tables-only served model: a pruned/purified fANOVA bank that IS the model,\n"
    "scored by the lossless LUT-sum (no trees). Produced by [`_Model.prune_to_tables`].";
constexpr const char* kFromJsonDoc = VOSTREL_TEXT_SIGNATURE("from_json", "s", "");
constexpr const char* kFromBytesDoc = VOSTREL_TEXT_SIGNATURE("from_bytes", "bytes", "");
constexpr const char* kPredictDoc =
    VOSTREL_TEXT_SIGNATURE("predict", "$self, x, out=None, cat_x=None, cat_codes=None, n_jobs=None", "");
constexpr const char* kRawDoc =
    VOSTREL_TEXT_SIGNATURE("predict_raw", "$self, x, out=None, cat_x=None, cat_codes=None, n_jobs=None", "");
constexpr const char* kProbaDoc =
    VOSTREL_TEXT_SIGNATURE("predict_proba", "$self, x, cat_x=None, cat_codes=None, n_jobs=None", "");
constexpr const char* kCellDoc = VOSTREL_TEXT_SIGNATURE(
    "cell_indices", "$self, x, cat_x=None, cat_codes=None",
    "Merged-grid cell index of every row on every raw feature \u2014 a `(n_rows, n_raw_features)`\n"
    "uint32 array in raw-feature order, the very cells `predict` reads. What an\n"
    "actual-versus-expected by rating-factor level aggregates over (2026-09-06).\n"
    "Categoricals come as labels (`cat_x`) or as codes into distinct labels (`cat_codes`,\n"
    "the form `predict` takes).");
constexpr const char* kTableCellDoc = VOSTREL_TEXT_SIGNATURE(
    "table_cell_indices", "$self, x, cat_x=None, cat_codes=None, n_jobs=None",
    "Each dense table's cell of every row: one `(n_rows, order)` uint32 array per table,\n"
    "paired with its raw feature ids, in table order. Banded axes report the band, so the\n"
    "coordinates index the exported table's `values` (row-major) directly.");
constexpr const char* kToJsonDoc = VOSTREL_TEXT_SIGNATURE("to_json", "$self", "");
constexpr const char* kToBytesDoc = VOSTREL_TEXT_SIGNATURE("to_bytes", "$self", "");

// The full order of the method table; entries join at their places as their
// bodies are built: from_json, from_bytes, deployed_table_count,
// deployed_census, deployed_supports, graduation_tables,
// apply_high_order_graduation, apply_graduation, predict, predict_raw,
// effect_contributions, feature_contributions, sobol, predict_proba,
// cell_indices, table_cell_indices, band, enforce_monotone,
// categorical_labels, rare_labels, raw_feature_names, merged_axes, tables,
// to_json, to_bytes. The getters n_features, feature_names and class_labels
// live in the getset table.
PyMethodDef table_model_methods[] = {
    fastcall_method<from_json>("from_json", kFromJsonDoc, METH_STATIC),
    fastcall_method<from_bytes>("from_bytes", kFromBytesDoc, METH_STATIC),
    noargs_method<table_model_deployed_table_count>("deployed_table_count", kDeployedTableCountDoc),
    noargs_method<table_model_deployed_census>("deployed_census", kDeployedCensusDoc),
    noargs_method<table_model_deployed_supports>("deployed_supports", kDeployedSupportsDoc),
    fastcall_method<table_model_graduation_tables>("graduation_tables", kGraduationTablesDoc),
    fastcall_method<table_model_apply_high_order_graduation>("apply_high_order_graduation",
                                                             kApplyHighOrderGraduationDoc),
    fastcall_method<table_model_apply_graduation>("apply_graduation", kApplyGraduationDoc),
    fastcall_method<serve<Output::Predict>>("predict", kPredictDoc),
    fastcall_method<serve<Output::Raw>>("predict_raw", kRawDoc),
    fastcall_method<table_model_effect_contributions>("effect_contributions", kEffectContributionsDoc),
    fastcall_method<table_model_feature_contributions>("feature_contributions", kFeatureContributionsDoc),
    noargs_method<table_model_sobol>("sobol", kSobolDoc),
    fastcall_method<serve<Output::Proba>>("predict_proba", kProbaDoc),
    fastcall_method<cell_indices>("cell_indices", kCellDoc),
    fastcall_method<table_cell_indices>("table_cell_indices", kTableCellDoc),
    fastcall_method<table_model_band>("band", kBandDoc),
    fastcall_method<table_model_enforce_monotone>("enforce_monotone", kEnforceMonotoneDoc),
    noargs_method<table_model_categorical_labels>("categorical_labels", kTableCategoricalLabelsDoc),
    noargs_method<table_model_rare_labels>("rare_labels", kTableRareLabelsDoc),
    noargs_method<table_model_raw_feature_names>("raw_feature_names", kRawFeatureNamesDoc),
    noargs_method<table_model_merged_axes>("merged_axes", kMergedAxesDoc),
    fastcall_method<table_model_tables>("tables", kTablesDoc),
    noargs_method<to_json>("to_json", kToJsonDoc),
    noargs_method<to_bytes>("to_bytes", kToBytesDoc),
    {nullptr, nullptr, 0, nullptr},
};

// Holds the one type object for the module code; it is filled on the first call of
// table_model_type.
ObjectCell table_model_cell;

}  // namespace

// Returns the same type object on each successful call, so all instances share one type. The
// pointer is borrowed from the cell and callers must not release it; nullptr means the creation
// failed with an error set.
PyObject* table_model_type() {
  static const TypeDesc desc{"_TableModel",
                             kClassDoc,
                             static_cast<int>(sizeof(PyRecord<PyTableModel>)),
                             nullptr,
                             &dealloc_record<PyTableModel>,
                             table_model_methods,
                             table_model_getset};
  // release() hands the new reference to the cell, which owns the type from then on.
  return table_model_cell.get_or_create([] { return make_type(desc).release(); });
}

int add_table_model(PyObject* module) {
  PyObject* type = table_model_type();
  if (type == nullptr) return -1;
  // Borrowed because the cell keeps its own reference to the type.
  return add_attribute(module, "_TableModel", Ref::borrow(type));
}

// Makes the Python object around a finished model and returns a new reference, or nullptr with an
// error set. The model is taken by value, so callers move theirs in and must not use it
// afterwards.
PyObject* wrap_table_model(TableModel model, bool fitted_with_exposure) {
  PyObject* type = table_model_type();
  if (type == nullptr) return nullptr;
  PyTableModel record;
  // A C++ exception must not pass into the interpreter's C code, so a failed allocation becomes a
  // MemoryError here.
  try {
    // Shared so that running calls can keep the model alive, and const so that a cache built from
    // it cannot go out of date.
    record.model = std::make_shared<const TableModel>(std::move(model));
    // Starts empty, so making a model object costs no map building; the first call that needs the
    // maps pays for it. Copies of the record share this cell, so a cache built through one copy
    // serves them all.
    record.serve_cache = std::make_shared<ServeCacheCell>();
    record.fitted_with_exposure = fitted_with_exposure;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return new_record(reinterpret_cast<PyTypeObject*>(type), std::move(record)).release();
}

}  // namespace vostrel::py
