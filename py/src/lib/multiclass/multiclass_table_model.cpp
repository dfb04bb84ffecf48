// The `_MultiClassTableModel` class: its state, the serving methods (lock
// released, one serve design shared by every class), cell indices, the
// properties and the documents.
#include "lib/multiclass/multiclass_table_model.hpp"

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
#include "error/format.hpp"
#include "lib/common/arrays.hpp"
#include "lib/call_shapes.hpp"
#include "lib/error_map.hpp"
#include "lib/common/lists.hpp"
#include "lib/multiclass/multiclass_graduation.hpp"
#include "lib/multiclass/multiclass_table_explain.hpp"
#include "lib/common/serve_design.hpp"
#include "lib/table_model/table_model.hpp"
#include "serialize/bin_read/bin_load.hpp"
#include "serialize/json_load.hpp"
#include "serialize/save.hpp"

namespace vostrel::py {

// The lambda runs only when the cell is empty. It captures the model by reference, which is fine
// because the cell runs it during this call, and the pointer returned leads into the cell, not to
// a local value.
Result<const MultiClassServeCache*> serve_cache_get_or_build(const MultiClassTableModel& model,
                                                             MultiClassServeCacheCell& cell) {
  return cell.get_or_build([&]() -> Result<MultiClassServeCache> {
    // This test comes first because front() on an empty vector is undefined.
    if (model.classes.empty()) return fail(internal_error("multiclass tables model has no classes"));
    const TableModel& first = model.classes.front();
    // Both parts are gathered in a local value, and a failing VOSTREL_TRY leaves with its error,
    // so a cache holding cell maps but no label maps is never handed to the cell.
    MultiClassServeCache built;
    built.cell_maps = VOSTREL_TRY(class_serve_maps_collect(model.classes));
    // One set of label maps from class 0 serves all classes, while the cell maps above are
    // collected per class because each bank has its own merged grid.
    built.label_maps = VOSTREL_TRY(categorical_label_maps(first.provenance, first.schema.cat_encoders));
    return built;
  });
}

Result<BinnedMatrix> bind_class_rows(const PyMultiClassTableModel& h, std::span<const std::vector<float>> x,
                                     const CategoricalArgs& cats, const MultiClassServeCache*& cache) {
  if (h.model->classes.empty()) return fail(internal_error("multiclass tables model has no classes"));
  // `cache` is set before the design is built, so the caller can pass the cell maps on to scoring.
  // It points into the cell that `h` holds, so `h` must outlive every use of it.
  cache = VOSTREL_TRY(serve_cache_get_or_build(*h.model, *h.serve_cache));
  return build_serve_design(h.model->classes.front(), x, cats, &cache->label_maps);
}

bool small_row_call(const PyMultiClassTableModel& h, std::size_t n_rows, RowReads reads, const TableModel* only) {
  const std::vector<TableModel>& classes = h.model->classes;
  // Without this test the lookup below could run the whole build on the calling thread, just to
  // decide whether the call is small.
  if (!h.serve_cache->filled()) return false;
  // Filled: this reads the stored value and builds nothing.
  const Result<const MultiClassServeCache*> cache = serve_cache_get_or_build(*h.model, *h.serve_cache);
  // Guards the indexing of cell_maps by class position in the loop below.
  if (!cache || (*cache)->cell_maps.size() != classes.size()) return false;
  // The column term is counted once because one design serves all classes. With 5 features and two
  // classes the sum is kColumnReads * 5 plus the row_reads of both classes; with `only` set to the
  // second class, just that class's row_reads are added.
  std::size_t per_row = classes.empty() ? 0 : kColumnReads * classes.front().grids.size();
  // `only` is compared by address, so it must point into this model's own vector. A pointer to a
  // copy would match no class and leave the estimate at the column term alone.
  for (std::size_t k = 0; k < classes.size(); ++k)
    if (only == nullptr || only == &classes[k]) per_row += row_reads(classes[k], reads, (*cache)->cell_maps[k]);
  return runs_inline(n_rows, per_row);
}

const TableModel* check_class_index(const MultiClassTableModel& model, std::size_t class_index) {
  // The index is unsigned, so one comparison covers the whole range, and a model without classes
  // refuses every index. With 3 classes, 2 passes and 3 raises "class_index 3 out of range for 3
  // classes". The pointer returned is valid only as long as the model lives.
  if (class_index < model.classes.size()) return &model.classes[class_index];
  const std::string text = str_cat("class_index ", class_index, " out of range for ", model.classes.size(), " classes");
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

namespace {

// The reference is good only while the record holds the model. The methods that hand work to a
// worker copy the whole handle instead.
const MultiClassTableModel& model_of(PyObject* self) { return *record_of<PyMultiClassTableModel>(self).model; }

// The order here fixes the slot numbers read in serve: slots[0] is x and slots[3] is n_jobs.
constexpr const char* kServeParams[] = {"x", "cat_x", "cat_codes", "n_jobs"};
constexpr FnDesc kRawDesc{"_MultiClassTableModel.predict_raw", kServeParams, 1};
constexpr FnDesc kProbaDesc{"_MultiClassTableModel.predict_proba", kServeParams, 1};

// One body serves both predict methods. `proba` selects the descriptor, so argument errors carry
// the right method name, and selects the scoring function at compile time. Arguments are converted
// first, then the cache is made ready, and the worker binds the rows once and scores that design
// for the classes.
template <bool proba>
PyObject* serve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 4> slots{};
  if (!extract_fastcall(proba ? kProbaDesc : kRawDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  std::optional<std::size_t> n_jobs;
  // x is checked before n_jobs is converted, so a call with both wrong reports x.
  if (!check_x(slots[0])) return nullptr;
  if (!convert_opt_arg(slots[3], "n_jobs", to_usize, n_jobs)) return nullptr;
  // A copy, not a reference: its two shared pointers keep the model and the cache alive for the
  // whole call, independently of `self`.
  const PyMultiClassTableModel h = record_of<PyMultiClassTableModel>(self);
  RowArgs rows;
  // Conversion normally follows class 0. Without classes the rows are converted plainly, so a bad
  // argument is still reported before the worker returns the missing-classes error.
  if (h.model->classes.empty()) {
    if (!convert_rows(slots[0], slots[1], slots[2], false, rows)) return nullptr;
  } else if (!convert_serve_rows(slots[0], slots[1], slots[2], h.model->classes.front(), rows)) {
    return nullptr;
  }
  // The first serving call builds the cache as a step of its own. This has to precede
  // small_row_call, which answers false on an empty cell, so even a first call with few rows can
  // be judged small. A model without classes skips the step and fails in the worker.
  if (!h.model->classes.empty() && !h.serve_cache->filled() &&
      !serving_build_call(n_jobs, [&] { return serve_cache_get_or_build(*h.model, *h.serve_cache); }))
    return nullptr;
  // The worker captures the handle and the rows by reference, so it must finish before this
  // function returns.
  auto work = [&]() -> Result<std::vector<float>> {
    const MultiClassServeCache* cache = nullptr;
    if (h.model->classes.empty()) return fail(internal_error("multiclass tables model has no classes"));
    // The build step above passes no pointer out, so the cell is asked again here.
    cache = VOSTREL_TRY(serve_cache_get_or_build(*h.model, *h.serve_cache));
    // The rows are bound once, against class 0. The per-class cell maps passed to scoring then
    // lead from this shared design to each class's own merged grid.
    const BinnedMatrix design = VOSTREL_TRY(bind_serve_rows(h.model->classes.front(), rows, &cache->label_maps));
    if constexpr (proba) {
      return multiclass_tables_predict_proba(*h.model, design, &cache->cell_maps);
    } else {
      return multiclass_tables_predict_raw(*h.model, design, &cache->cell_maps);
    }
  };
  // Taken separately because the flat result vector carries no class count of its own.
  const std::size_t k = h.model->classes.size();
  // The rows arrive either as a block or as columns, so the count is read from the form that is
  // present.
  const bool small = small_row_call(h, rows.block ? rows.block->n_rows : rows.x.n_rows, RowReads::Scores);
  return serving_call(
      n_jobs, work, [&](std::vector<float>&& flat) { return multiclass_output_array(std::move(flat), k); }, small);
}

constexpr const char* kCellParams[] = {"x", "cat_x", "cat_codes", "class_index"};
constexpr FnDesc kCellDesc{"_MultiClassTableModel.cell_indices", kCellParams, 1};

// No n_jobs, no pool of its own and no fork refusal: its loops run on the
// default pool, which the pool layer rebuilds in a forked child. A long call
// (Ctrl-C stops it) unless small.
PyObject* cell_indices(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 4> slots{};
  if (!extract_fastcall(kCellDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // An omitted argument leaves its slot null, and class 0 is then used.
  std::size_t class_index = 0;
  if (slots[3] != nullptr && !convert_arg(slots[3], "class_index", to_usize, class_index)) return nullptr;
  // This copy also keeps `chosen` valid below, since that pointer leads into the model's class
  // vector.
  const PyMultiClassTableModel h = record_of<PyMultiClassTableModel>(self);
  // The index is tested before anything about x.
  const TableModel* chosen = check_class_index(*h.model, class_index);
  if (chosen == nullptr) return nullptr;
  bool empty = false;
  if (!ndarray_rows_empty(slots[0], "x", empty)) return nullptr;
  // The result has zero rows but keeps its width, one column per merged grid of the chosen class's
  // bank.
  if (empty) {
    // Nothing to bind: neither the dtype, the layout nor the categorical columns are read.
    return reshape_cell_index_array({}, 0, chosen->bank.merged_grids.size());
  }
  if (!check_x(slots[0])) return nullptr;
  RowArgs rows;
  if (!convert_rows(slots[0], slots[1], slots[2], reads_categorical_columns(*h.model), rows)) return nullptr;
  auto work = [&]() -> Result<std::vector<std::vector<std::uint32_t>>> {
    const MultiClassServeCache* const cache =
        VOSTREL_TRY(serve_cache_get_or_build(*h.model, *h.serve_cache));
    // The index was already checked against this same immutable model, so this branch only
    // protects the two lookups below.
    if (class_index >= h.model->classes.size())
      return fail(internal_error(str_cat("class index ", class_index, " vanished")));
    const TableModel& model = h.model->classes[class_index];
    // Unlike serve, this binds against the chosen class. The label maps built from class 0 still
    // fit because the classes share their encoders.
    const BinnedMatrix design = VOSTREL_TRY(build_serve_design(model, rows.x.columns, rows.cats, &cache->label_maps));
    // Cell maps are stored in class order, so the same index must pick both the model and its
    // maps. Another class's maps would refer to a different merged grid.
    return model.cell_indices(design, &cache->cell_maps[class_index]);
  };
  // Passing `chosen` limits the size estimate to one class's reads. No build step comes first
  // here, so with an empty cache the call is not small and the worker does the build.
  return row_call(small_row_call(h, rows.x.n_rows, RowReads::Cells, chosen), work,
                  [](std::vector<std::vector<std::uint32_t>>&& cells) { return new_cell_index_array(cells); });
}

// Documents are read and written under the interpreter lock: no pool, no fork guard.
PyObject* to_json(PyObject* self, PyObject*) {
  return text_or_raise(encode_multiclass_tables_json(model_of(self)));
}

PyObject* to_bytes(PyObject* self, PyObject*) {
  Result<DocBytes> bytes = encode_multiclass_tables_bytes(model_of(self));
  if (!bytes) return raise_core_error(std::move(bytes).error());
  // PyBytes_FromStringAndSize copies the data, so the local buffer may be freed on return. The
  // explicit size keeps any zero bytes inside the document.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                   static_cast<Py_ssize_t>(bytes->size()));
}

constexpr const char* kFromJsonParams[] = {"s"};
constexpr FnDesc kFromJsonDesc{"_MultiClassTableModel.from_json", kFromJsonParams, 1};

PyObject* from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  if (!extract_fastcall(kFromJsonDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // A view of the argument's text, not a copy, so decoding has to end within this call.
  std::string_view text;
  if (!convert_arg(slots[0], "s", to_utf8_view, text)) return nullptr;
  Result<MultiClassTableModel> model = decode_multiclass_tables_json(text);
  if (!model) return raise_core_error(std::move(model).error());
  // The decoded model gets a fresh handle with an empty serve cache, so its maps are built on
  // first use.
  return wrap_multiclass_table_model(std::move(*model));
}

constexpr const char* kFromBytesParams[] = {"bytes"};
constexpr FnDesc kFromBytesDesc{"_MultiClassTableModel.from_bytes", kFromBytesParams, 1};

PyObject* from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  if (!extract_fastcall(kFromBytesDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // This view borrows the caller's buffer and must not be kept after the call.
  std::span<const std::uint8_t> input;
  if (!convert_arg(slots[0], "bytes", to_bytes_view, input)) return nullptr;
  Result<MultiClassTableModel> model = decode_multiclass_tables_bytes(input);
  if (!model) return raise_core_error(std::move(model).error());
  return wrap_multiclass_table_model(std::move(*model));
}

// The properties read class 0 (the classes share axes and schema).
const TableModel* first_class(PyObject* self) {
  const auto& classes = model_of(self).classes;
  // Null means a model without classes, and the getters that use this must test for it.
  return classes.empty() ? nullptr : &classes.front();
}

PyObject* get_n_features(PyObject* self, void*) {
  const TableModel* m = first_class(self);
  // A model without classes reports 0 features instead of raising, just as feature_names gives an
  // empty list.
  return PyLong_FromSize_t(m ? m->grids.size() : 0);
}
PyObject* get_n_classes(PyObject* self, void*) { return PyLong_FromSize_t(model_of(self).classes.size()); }
// Labels belong to the multiclass model itself, so no class 0 is needed here.
PyObject* get_class_labels(PyObject* self, void*) { return str_list(model_of(self).class_labels); }
PyObject* get_feature_names(PyObject* self, void*) {
  const TableModel* m = first_class(self);
  return str_list(m ? m->schema.feature_names : std::vector<std::string>{});
}

constexpr const char* kClassDoc =
    "Low-level Python tables-only K-class model: K per-class pruned banks combined by softmax. Produced\n"
    "by [`PyMultiClassModel::prune_to_tables`].";
constexpr const char* kFromJsonDoc = VOSTREL_TEXT_SIGNATURE("from_json", "s", "");
constexpr const char* kFromBytesDoc = VOSTREL_TEXT_SIGNATURE("from_bytes", "bytes", "");
constexpr const char* kProbaDoc =
    VOSTREL_TEXT_SIGNATURE("predict_proba", "$self, x, cat_x=None, cat_codes=None, n_jobs=None", "");
constexpr const char* kRawDoc =
    VOSTREL_TEXT_SIGNATURE("predict_raw", "$self, x, cat_x=None, cat_codes=None, n_jobs=None", "");
constexpr const char* kCellDoc = VOSTREL_TEXT_SIGNATURE(
    "cell_indices", "$self, x, cat_x=None, cat_codes=None, class_index=0",
    "`_TableModel.cell_indices` on class `class_index`'s bank: each class bank has its own\n"
    "merged grid, so a class's cells index that class's tables and `merged_axes`.");
constexpr const char* kToJsonDoc = VOSTREL_TEXT_SIGNATURE("to_json", "$self", "");
constexpr const char* kToBytesDoc = VOSTREL_TEXT_SIGNATURE("to_bytes", "$self", "");

// The full order of the method table; entries join at their places as their
// bodies are built: categorical_labels, rare_labels, from_json, from_bytes,
// deployed_table_count, deployed_census, graduation_tables, apply_graduation,
// predict_proba, predict_raw, effect_contributions, feature_contributions,
// sobol, tables, cell_indices, raw_feature_names, merged_axes, to_json,
// to_bytes. The getters n_features, n_classes, class_labels and
// feature_names live in the getset table.
PyMethodDef methods[] = {
    noargs_method<mc_table_categorical_labels>("categorical_labels", kMcCategoricalLabelsDoc),
    noargs_method<mc_table_rare_labels>("rare_labels", kMcRareLabelsDoc),
    fastcall_method<from_json>("from_json", kFromJsonDoc, METH_STATIC),
    fastcall_method<from_bytes>("from_bytes", kFromBytesDoc, METH_STATIC),
    noargs_method<mc_table_deployed_table_count>("deployed_table_count", kMcDeployedTableCountDoc),
    noargs_method<mc_table_deployed_census>("deployed_census", kMcDeployedCensusDoc),
    fastcall_method<multiclass_table_graduation_tables>("graduation_tables", kMultiClassGraduationTablesDoc),
    fastcall_method<multiclass_table_apply_graduation>("apply_graduation", kMultiClassApplyGraduationDoc),
    fastcall_method<serve<true>>("predict_proba", kProbaDoc),
    fastcall_method<serve<false>>("predict_raw", kRawDoc),
    fastcall_method<mc_table_effect_contributions>("effect_contributions", kMcEffectContributionsDoc),
    fastcall_method<mc_table_feature_contributions>("feature_contributions", kMcFeatureContributionsDoc),
    noargs_method<mc_table_sobol>("sobol", kMcSobolDoc),
    fastcall_method<mc_table_tables>("tables", kMcTablesDoc),
    fastcall_method<cell_indices>("cell_indices", kCellDoc),
    noargs_method<mc_table_raw_feature_names>("raw_feature_names", kMcRawFeatureNamesDoc),
    fastcall_method<mc_table_merged_axes>("merged_axes", kMcMergedAxesDoc),
    noargs_method<to_json>("to_json", kToJsonDoc),
    noargs_method<to_bytes>("to_bytes", kToBytesDoc),
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only from Python, and the all-null row ends the
// table.
PyGetSetDef getset[] = {
    {"n_features", &getter_entry<get_n_features>, nullptr, nullptr, nullptr},
    {"n_classes", &getter_entry<get_n_classes>, nullptr, nullptr, nullptr},
    {"class_labels", &getter_entry<get_class_labels>, nullptr, nullptr, nullptr},
    {"feature_names", &getter_entry<get_feature_names>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ObjectCell type_cell;

}  // namespace

PyObject* multiclass_table_model_type() {
  // The descriptor and the tables it names have static lifetime because a type object keeps
  // pointers to its method and getset tables. The size and the deallocator must both name the same
  // record type that new_record creates.
  static const TypeDesc desc{"_MultiClassTableModel",
                             kClassDoc,
                             static_cast<int>(sizeof(PyRecord<PyMultiClassTableModel>)),
                             nullptr,
                             &dealloc_record<PyMultiClassTableModel>,
                             methods,
                             getset};
  // release() hands the new reference to the cell, and callers only borrow the pointer.
  return type_cell.get_or_create([] { return make_type(desc).release(); });
}

int add_multiclass_table_model(PyObject* module) {
  PyObject* type = multiclass_table_model_type();
  if (type == nullptr) return -1;
  // The cell still owns its reference to the type, so the pointer is passed on as borrowed.
  return add_attribute(module, "_MultiClassTableModel", Ref::borrow(type));
}

PyObject* wrap_multiclass_table_model(MultiClassTableModel model) {
  PyObject* type = multiclass_table_model_type();
  if (type == nullptr) return nullptr;
  PyMultiClassTableModel record;
  // A C++ exception must not cross into the interpreter's C code, so a failed allocation becomes a
  // MemoryError.
  try {
    // Held as const, so copies of the handle can share one model with no lock around reads.
    record.model = std::make_shared<const MultiClassTableModel>(std::move(model));
    record.serve_cache = std::make_shared<MultiClassServeCacheCell>();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return new_record(reinterpret_cast<PyTypeObject*>(type), std::move(record)).release();
}

}  // namespace vostrel::py
