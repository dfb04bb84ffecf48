// The `_MultiClassModel` class: the properties, the reports, the label
// listings merged over the classes and the two serving methods.
#include "lib/multiclass/multiclass_model.hpp"

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/freed_unlocked.hpp"
#include "bind/once_cell.hpp"
#include "bind/panic.hpp"
#include "bind/types.hpp"
#include "lib/common/arrays.hpp"
#include "lib/common/decomposition_args.hpp"
#include "lib/call_shapes.hpp"
#include "lib/error_map.hpp"
#include "lib/common/lists.hpp"
#include "lib/multiclass/multiclass_convert.hpp"
#include "lib/multiclass/multiclass_export.hpp"
#include "lib/multiclass/multiclass_rank.hpp"
#include "lib/common/serve_design.hpp"
#include "serialize/bin_read/bin_load.hpp"
#include "serialize/json_load.hpp"
#include "serialize/save.hpp"

namespace vostrel::py {
namespace {

// The order of the names fixes the slot order in `serve`. The closing 1 in each descriptor is the
// number of required parameters: only `x` must be given, and a parameter left out leaves its slot
// null.
constexpr const char* kServeParams[] = {"x", "cat_x", "n_jobs"};
constexpr FnDesc kRawDesc{"_MultiClassModel.predict_raw", kServeParams, 1};
constexpr FnDesc kProbaDesc{"_MultiClassModel.predict_proba", kServeParams, 1};

// Borrows from the record inside `self`, so the reference is good only while that object lives.
// Code that lets go of the interpreter lock copies the shared pointer instead, as `serve` does.
const MultiClassHandle& handle_of(PyObject* self) { return *record_of<PyMultiClassModel>(self).handle; }

// One body for both serving methods. `proba` is fixed at compile time and selects the descriptor,
// and with it the name used in argument errors, and the scoring function; conversion, copying and
// binning are the same for both.
template <bool proba>
PyObject* serve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Starts as all nulls, which is how an omitted optional argument is told from one that was
  // passed.
  std::array<PyObject*, 3> slots{};
  if (!extract_fastcall(proba ? kProbaDesc : kRawDesc, args, nargs, kwnames, slots)) return nullptr;
  // Conversion, in signature order.
  if (!check_f32_array(slots[0], 2, "x")) {
    // Adds the argument's name to the error that the array check has already set. The check only
    // looks at the array; its values are copied further down, once every other argument has
    // converted, so a bad `n_jobs` is reported before a large copy is paid for.
    note_processing("x");
    return nullptr;
  }
  // The call keeps the model alive even if the object goes away meanwhile.
  std::shared_ptr<const MultiClassHandle> h = record_of<PyMultiClassModel>(self).handle;
  LabelColumns labels;
  // Whether the model reads categorical columns is passed in, because it decides how `cat_x` is
  // treated; the answer comes from the model held in `h`, not from the caller.
  if (!convert_cat_x_arg(slots[1], reads_categorical_columns(h->model), labels)) return nullptr;
  std::optional<std::size_t> n_jobs;
  if (!convert_opt_arg(slots[2], "n_jobs", to_usize, n_jobs)) return nullptr;
  // The copy: by columns when label columns are bound, else as x lies.
  const auto& classes = h->model.classes;
  // The emptiness test has to come first, since `classes[0]` does not exist in a model without
  // classes. Such a model takes the block path here and is turned down with an error inside
  // `work`.
  const bool by_columns = !classes.empty() && binds_label_columns(classes[0], labels.has_value());
  XColumns columns;
  XBlock block;
  // Only one of `columns` and `block` is filled, so `work` has to branch on the same `by_columns`
  // value when it builds the design. After this line the computation reads copies, never the
  // caller's array.
  if (!(by_columns ? extract_x_matrix(slots[0], columns) : extract_x_block(slots[0], block))) return nullptr;
  // Points into the local `labels`, or is null when no label columns were given. `labels` must
  // stay in place until the serving call has returned.
  const auto* label_ptr = labels ? &*labels : nullptr;
  // Touches no Python object, so it can run without the interpreter lock. Failures travel back as
  // a `Result` and become Python exceptions only afterwards.
  auto work = [&]() -> Result<std::vector<float>> {
    const MultiClassModel& mc = h->model;
    // Must stay ahead of the design, which is built from `mc.classes[0]`.
    if (mc.classes.empty()) return fail(CoreError::internal("multiclass model has no classes"));
    // Every class has the grids and provenance of the first: one design serves all.
    const BinnedMatrix design = VOSTREL_TRY(by_columns ? build_binned_design(mc.classes[0], columns.columns, label_ptr)
                                                       : build_binned_design(mc.classes[0], block, label_ptr));
    // `if constexpr` compiles just the branch that belongs to this instantiation. Both branches
    // pass the handle's layout caches, so the tree layouts built by the first serving call are
    // there for later ones, whichever method makes them.
    if constexpr (proba) {
      return multiclass_predict_proba(mc, h->layouts, design);
    } else {
      return multiclass_predict_raw(mc, h->layouts, design);
    }
  };
  // The scores come back as one flat vector without a shape, so the class count goes along to the
  // array conversion. With 3 classes, a vector of 12 scores stands for 4 rows.
  const std::size_t k = h->model.classes.size();
  return serving_call(n_jobs, work,
                      [&](std::vector<float>&& flat) { return multiclass_output_array(std::move(flat), k); });
}

// Stands in for the whole model where the classes agree, as on grids and schema. Null for a model
// without classes, which callers turn into 0 or an empty list.
const Model* first_class(PyObject* self) {
  const auto& classes = handle_of(self).model.classes;
  return classes.empty() ? nullptr : &classes.front();
}

// Builds a new dict on each access, so changes made to it in Python do not reach the model. None
// means that the handle carries no report, as after loading.
PyObject* get_cell_refit_report(PyObject* self, void*) {
  const auto& r = handle_of(self).cell_refit_report;
  if (!r) Py_RETURN_NONE;
  // The share of supports the refit could reach: 30 reached and 10 blocked give 30 / 40 = 0.75.
  // When both counts are 0 the division would be 0 / 0, so the share is set to 1.0. The counts are
  // converted to double before dividing, because an integer division would give 0.
  const double reachable = r->n_supports + r->n_blocked == 0
                               ? 1.0
                               : static_cast<double>(r->n_supports) /
                                     (static_cast<double>(r->n_supports) + static_cast<double>(r->n_blocked));
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // Every value is created before any is checked. Each sits in an owning `Ref`, so an early return
  // releases them all, including those not yet stored.
  std::pair<const char*, Ref> items[] = {
      {"lambda", Ref::steal(PyFloat_FromDouble(r->lambda))},
      {"declined", Ref::steal(PyBool_FromLong(r->lambda <= 0.0))},
      {"n_supports", Ref::steal(PyLong_FromUnsignedLongLong(r->n_supports))},
      {"n_blocked", Ref::steal(PyLong_FromUnsignedLongLong(r->n_blocked))},
      {"reachable_coverage", Ref::steal(PyFloat_FromDouble(reachable))},
      {"n_rejected", Ref::steal(PyLong_FromUnsignedLongLong(r->n_rejected))},
      {"guard_rows", Ref::steal(PyLong_FromUnsignedLongLong(r->guard_rows))},
  };
  // `PyDict_SetItemString` takes its own reference and does not steal ours, so the `Ref` still has
  // to drop its one. A null value means its creation failed and an exception is already set.
  for (auto& [key, value] : items)
    if (!value || PyDict_SetItemString(d.get(), key, value.get()) < 0) return nullptr;
  return d.release();
}

// Counts the grids of the first class, which all classes share, and gives 0 for a model without
// classes.
PyObject* get_n_features(PyObject* self, void*) {
  const Model* m = first_class(self);
  return PyLong_FromSize_t(m ? m->grids.size() : 0);
}
PyObject* get_n_classes(PyObject* self, void*) { return PyLong_FromSize_t(handle_of(self).model.classes.size()); }
PyObject* get_class_labels(PyObject* self, void*) { return str_list(handle_of(self).model.class_labels); }
PyObject* get_feature_names(PyObject* self, void*) {
  const Model* m = first_class(self);
  return str_list(m ? m->schema.feature_names : std::vector<std::string>{});
}

// Returns only the first class's records. One round grows a tree for every class, so the round
// counts are common to them all. The emptiness tests protect `front()`.
PyObject* fit_report(PyObject* self, PyObject*) {
  const auto& reports = handle_of(self).class_fit_reports;
  if (!reports || reports->empty() || handle_of(self).model.classes.empty()) Py_RETURN_NONE;
  return stop_record_list(reports->front());
}

// Merges over all classes, since a label may be known to one class's encoders and not to
// another's.
PyObject* categorical_labels(PyObject* self, PyObject*) {
  return label_listing(merged_known_labels(handle_of(self).model));
}

PyObject* rare_labels(PyObject* self, PyObject*) { return label_listing(first_rare_members(handle_of(self).model)); }

// Documents are written and read under the interpreter lock. The writers
// validate and stamp the schema version on their own copy.
PyObject* to_json(PyObject* self, PyObject*) {
  return text_or_raise(encode_multiclass_json(handle_of(self).model));
}

PyObject* to_bytes(PyObject* self, PyObject*) {
  // The encoder builds the whole document in its own buffer. The bytes object below takes a copy,
  // so for a moment both exist and a large model needs memory for two.
  Result<DocBytes> bytes = encode_multiclass_bytes(handle_of(self).model);
  if (!bytes) return raise_core_error(std::move(bytes).error());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                   static_cast<Py_ssize_t>(bytes->size()));
}

// A loaded model carries none of a fit's run-time reports.
PyObject* wrap_loaded(Result<MultiClassModel>&& model) {
  if (!model) return raise_core_error(std::move(model).error());
  // The handle is filled while it is still mutable and then passed on as a pointer to const. Its
  // optional reports stay empty, which is why `cell_refit_report` and `fit_report` give None on a
  // loaded model.
  auto handle = std::make_shared<MultiClassHandle>();
  handle->model = std::move(*model);
  return wrap_multiclass_model(std::move(handle));
}

constexpr const char* kFromJsonParams[] = {"s"};
constexpr FnDesc kFromJsonDesc{"_MultiClassModel.from_json", kFromJsonParams, 1};
constexpr const char* kFromBytesParams[] = {"bytes"};
constexpr FnDesc kFromBytesDesc{"_MultiClassModel.from_bytes", kFromBytesParams, 1};

// Registered as a static method, so the first parameter carries no instance and is left unnamed.
PyObject* from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  if (!extract_fastcall(kFromJsonDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // A view into the Python string, not a copy. The caller's reference keeps the string alive for
  // the length of the call, and decoding finishes before the return.
  std::string_view text;
  if (!convert_arg(slots[0], "s", to_utf8_view, text)) return nullptr;
  return wrap_loaded(decode_multiclass_json(text));
}

// Decoded in place: the bytes object outlives the call and the lock is held.
PyObject* from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  if (!extract_fastcall(kFromBytesDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  std::span<const std::uint8_t> input;
  if (!convert_arg(slots[0], "bytes", to_bytes_view, input)) return nullptr;
  return wrap_loaded(decode_multiclass_bytes(input));
}

constexpr const char* kReportDoc = VOSTREL_TEXT_SIGNATURE(
    "fit_report", "$self",
    "Per-bag fit reports in bag order: (trees_kept, rounds_trained, stop_reason, train_deviance_history, "
    "eval_deviance_history). A round grows one tree per class, so the counts are rounds shared by the classes. "
    "The training history is empty (a multiclass fit takes no observer); the early-stopping history holds the "
    "multinomial deviance of every round. None for a loaded model.");
constexpr const char* kCatLabelsDoc = VOSTREL_TEXT_SIGNATURE(
    "categorical_labels", "$self", "`categorical_labels` merged over every class's encoders (each label once per feature).");
constexpr const char* kRareLabelsDoc = VOSTREL_TEXT_SIGNATURE(
    "rare_labels", "$self", "`rare_labels` of the first class that pooled each feature (classes share the levels).");
constexpr const char* kToJsonDoc = VOSTREL_TEXT_SIGNATURE("to_json", "$self", "");
constexpr const char* kToBytesDoc = VOSTREL_TEXT_SIGNATURE("to_bytes", "$self", "");
constexpr const char* kFromJsonDoc = VOSTREL_TEXT_SIGNATURE("from_json", "s", "");
constexpr const char* kFromBytesDoc = VOSTREL_TEXT_SIGNATURE("from_bytes", "bytes", "");
constexpr const char* kProbaDoc = VOSTREL_TEXT_SIGNATURE("predict_proba", "$self, x, cat_x=None, n_jobs=None", "");
constexpr const char* kRawDoc = VOSTREL_TEXT_SIGNATURE("predict_raw", "$self, x, cat_x=None, n_jobs=None", "");
// Plain text without a signature, because it documents an attribute and not a callable.
constexpr const char* kCellRefitDoc =
    "Report of the K>=3 out-of-bag cell refit of the fit that produced this model; None when that refit was not "
    "asked for or the model was loaded from disk. Keys: lambda (the step the refit's joint backtrack accepted; "
    "0.0 when the guard declined the whole correction), declined (lambda <= 0), n_supports and n_blocked (the "
    "realized supports of order 1 and 2 the refit could and could not reach), reachable_coverage (n_supports / "
    "(n_supports + n_blocked), 1.0 when both are 0), n_rejected and guard_rows (counts of the refit's guard step).";

// CPython reads this table up to the all-null entry and keeps pointers into it for as long as the
// type exists, so it must have static storage and the sentinel must stay last. Methods named
// `multiclass_...` are defined in other files and only registered here.
PyMethodDef methods[] = {
    noargs_method<fit_report>("fit_report", kReportDoc),
    noargs_method<categorical_labels>("categorical_labels", kCatLabelsDoc),
    noargs_method<rare_labels>("rare_labels", kRareLabelsDoc),
    fastcall_method<from_json>("from_json", kFromJsonDoc, METH_STATIC),
    fastcall_method<from_bytes>("from_bytes", kFromBytesDoc, METH_STATIC),
    fastcall_method<serve<true>>("predict_proba", kProbaDoc),
    fastcall_method<serve<false>>("predict_raw", kRawDoc),
    fastcall_method<multiclass_mc_supports>("mc_supports", kMcSupportsDoc),
    fastcall_method<multiclass_model_to_tables>("to_tables", kMultiClassToTablesDoc),
    fastcall_method<multiclass_band_tables>("band_tables", kBandTablesDoc),
    fastcall_method<multiclass_model_apply_keepset>("mc_apply_keepset", kMultiClassApplyKeepsetDoc),
    fastcall_method<multiclass_model_tables>("tables", kMultiClassTablesDoc),
    fastcall_method<multiclass_model_prune_to_tables>("prune_to_tables", kMultiClassPruneToTablesDoc),
    noargs_method<to_json>("to_json", kToJsonDoc),
    noargs_method<to_bytes>("to_bytes", kToBytesDoc),
    {nullptr, nullptr, 0, nullptr},
};

// The null in the setter position makes each attribute read-only: assigning to one raises
// AttributeError. The all-null entry ends the table.
PyGetSetDef getset[] = {
    {"cell_refit_report", &getter_entry<get_cell_refit_report>, nullptr, const_cast<char*>(kCellRefitDoc), nullptr},
    {"n_features", &getter_entry<get_n_features>, nullptr, nullptr, nullptr},
    {"n_classes", &getter_entry<get_n_classes>, nullptr, nullptr, nullptr},
    {"class_labels", &getter_entry<get_class_labels>, nullptr, nullptr, nullptr},
    {"feature_names", &getter_entry<get_feature_names>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Holds the reference that keeps the type alive between calls, which is what lets
// `multiclass_model_type` return a borrowed pointer.
ObjectCell type_cell;

}  // namespace

PyObject* multiclass_model_type() {
  // Static because the description is needed whenever the type is first made, and the captureless
  // lambda below can name it only if it is not an ordinary local.
  static const TypeDesc desc{"_MultiClassModel",
                             "Low-level Python native-softmax multiclass model wrapper (`K` per-class exact logits).",
                             static_cast<int>(sizeof(PyRecord<PyMultiClassModel>)),
                             nullptr,
                             &dealloc_record<PyMultiClassModel>,
                             methods,
                             getset};
  // The lambda hands its new reference to the cell through `release()`. Callers must not drop the
  // pointer they get back; if creation fails they get null with the error set.
  return type_cell.get_or_create([] { return make_type(desc).release(); });
}

// Follows the module-setup convention of 0 for success and -1 with an exception set. The type is
// wrapped as borrowed because the cell still owns its reference.
int add_multiclass_model(PyObject* module) {
  PyObject* type = multiclass_model_type();
  if (type == nullptr) return -1;
  return add_attribute(module, "_MultiClassModel", Ref::borrow(type));
}

// The shared pointer is moved into the new Python object, so several objects and running calls can
// hold one model, and the last to let go frees it. `release()` passes the new reference to the
// caller.
PyObject* wrap_multiclass_model(std::shared_ptr<const MultiClassHandle> handle) {
  PyObject* type = multiclass_model_type();
  if (type == nullptr) return nullptr;
  return new_record(reinterpret_cast<PyTypeObject*>(type), PyMultiClassModel{std::move(handle)}).release();
}

}  // namespace vostrel::py
