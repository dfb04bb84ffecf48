// The inspection, explain and export methods of `_MultiClassTableModel`.
// Contributions and the export over rows are long calls (lock released, one
// design for every class, stopped by Ctrl-C); labels, axes, the stored banks'
// shares and the census keep the lock and read the shared model only.
#include "lib/multiclass/multiclass_table_explain.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/ref.hpp"
#include "bind/types.hpp"
#include "explain/summaries.hpp"
#include "lib/common/arrays.hpp"
#include "lib/call_shapes.hpp"
#include "lib/common/decomposition_args.hpp"
#include "lib/error_map.hpp"
#include "lib/common/feature_schema.hpp"
#include "lib/common/keywords.hpp"
#include "lib/common/lists.hpp"
#include "lib/multiclass/multiclass_table_model.hpp"
#include "lib/common/serve_design.hpp"
#include "lib/table_model/table_census.hpp"
#include "lib/table_model/table_explain.hpp"
#include "lib/table_model/table_model.hpp"
#include "report/rating_export_json.hpp"
#include "scoring/multiclass.hpp"
#include "util/alloc.hpp"

namespace vostrel::py {

const char* const kMcCategoricalLabelsDoc = VOSTREL_TEXT_SIGNATURE(
    "categorical_labels", "$self",
    "`categorical_labels` merged over every class's encoders (each label once per feature).");
const char* const kMcRareLabelsDoc = VOSTREL_TEXT_SIGNATURE(
    "rare_labels", "$self", "`rare_labels` of the first class that pooled each feature (classes share the levels).");
const char* const kMcRawFeatureNamesDoc = VOSTREL_TEXT_SIGNATURE(
    "raw_feature_names", "$self",
    "One display name per raw feature, in the raw-feature order `cell_indices` uses (the\n"
    "classes share their provenance and schema).");
const char* const kMcMergedAxesDoc = VOSTREL_TEXT_SIGNATURE(
    "merged_axes", "$self, class_index=0", "`_TableModel.merged_axes` of class `class_index`'s bank.");
const char* const kMcEffectContributionsDoc = VOSTREL_TEXT_SIGNATURE(
    "effect_contributions", "$self, x, cat_x=None, cat_codes=None, n_jobs=None",
    "`_TableModel.effect_contributions` for every class logit: one `(f0, values,\n"
    "feature_sets)` per class, in `class_labels` order.");
const char* const kMcFeatureContributionsDoc = VOSTREL_TEXT_SIGNATURE(
    "feature_contributions",
    "$self, x, cat_x=None, cat_codes=None, n_jobs=None, ref_measure=None, laplace=1.0, measure_floor=0.001, "
    "weight=None, exposure=None",
    "`_TableModel.feature_contributions` for every class logit: one `(f0, values)` per class,\n"
    "in `class_labels` order, each read from the bank `tables` exports for that class with the\n"
    "same measure arguments.");
const char* const kMcSobolDoc = VOSTREL_TEXT_SIGNATURE(
    "sobol", "$self",
    "`_TableModel.sobol` for every class logit, in `class_labels` order: one list of\n"
    "`(raw feature ids, share)` per class, sorted by share descending.");
const char* const kMcTablesDoc = VOSTREL_TEXT_SIGNATURE(
    "tables",
    "$self, x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, basis_json=None, cat_x=None, "
    "overflow=None, weight=None, exposure=None",
    "Per-class rating tables as one pretty JSON object keyed by class label (labels and every\n"
    "nested key in byte order), each `_TableModel.tables` of that class's bank. Without `x`,\n"
    "`ref_measure`, `weight` and `exposure` the stored banks are exported; with them each class\n"
    "bank is re-expressed for the call as `feature_contributions` reads it (a joint measure or a\n"
    "row mass needs the rows `x`, bound with `cat_x`). `overflow` has no effect.");
const char* const kMcDeployedTableCountDoc = VOSTREL_TEXT_SIGNATURE(
    "deployed_table_count", "$self",
    "Number of tables across every class bank, dense and factored \u2014 what counting the `tables`\n"
    "and `factored` entries of every class of `to_json()` gives, without serializing the banks.");
const char* const kMcDeployedCensusDoc = VOSTREL_TEXT_SIGNATURE(
    "deployed_census", "$self",
    "The census summed over every class bank, `{\"banks\": K, \"tables\": {order: count}, \"cells\":\n"
    "{order: cells}}`: dense tables and factored effects per interaction order, and the cells of\n"
    "the dense tables per order.");

namespace {

// A borrowed reference, suited to methods that keep the lock from start to end. The long calls in
// this file copy the record instead and so hold a share of the model.
const MultiClassTableModel& model_of(PyObject* self) { return *record_of<PyMultiClassTableModel>(self).model; }

// Collects pointers in class order, without copying any encoder. The order matters to
// `rare_labels`, which takes the first class that pooled a feature, and the pointers are valid
// only as long as the model.
std::vector<const CatEncoderStore*> class_encoders(const MultiClassTableModel& mc) {
  std::vector<const CatEncoderStore*> stores;
  stores.reserve(mc.classes.size());
  // The loop variable has to be a reference: with a copy, each stored pointer would dangle after
  // its iteration.
  for (const TableModel& m : mc.classes) stores.push_back(&m.schema.cat_encoders);
  return stores;
}

}  // namespace

// ---- labels and axes --------------------------------------------------------------------------------------

PyObject* mc_table_categorical_labels(PyObject* self, PyObject*) {
  return label_listing(merged_known_labels(class_encoders(model_of(self))));
}

PyObject* mc_table_rare_labels(PyObject* self, PyObject*) {
  return label_listing(first_rare_members(class_encoders(model_of(self))));
}

PyObject* mc_table_raw_feature_names(PyObject* self, PyObject*) {
  // Asking for class 0 through the checked lookup makes a model without classes end in the null
  // return and not in a read past the end of the vector.
  const TableModel* first = check_class_index(model_of(self), 0);
  if (first == nullptr) return nullptr;
  Result<std::vector<std::string>> names = raw_feature_display_names(*first);
  if (!names) return raise_core_error(std::move(names).error());
  return str_list(*names);
}

namespace {

// The 0 says that nothing is required, so `merged_axes()` may be called without arguments.
constexpr const char* kAxesParams[] = {"class_index"};
constexpr FnDesc kAxesDesc{"_MultiClassTableModel.merged_axes", kAxesParams, 0};

}  // namespace

PyObject* mc_table_merged_axes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  if (!extract_fastcall(kAxesDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // The value used when the slot is null, matching `class_index=0` in the signature. It still goes
  // through the range check below, so a model without classes is caught as well.
  std::size_t class_index = 0;
  if (slots[0] != nullptr && !convert_arg(slots[0], "class_index", to_usize, class_index)) return nullptr;
  const TableModel* chosen = check_class_index(model_of(self), class_index);
  if (chosen == nullptr) return nullptr;
  return text_or_raise(merged_axes_json(*chosen));
}

// ---- contributions ----------------------------------------------------------------------------------------

namespace {

constexpr const char* kEffectParams[] = {"x", "cat_x", "cat_codes", "n_jobs"};
constexpr FnDesc kEffectDesc{"_MultiClassTableModel.effect_contributions", kEffectParams, 1};

// What the unlocked work hands over to the step that builds Python objects. Entry `k` of each
// vector belongs to class `k`; `effect_contributions` leaves `f0` empty, because it takes what it
// needs from the stored bank.
struct ClassValues {
  std::vector<double> f0;                 // per class, the intercept of the bank read (feature values)
  // The width is not stored, because it depends on the method. For feature contributions it is the
  // number of merged grids: 100 rows and 8 grids make 800 values per class.
  std::vector<std::vector<double>> flat;  // per class, n_rows x width row-major
  std::size_t n_rows = 0;
};

// Reserving ahead reports a lack of memory as an ordinary error, and the later `push_back` calls
// for the K classes then neither reallocate nor throw.
Result<void> reserve_classes(ClassValues& out, std::size_t k) {
  VOSTREL_CHECK(try_reserve(out.f0, k, "class contributions"));
  return try_reserve(out.flat, k, "class contributions");
}

// The per-class tuples, in class order, into one list; the first failure
// drops everything made so far.
template <class Tuple>
PyObject* class_list(ClassValues&& v, Tuple&& tuple) {
  // A new list of a given size holds null slots. That is fine as long as it is not returned before
  // the loop has filled them; dropping it half filled is allowed.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.flat.size())));
  if (!list) return nullptr;
  for (std::size_t k = 0; k < v.flat.size(); ++k) {
    // The class's values are moved out, so each buffer passes to its own tuple and is not copied
    // on the way.
    PyObject* item = tuple(k, std::move(v.flat[k]));
    if (item == nullptr) return nullptr;
    // `PyList_SetItem` steals the reference to `item`, which is why it is not released here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), item);
  }
  return list.release();
}

}  // namespace

PyObject* mc_table_effect_contributions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 4> slots{};
  if (!extract_fastcall(kEffectDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // A copy of the record, not a reference. It shares ownership of the model, which must stay alive
  // while the lock is released.
  const PyMultiClassTableModel h = record_of<PyMultiClassTableModel>(self);
  std::optional<std::size_t> n_jobs;
  RowArgs rows;
  if (!convert_serving_args(slots[0], slots[1], slots[2], slots[3], reads_categorical_columns(*h.model), n_jobs, rows))
    return nullptr;
  auto work = [&]() -> Result<ClassValues> {
    // Set by `bind_class_rows`. The loop below reads its `cell_maps` without a null test, so the
    // binding has to succeed first, and a failure leaves `work` before the loop is reached.
    const MultiClassServeCache* cache = nullptr;
    const BinnedMatrix design = VOSTREL_TRY(bind_class_rows(h, rows.x.columns, rows.cats, cache));
    ClassValues out;
    // Sized by the number of classes, which is also the number of `push_back` calls that follow.
    VOSTREL_CHECK(reserve_classes(out, h.model->classes.size()));
    // Each class reads its cells through its own maps; the first failing class ends the call.
    for (std::size_t k = 0; k < h.model->classes.size(); ++k)
      out.flat.push_back(VOSTREL_TRY(h.model->classes[k].effect_contributions(design, &cache->cell_maps[k])));
    // Taken from the bound design, so the shape given to Python matches the rows that were really
    // evaluated.
    out.n_rows = design.n_rows;
    return out;
  };
  // Whether the call counts as small is decided from the model and the row count before any work
  // starts. The last function then turns the values into tuples and reads each class's bank again,
  // for which `h` must still be alive.
  return row_serving_call(small_row_call(h, rows.x.n_rows, RowReads::Effects), n_jobs, work,
                          [&](ClassValues&& v) -> PyObject* {
    // Saved first, because `v` is handed over in the next statement and the callback should not
    // look into it any more.
    const std::size_t n_rows = v.n_rows;
    return class_list(std::move(v), [&](std::size_t k, std::vector<double>&& flat) {
      return effect_contribution_tuple(h.model->classes[k].bank, std::move(flat), n_rows);
    });
  });
}

namespace {

// Nine names for nine slots, which `convert_feature_args` takes as a group, so a changed order
// here would have to be matched there. Only `x` is required.
constexpr const char* kFeatureParams[] = {"x",       "cat_x",         "cat_codes", "n_jobs",  "ref_measure",
                                          "laplace", "measure_floor", "weight",    "exposure"};
constexpr FnDesc kFeatureDesc{"_MultiClassTableModel.feature_contributions", kFeatureParams, 1};

}  // namespace

PyObject* mc_table_feature_contributions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  std::array<PyObject*, 9> slots{};
  if (!extract_fastcall(kFeatureDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  const PyMultiClassTableModel h = record_of<PyMultiClassTableModel>(self);
  FeatureArgs a;
  if (!convert_feature_args(slots, reads_categorical_columns(*h.model), a)) return nullptr;
  auto work = [&]() -> Result<ClassValues> {
    const MultiClassServeCache* cache = nullptr;
    // The rows are bound once for every class, and the same design later serves the joint measures
    // in the loop.
    const BinnedMatrix design = VOSTREL_TRY(bind_class_rows(h, a.rows.x.columns, a.rows.cats, cache));
    ClassValues out;
    VOSTREL_CHECK(reserve_classes(out, h.model->classes.size()));
    for (std::size_t k = 0; k < h.model->classes.size(); ++k) {
      // Each class settles for itself whether its stored bank can be used or one has to be built
      // for the requested measure and row mass.
      const TableModel& m = h.model->classes[k];
      // The bank `tables` exports for this class; one built for the call is
      // dropped before the next class.
      const std::optional<TableBank> built =
          VOSTREL_TRY(check_joint_export_rows(m, &design, a.mass.view(), a.measure, a.measure_floor));
      // An empty `built` means that the stored bank already fits the call. The reference may point
      // into `built`, so it must not be kept beyond this iteration.
      const TableBank& bank = built ? *built : m.bank;
      // The intercept must come from the bank that was read. Re-expressing a bank can move value
      // between the intercept and the tables, so the stored `f0` would not match the contributions
      // next to it.
      out.f0.push_back(bank.f0);
      out.flat.push_back(VOSTREL_TRY(m.feature_contributions(bank, design, &cache->cell_maps[k])));
    }
    out.n_rows = design.n_rows;
    return out;
  };
  // A bank built for the call reads every table's cells: never small.
  bool small = small_row_call(h, a.rows.x.n_rows, RowReads::Effects);
  // A single class that needs a rebuilt bank is enough to make the whole call large: with 3
  // classes of which 2 keep their banks, `small` ends up false.
  for (const TableModel& m : h.model->classes)
    small = small && keeps_stored_bank(m, a.measure, a.mass.values.has_value(), a.measure_floor);
  return row_serving_call(small, a.n_jobs, work, [&](ClassValues&& v) -> PyObject* {
    const std::size_t n_rows = v.n_rows;
    // Taken out before `v` is handed over, as the callback needs one intercept per class while
    // `class_list` works through `v.flat`.
    const std::vector<double> f0 = std::move(v.f0);
    return class_list(std::move(v), [&](std::size_t k, std::vector<double>&& flat) {
      // The last argument is the width of the value matrix. It is read from the stored bank even
      // if a rebuilt one supplied the values, which relies on both having the same number of
      // merged grids.
      return feature_contribution_tuple(f0[k], std::move(flat), n_rows, h.model->classes[k].bank.merged_grids.size());
    });
  });
}

// ---- exports and census -----------------------------------------------------------------------------------

PyObject* mc_table_sobol(PyObject* self, PyObject*) {
  // Works on the stored banks alone: no rows, no measure and no rebuilt bank, so it can keep the
  // lock and borrow the model.
  const MultiClassTableModel& mc = model_of(self);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(mc.classes.size())));
  if (!list) return nullptr;
  for (std::size_t k = 0; k < mc.classes.size(); ++k) {
    PyObject* shares = sobol_share_list(sobol_shares(mc.classes[k].bank));
    // Returning here drops the list together with the classes already stored in it, so Python
    // never sees a partial result.
    if (shares == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), shares);
  }
  return list.release();
}

PyObject* mc_table_deployed_table_count(PyObject* self, PyObject*) {
  std::uint64_t n = 0;
  // Dense tables and factored effects count alike. Two classes with 5 + 1 and 4 + 0 give 10; a
  // support present in both classes is counted twice.
  for (const TableModel& m : model_of(self).classes) n += m.bank.tables.size() + m.bank.factored.size();
  return PyLong_FromUnsignedLongLong(n);
}

PyObject* mc_table_deployed_census(PyObject* self, PyObject*) {
  const MultiClassTableModel& mc = model_of(self);
  std::vector<const TableBank*> banks;
  // A C++ exception must not travel through the CPython interpreter, so a failed allocation is
  // turned into MemoryError here. After the reserve, the `push_back` calls cannot reallocate.
  try {
    banks.reserve(mc.classes.size());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // Takes addresses inside the model, hence the reference in the loop. They stay valid because
  // `self` lives through the call.
  for (const TableModel& m : mc.classes) banks.push_back(&m.bank);
  return deployed_census_dict(banks, banks.size());
}

namespace {

// All nine parameters are optional. `tables()` without arguments exports the stored banks.
constexpr const char* kTablesParams[] = {"x",          "ref_measure", "laplace",  "measure_floor", "basis_json",
                                         "cat_x",      "overflow",    "weight",   "exposure"};
constexpr FnDesc kTablesDesc{"_MultiClassTableModel.tables", kTablesParams, 0};

// The export's work, lock released: the rows bound once against class 0 for
// every class (no serve cache), then class by class its bank as the call
// chooses it and its rating export, made into the text by the writer
// `_MultiClassModel.tables` uses, which keys the classes by label. One class's
// export and bank are alive at a time.
Result<std::string> export_text(const MultiClassTableModel& mc, const std::optional<XColumns>& x,
                                const TablesArgs& a) {
  // Stays empty when no rows were given, and each class is then handed a null design.
  std::optional<BinnedMatrix> rows;
  // `front()` needs at least one class. The caller ensures this by leaving `x` empty for a model
  // without classes, so that condition must not be dropped there.
  if (x) {
    rows.emplace(VOSTREL_TRY(
        marshal_design(mc.classes.front(), x->columns, a.labels.labels ? &*a.labels.labels : nullptr, nullptr)));
  }
  // Limits the export to indices that have both a class and a label. With 3 classes and 2 labels,
  // 2 are written; without the minimum, `first(n)` or `classes[k]` could reach past its end.
  const std::size_t n = std::min(mc.classes.size(), mc.class_labels.size());
  // Called by the writer with a class index, so a class's export is built only when it is wanted.
  // A failure in one class is passed back through the writer as the result of the whole call.
  const auto export_of = [&](std::size_t k) -> Result<std::shared_ptr<const RatingExport>> {
    const TableModel& model = mc.classes[k];
    const std::optional<TableBank> built = VOSTREL_TRY(
        check_joint_export_rows(model, rows ? &*rows : nullptr, a.mass.view(), a.measure, a.measure_floor));
    // The rebuilt bank, if there is one, ends with this call, so the returned export has to stand
    // without it.
    const TableBank& bank = built ? *built : model.bank;
    return std::make_shared<const RatingExport>(VOSTREL_TRY(build_rating_export(
        bank, model.link, model.mode, model.schema, model.provenance, model.schema.cat_encoders, a.basis)));
  };
  return write_multiclass_tables_json(std::span(mc.class_labels).first(n), export_of);
}

}  // namespace

// A long call (Ctrl-C stops it) on the default pool, which the pool layer
// rebuilds in a forked child, so no fork refusal is needed here.
PyObject* mc_table_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 9> slots{};
  if (!extract_fastcall(kTablesDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // (1) conversions in parameter order, then basis, measure and row mass;
  // overflow must be text but is never read
  const PyMultiClassTableModel h = record_of<PyMultiClassTableModel>(self);
  TablesArgs a;
  // Takes only the conversion errors; nothing is copied or computed yet, so a wrong argument costs
  // little.
  if (!convert_tables_args(slots, true, reads_categorical_columns(*h.model), a)) return nullptr;
  // (2) x copied for the rows
  std::optional<XColumns> x;
  // For a model without classes `x` is left out altogether, since there is no first class to bind
  // the rows against. `export_text` relies on this.
  if (a.x != nullptr && !h.model->classes.empty()) {
    x.emplace();
    if (!extract_x_matrix(a.x, *x)) return nullptr;
  }
  // (3) lock released: design, banks, exports, text
  return interruptible_call([&] { return export_text(*h.model, x, a); }, [](std::string&& text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

}  // namespace vostrel::py
