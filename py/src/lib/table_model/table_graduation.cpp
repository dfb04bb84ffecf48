// The graduation methods of `_TableModel`. The payloads are built under the
// interpreter lock (a few small tables); the application converts its
// arguments under the lock and runs evaluate_graduation as a serving call.
#include "lib/table_model/table_graduation.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/freed_unlocked.hpp"
#include "bind/ref.hpp"
#include "bind/types.hpp"
#include "lib/common/arrays.hpp"
#include "lib/common/decomposition_args.hpp"
#include "lib/call_shapes.hpp"
#include "lib/error_map.hpp"
#include "lib/common/serve_design.hpp"
#include "lib/table_model/table_model.hpp"
#include "report/adjustment_reports.hpp"
#include "table_model/graduation.hpp"

namespace vostrel::py {

// Hands dense table payloads to Python for smoothing and takes the smoothed values back as a new
// model object with an adopted flag. Both application methods share one path: the slots are
// checked and converted into a GraduationArgs, the arrays are copied last, and run_graduation
// passes the request to evaluate_graduation and wraps its outcome. The request views storage held
// by the same GraduationArgs, which therefore has to outlive the call. The model behind `self` is
// only read. The update parser and the tuple builders with external linkage serve the class-wise
// form as well.
const char* const kGraduationTablesDoc = VOSTREL_TEXT_SIGNATURE(
    "graduation_tables", "$self, max_cells=2500",
    "Dense order-1/2 table payloads needed by the Python LAPACK graduation solver. This avoids\n"
    "serializing and parsing the complete model merely to inspect a handful of table tensors.");

const char* const kApplyGraduationDoc = VOSTREL_TEXT_SIGNATURE(
    "apply_graduation",
    "$self, x, y, weight, updates, exposure=None, cat_x=None, n_jobs=None, eval_rows=None, reanchor=True",
    "Apply LAPACK-smoothed dense table values, re-anchor a log-link model (unless `reanchor`\n"
    "is false), and enforce the weighted train-deviance no-harm guard. The design is\n"
    "marshalled and binned only once.");

const char* const kApplyHighOrderGraduationDoc = VOSTREL_TEXT_SIGNATURE(
    "apply_high_order_graduation",
    "$self, x, y, weight, updates, alpha, exposure=None, cat_x=None, n_jobs=None, box_budget=0, reanchor=True",
    "Apply dense graduation and optional reference-preserving factored diffusion together.");

namespace {

// Appends `item` to `list`, taking the new reference; false with an error set.
bool append_new(PyObject* list, PyObject* item) {
  // PyList_Append adds a reference of its own instead of taking this one, so `owned` has to drop
  // the item's first reference or every item would leak. A null item stops before the append and
  // leaves its maker's error in place.
  Ref owned = Ref::steal(item);
  return owned && PyList_Append(list, owned.get()) == 0;
}

// `make` returns a new reference, or nullptr with an error set. On a failure partway the Ref frees
// the partial list with the items already in it. An empty vector gives an empty list, not None.
template <class T, class Make>
PyObject* list_of(const std::vector<T>& values, Make make) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const T& v : values) {
    if (!append_new(list.get(), make(v))) return nullptr;
  }
  return list.release();
}

PyObject* payload_tuple(const GraduationPayload& p) {
  // The widening cast lets one lambda serve the index, the features and the shape, whatever
  // integer types they are stored in.
  auto uint = [](auto v) { return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)); };
  auto flt = [](double v) { return PyFloat_FromDouble(v); };
  Ref index = Ref::steal(uint(p.index));
  Ref features = Ref::steal(list_of(p.features, uint));
  Ref shape = Ref::steal(list_of(p.shape, uint));
  Ref values = Ref::steal(list_of(p.values, flt));
  Ref support = Ref::steal(list_of(p.support, flt));
  Ref categorical = Ref::steal(list_of(p.categorical, [](bool b) { return PyBool_FromLong(b ? 1 : 0); }));
  if (!index || !features || !shape || !values || !support || !categorical) return nullptr;
  // The tuple takes its own references, so the six Refs can release theirs on return. Python code
  // unpacks by position, which makes this order part of the interface.
  return PyTuple_Pack(6, index.get(), features.get(), shape.get(), values.get(), support.get(), categorical.get());
}

// A sequence (not a str) of `arity`-tuples; `item` converts the items of one
// tuple (borrowed) and appends the update.
template <class Item>
bool to_update_tuples(PyObject* obj, Py_ssize_t arity, const char* form, Item item) {
  // A str passes PySequence_Check, so it is refused first; otherwise "ab" would go on to the loop
  // and be reported as a bad first element instead of a bad argument.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "updates must be a sequence of %s tuples", form);
    return false;
  }
  return for_each_item(obj, [&](Py_ssize_t i, PyObject* tuple) {
    // A list of the right length is refused too. The arity test also keeps the PyTuple_GetItem
    // calls in the callbacks within range.
    if (!PyTuple_Check(tuple) || PyTuple_Size(tuple) != arity) {
      PyErr_Format(PyExc_TypeError, "updates[%zd] must be a %s tuple", i, form);
      return false;
    }
    return item(tuple);
  });
}

// (table index, values) pairs.
bool to_updates(PyObject* obj, std::vector<GraduationUpdate>& out) {
  out.clear();
  return to_update_tuples(obj, 2, "(table index, values)", [&](PyObject* t) {
    GraduationUpdate u;
    if (!to_u64(PyTuple_GetItem(t, 0), u.table) || !to_f64_vec(PyTuple_GetItem(t, 1), u.values)) return false;
    out.push_back(std::move(u));
    return true;
  });
}

// Tests an array argument without reading its values out; that is left to copy_arrays, so a wrong
// type or dimension shows up before any copy.
bool typed(PyObject* obj, int ndim, const char* name) {
  if (check_f32_array(obj, ndim, name)) return true;
  note_processing(name);
  return false;
}

// The converted arguments of both application methods.
struct GraduationArgs {
  XColumns x;
  std::vector<float> y;
  std::vector<float> weight;
  // Unset means that no exposure was passed, which is different from an empty array.
  std::optional<std::vector<float>> exposure;
  // Tested before use in run_graduation: when unset, marshal_design gets a null pointer instead of
  // label columns.
  LabelColumns labels;
  std::optional<std::size_t> n_jobs;
  // Its exposure is a span over the vector above, so the request must not be used after this
  // struct is gone.
  GraduationRequest request;
};

// The slots x, y, weight, updates, exposure, cat_x, n_jobs in that order; the
// caller converts its own parameters between them.
bool convert_head(std::span<PyObject*> s, GraduationArgs& a) {
  // All three arrays are checked before the updates are converted, so errors come in parameter
  // order. Reads slots 0 to 3, which both methods lay out alike.
  if (!typed(s[0], 2, "x") || !typed(s[1], 1, "y") || !typed(s[2], 1, "weight")) return false;
  return convert_arg(s[3], "updates", to_updates, a.request.updates);
}

// Takes its objects one by one because their slots differ: 4, 5 and 6 in apply_graduation, but 5,
// 6 and 7 in the high-order method, where alpha comes first.
bool convert_tail(PyObject* exposure, PyObject* cat_x, bool read_labels, PyObject* n_jobs, GraduationArgs& a) {
  if (!is_absent(exposure) && !typed(exposure, 1, "exposure")) return false;
  if (!convert_cat_x_arg(cat_x, read_labels, a.labels)) return false;
  return convert_opt_arg(n_jobs, "n_jobs", to_usize, a.n_jobs);
}

// Called after all other arguments have converted, so a bad one fails before the arrays are
// copied. From `s` it reads only slots 0 to 2; exposure is passed apart because its slot varies.
bool copy_arrays(std::span<PyObject*> s, PyObject* exposure, GraduationArgs& a) {
  if (!extract_x_matrix(s[0], a.x) || !float32_array_to_vec(s[1], "y", a.y) ||
      !float32_array_to_vec(s[2], "weight", a.weight)) {
    return false;
  }
  if (!is_absent(exposure)) {
    a.exposure.emplace();
    if (!float32_array_to_vec(exposure, "exposure", *a.exposure)) return false;
  }
  a.request.y = a.y;
  a.request.weight = a.weight;
  // Taken after the vector is filled, since filling it could move its storage. Without exposure
  // the request's field stays as it was.
  if (a.exposure) a.request.exposure = std::span<const float>(*a.exposure);
  return true;
}

// evaluate_graduation on the chosen pool; `convert` builds the result tuple
// from the outcome and the exposure record the new model takes.
template <class Convert>
PyObject* run_graduation(PyObject* self, GraduationArgs& a, Convert&& convert) {
  // A copy of the record, which shares ownership of the model, so the work below does not have to
  // reach through `self`.
  const PyTableModel handle = record_of<PyTableModel>(self);
  // Only the engine knows, after the smoothing, whether the call reads a row
  // (graduation_reads_rows): it refuses there, before the first row is read.
  a.request.fitted_with_exposure = handle.fitted_with_exposure;
  // The request is moved into the engine, so this can run only once. The design is passed as a
  // callback, so the rows are binned when the engine asks for them and not before.
  auto work = [&]() -> Result<GraduationOutcome> {
    const TableModel& model = *handle.model;
    return evaluate_graduation(model, std::move(a.request), [&]() -> Result<BinnedMatrix> {
      return marshal_design(model, a.x.columns, a.labels ? &*a.labels : nullptr, nullptr);
    });
  };
  // The new model inherits the exposure flag of the model it was made from.
  return interruptible_serving_call(a.n_jobs, work, [&](GraduationOutcome&& out) {
    return convert(std::move(out), handle.fitted_with_exposure);
  });
}

}  // namespace

// Converts class, table and values in tuple order and appends an update only when all three
// succeeded. Neither index is compared with the model's real counts here.
bool to_class_graduation_updates(PyObject* obj, std::vector<ClassGraduationUpdate>& out) {
  out.clear();
  return to_update_tuples(obj, 3, "(class, table, values)", [&](PyObject* t) {
    ClassGraduationUpdate u;
    if (!to_u64(PyTuple_GetItem(t, 0), u.class_index) || !to_u64(PyTuple_GetItem(t, 1), u.table) ||
        !to_f64_vec(PyTuple_GetItem(t, 2), u.values))
      return false;
    out.push_back(std::move(u));
    return true;
  });
}

PyObject* graduation_tuple(const Result<std::string>& reports, bool adopted, const std::function<PyObject*()>& wrap) {
  if (!reports) {
    // Out of memory is MemoryError here as from every call; any other writer
    // failure is a ValueError with the writer's text.
    if (reports.error().kind == ErrorKind::OutOfMemory) return raise_core_error(reports.error());
    PyErr_SetString(PyExc_ValueError, reports.error().message.c_str());
    return nullptr;
  }
  // The explicit length keeps the whole text even if it held a zero byte.
  Ref json = Ref::steal(PyUnicode_FromStringAndSize(reports->data(), static_cast<Py_ssize_t>(reports->size())));
  if (!json) return nullptr;
  Ref model = Ref::steal(wrap());
  if (!model) return nullptr;
  // PyTuple_Pack adds its own references, so the borrowed Py_True and Py_False can be passed as
  // they are.
  return PyTuple_Pack(3, model.get(), adopted ? Py_True : Py_False, json.get());
}

PyObject* graduation_payload_list(const std::vector<GraduationPayload>& payloads) {
  return list_of(payloads, payload_tuple);
}

namespace {

constexpr const char* kTablesParams[] = {"max_cells"};
// The last number is how many leading parameters are required; none here, so max_cells may be left
// out.
constexpr FnDesc kTablesDesc{"_TableModel.graduation_tables", kTablesParams, 0};

constexpr const char* kApplyParams[] = {"x",      "y",     "weight", "updates",   "exposure",
                                        "cat_x",  "n_jobs", "eval_rows", "reanchor"};
// The order of the names fixes the slot numbers used below: eval_rows is slot 7 and reanchor slot
// 8. A new parameter in the middle shifts every index after it.
constexpr FnDesc kApplyDesc{"_TableModel.apply_graduation", kApplyParams, 4};

constexpr const char* kHighParams[] = {"x",     "y",      "weight",     "updates",  "alpha",
                                       "exposure", "cat_x", "n_jobs", "box_budget", "reanchor"};
// Five are required because alpha has no default.
constexpr FnDesc kHighDesc{"_TableModel.apply_high_order_graduation", kHighParams, 5};

}  // namespace

PyObject* table_model_graduation_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  if (!extract_fastcall(kTablesDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  std::uint64_t max_cells = kGraduationDefaultMaxCells;
  // When absent, the default set above stays in force.
  if (!is_absent(slots[0]) && !convert_arg(slots[0], "max_cells", to_u64, max_cells)) return nullptr;
  const PyTableModel handle = record_of<PyTableModel>(self);
  Result<std::vector<GraduationPayload>> payloads = graduation_table_payloads(*handle.model, max_cells);
  if (!payloads) return raise_core_error(std::move(payloads).error());
  return graduation_payload_list(*payloads);
}

PyObject* table_model_apply_graduation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 9> slots{};
  if (!extract_fastcall(kApplyDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // Settled before the conversion because it decides whether cat_x is read as label columns.
  const bool read_labels = reads_categorical_columns(*record_of<PyTableModel>(self).model);
  GraduationArgs a;
  if (!convert_head(slots, a) || !convert_tail(slots[4], slots[5], read_labels, slots[6], a)) return nullptr;
  if (!is_absent(slots[7])) {
    // Made before the conversion so that an empty list is a set but empty selection, unlike an
    // absent argument, which leaves the field unset.
    a.request.eval_rows.emplace();
    if (!convert_arg(slots[7], "eval_rows", to_u32_vec, *a.request.eval_rows)) return nullptr;
  }
  if (!is_absent(slots[8]) && !convert_arg(slots[8], "reanchor", to_bool, a.request.reanchor)) return nullptr;
  if (!copy_arrays(slots, slots[4], a)) return nullptr;
  return run_graduation(self, a, [](GraduationOutcome&& out, bool with_exposure) -> PyObject* {
    Ref model = Ref::steal(wrap_table_model(std::move(out.model), with_exposure));
    if (!model) return nullptr;
    return PyTuple_Pack(2, model.get(), out.adopted ? Py_True : Py_False);
  });
}

PyObject* table_model_apply_high_order_graduation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
  std::array<PyObject*, 10> slots{};
  if (!extract_fastcall(kHighDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  const bool read_labels = reads_categorical_columns(*record_of<PyTableModel>(self).model);
  GraduationArgs a;
  // alpha is converted between head and tail because it stands between updates and exposure, which
  // keeps errors in parameter order.
  if (!convert_head(slots, a) || !convert_arg(slots[4], "alpha", to_f64, a.request.alpha) ||
      !convert_tail(slots[5], slots[6], read_labels, slots[7], a)) {
    return nullptr;
  }
  // Tested against nullptr instead of with is_absent, so any object passed, None included, goes to
  // to_u64.
  if (slots[8] != nullptr && !convert_arg(slots[8], "box_budget", to_u64, a.request.box_budget)) return nullptr;
  if (!is_absent(slots[9]) && !convert_arg(slots[9], "reanchor", to_bool, a.request.reanchor)) return nullptr;
  if (!copy_arrays(slots, slots[5], a)) return nullptr;
  return run_graduation(self, a, [](GraduationOutcome&& out, bool with_exposure) -> PyObject* {
    // The report text is made before graduation_tuple calls the lambda, so the model is moved out
    // of the outcome only once the text exists.
    return graduation_tuple(report::graduation_box_report_text(out.reports), out.adopted,
                            [&] { return wrap_table_model(std::move(out.model), with_exposure); });
  });
}

}  // namespace vostrel::py
