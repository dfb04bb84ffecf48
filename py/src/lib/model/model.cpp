// The `_Model` class: prediction methods in the serving shape, the
// properties and the argument-free reports.
#include "lib/model/model.hpp"

#include <array>
#include <map>
#include <utility>
#include <optional>
#include <string>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/freed_unlocked.hpp"
#include "bind/once_cell.hpp"
#include "bind/panic.hpp"
#include "bind/types.hpp"
#include "error/format.hpp"
#include "explain/driver.hpp"
#include "lib/common/arrays.hpp"
#include "lib/call_shapes.hpp"
#include "lib/common/decomposition_args.hpp"
#include "lib/common/fit_exposure.hpp"
#include "lib/error_map.hpp"
#include "lib/common/lists.hpp"
#include "lib/model/model_bags.hpp"
#include "lib/model/model_tables.hpp"
#include "lib/model/model_keepset.hpp"
#include "lib/model/model_prune.hpp"
#include "lib/common/serve_design.hpp"
#include "lib/table_bank/table_bank.hpp"
#include "scoring/predict.hpp"
#include "serialize/bin_read/bin_load.hpp"
#include "serialize/json_load.hpp"
#include "serialize/save.hpp"

namespace vostrel::py {
namespace {

// Chosen at compile time by serve. Predict and Proba run the same scoring calls and differ in the
// link check and the returned array; Raw has scoring calls of its own.
enum class Output : std::uint8_t { Predict, Raw, Proba };

// serve finds its arguments by position: cat_x and n_jobs are slots 2 and 3 in this list but 1 and
// 2 in the next, which has no out. A change to either list needs the same change there.
constexpr const char* kPredictParams[] = {"x", "out", "cat_x", "n_jobs"};
constexpr const char* kProbaParams[] = {"x", "cat_x", "n_jobs"};
constexpr FnDesc kPredictDesc{"_Model.predict", kPredictParams, 1};
constexpr FnDesc kRawDesc{"_Model.predict_raw", kPredictParams, 1};
constexpr FnDesc kProbaDesc{"_Model.predict_proba", kProbaParams, 1};

// The reference is borrowed from the Python object and is good while self is alive and the lock is
// held. The methods below that release the lock copy the shared pointer instead.
const ModelHandle& handle_of(PyObject* self) { return *record_of<PyModel>(self).handle; }

// The matrix is matched against the model first because the scorer called next takes prevalidated
// input. An error from either step is returned in place of the scores.
Result<std::vector<float>> raw_scores(const ModelHandle& h, const BinnedMatrix& x) {
  VOSTREL_CHECK(check_matrix_matches_model(h.model, x));
  // The vector already has one entry per row when the scorer receives it.
  std::vector<float> out(x.n_rows, 0.0f);
  VOSTREL_CHECK(score_trees_prevalidated(h.model, h.layouts, x, std::nullopt, out));
  return out;
}

// One body serves three Python methods. Its order fixes which error wins: argument conversion
// comes first, then the link check, then the layout of x, and after that the work without the
// lock. A wrong dtype is thus reported even when predict_proba would be refused anyway.
template <Output kind>
PyObject* serve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr bool proba = kind == Output::Proba;
  const FnDesc& desc = kind == Output::Predict ? kPredictDesc : kind == Output::Raw ? kRawDesc : kProbaDesc;
  // Four slots cover the longer list, and the span passed on is cut to the method's own parameter
  // count. For predict_proba that is three, and slots[3] stays null and unread.
  std::array<PyObject*, 4> slots{};
  if (!extract_fastcall(desc, args, nargs, kwnames, std::span(slots.data(), desc.params.size()))) return nullptr;
  PyObject* x = slots[0];
  PyObject* out = proba ? nullptr : slots[1];
  PyObject* cat_x = slots[proba ? 1 : 2];
  PyObject* n_jobs_obj = slots[proba ? 2 : 3];
  // (1) conversion, in signature order
  if (!check_f32_array(x, 2, "x")) {
    note_processing("x");
    return nullptr;
  }
  if (!proba && !is_absent(out) && !check_f32_array(out, 1, "out")) {
    note_processing("out");
    return nullptr;
  }
  // The copy of the shared pointer keeps the model alive while the lock is released. It is taken
  // before cat_x is converted because that step has to know whether the model reads categorical
  // columns.
  std::shared_ptr<const ModelHandle> h = record_of<PyModel>(self).handle;
  LabelColumns labels;
  if (!convert_cat_x_arg(cat_x, reads_categorical_columns(h->model), labels)) return nullptr;
  std::optional<std::size_t> n_jobs;
  if (!convert_opt_arg(n_jobs_obj, "n_jobs", to_usize, n_jobs)) return nullptr;
  // (2) pre-checks on the model
  if (proba && h->model.link != Link::Logit) {
    PyErr_SetString(PyExc_TypeError, "predict_proba is only available for logit-link models");
    return nullptr;
  }
  // (3) layout, and a copy by columns when label columns are bound (else x is
  // read in place while the lock is released)
  const bool by_columns = binds_label_columns(h->model, labels.has_value());
  // One of these two is filled, depending on by_columns. The worker below has to branch on the
  // same flag, since the other one stays empty.
  XColumns columns;
  XBlock block;
  if (!(by_columns ? extract_x_matrix(x, columns) : extract_x_block(x, block))) return nullptr;
  // (4)-(8) lock released: n_jobs, fork guard, pool, design, scores
  const auto* label_ptr = labels ? &*labels : nullptr;
  // Captures this frame's locals by reference, among them h, columns, block and labels. That holds
  // because serving_call is made from this same frame and its result is what the frame returns.
  auto work = [&]() -> Result<std::vector<float>> {
    if (!by_columns) {
      // The coder may be absent without that being an error; control then falls through to the
      // binned design below. A real error leaves the lambda through VOSTREL_TRY.
      if (const auto coder = VOSTREL_TRY(scoring_coder(h->model, block, label_ptr))) {
        // The scorer asks for the codes piece by piece through this callback, so no design for the
        // whole input is built here. It refers to coder by reference, so the scoring has to finish
        // inside this block.
        const TileCoder code = [&](std::size_t r0, std::size_t n, std::uint8_t* const* cols) {
          return coder->code(r0, n, cols);
        };
        if constexpr (kind == Output::Raw) {
          return raw_scores_coded(h->model, h->layouts, block.n_rows, block.n_cols, code);
        } else {
          return predict_coded(h->model, h->layouts, block.n_rows, block.n_cols, code);
        }
      }
    }
    // The general path, taken for a copy by columns and for a block without a coder. Both builders
    // get the same label pointer, null when no label columns were given.
    const BinnedMatrix design = VOSTREL_TRY(by_columns ? build_binned_design(h->model, columns.columns, label_ptr)
                                                       : build_binned_design(h->model, block, label_ptr));
    // The test is made at compile time, so each instance contains one scoring call. Predict and
    // Proba share the second branch, and their results part in the callback below.
    if constexpr (kind == Output::Raw) {
      return raw_scores(*h, design);
    } else {
      return predict_matrix(h->model, h->layouts, design, std::nullopt);
    }
  };
  // (9) lock held again
  return serving_call(n_jobs, work, [&](std::vector<float>&& values) -> PyObject* {
    // new_proba_array builds its result from the scores alone, while check_out_array is also
    // handed the caller's out, which may be null or None.
    if constexpr (proba) {
      return new_proba_array(values);
    } else {
      return check_out_array(std::move(values), out);
    }
  });
}

// The first six names stand in the same order as in kSupportsParams, with weight and exposure
// added at the end. This lets both methods share one conversion, where with_mass tells whether the
// last two exist.
constexpr const char* kExplainParams[] = {"x",          "ref_measure", "laplace", "measure_floor", "cat_x",
                                          "overflow",   "weight",      "exposure"};
constexpr const char* kSupportsParams[] = {"x", "ref_measure", "laplace", "measure_floor", "cat_x", "overflow"};
constexpr FnDesc kExplainDesc{"_Model.explain", kExplainParams, 1};
constexpr FnDesc kSupportsDesc{"_Model.table_supports", kSupportsParams, 1};

// The arguments converted under the lock; nothing is read from the arrays
// once the lock is released.
template <std::size_t N>
bool decomposition_call_inputs(const FnDesc& desc, bool with_mass, PyObject* self, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames, DecompositionInputs& out) {
  // The whole array is passed as the slots, so N has to equal the length of desc's parameter list:
  // 8 for kExplainDesc and 6 for kSupportsDesc.
  std::array<PyObject*, N> slots{};
  if (!extract_fastcall(desc, args, nargs, kwnames, std::span(slots))) return false;
  DecompositionArgs converted;
  // The model is consulted here because the treatment of cat_x depends on whether it reads
  // categorical columns. A borrowed handle is enough, since the lock is still held.
  if (!convert_decomposition_args(slots, with_mass, reads_categorical_columns(handle_of(self).model), converted))
    return false;
  return decomposition_inputs(std::move(converted), with_mass, out);
}

// The gated decomposition, as a new _TableBank.
PyObject* explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DecompositionInputs in;
  if (!decomposition_call_inputs<8>(kExplainDesc, true, self, args, nargs, kwnames, in)) return nullptr;
  // The worker runs without the lock, so it needs a share in the handle that does not depend on
  // self.
  std::shared_ptr<const ModelHandle> h = record_of<PyModel>(self).handle;
  // Compares how the model was fitted with the measure and the exposure of this call. It needs
  // nothing but flags, so a mismatch ends the call before any design is binned.
  if (!check_fit_exposure(h->fitted_with_exposure, weighs_rows_by_exposure(in.measure), in.mass.exposure_given))
    return nullptr;
  auto work = [&]() -> Result<TableBank> {
    // The conditional turns the optional labels into a pointer, with null for none.
    const BinnedMatrix design = VOSTREL_TRY(build_binned_design(h->model, in.x.columns, in.labels ? &*in.labels : nullptr));
    // The true asks for the gates, which table_supports does without. The mass is passed as a view
    // into in, so in has to stay in this frame until the call is over.
    return explain_model(h->model, design, in.measure, in.policy, true, in.mass.view());
  };
  return interruptible_call(work, [](TableBank&& bank) { return wrap_table_bank(std::move(bank)); });
}

// The supports of the ungated bank, converted to id lists with the lock released.
PyObject* table_supports(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DecompositionInputs in;
  if (!decomposition_call_inputs<6>(kSupportsDesc, false, self, args, nargs, kwnames, in)) return nullptr;
  std::shared_ptr<const ModelHandle> h = record_of<PyModel>(self).handle;
  // Returns plain integer vectors and touches no Python object, because the lock is not held here.
  // The Python lists are built from them in the callback below.
  auto work = [&]() -> Result<std::vector<std::vector<std::uint32_t>>> {
    const BinnedMatrix design = VOSTREL_TRY(build_binned_design(h->model, in.x.columns, in.labels ? &*in.labels : nullptr));
    const std::vector<FeatureSet> supports = VOSTREL_TRY(model_table_supports(h->model, design, in.measure, in.policy));
    // Sized up front so that list i belongs to support i. A support holding the ids 2 and 5 gives
    // a list of those two numbers, and an empty support gives an empty list.
    std::vector<std::vector<std::uint32_t>> ids(supports.size());
    for (std::size_t i = 0; i < supports.size(); ++i)
      for (const FeatureId id : supports[i]) ids[i].push_back(id.value);
    return ids;
  };
  return interruptible_call(work, [](std::vector<std::vector<std::uint32_t>>&& ids) -> PyObject* {
    // The new list starts with null entries. If a later step fails, the Ref frees the list
    // together with the entries set so far, and CPython accepts the ones still null.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      PyObject* one = id_list(ids[i]);
      if (one == nullptr) return nullptr;
      // PyList_SetItem takes over the reference to one, so it must not be released here as well.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), one);
    }
    // Gives up the Ref's ownership, so that the caller receives the reference and the list is not
    // freed on return.
    return list.release();
  });
}

// Properties.
PyObject* get_n_trees(PyObject* self, void*) { return PyLong_FromSize_t(handle_of(self).model.trees.size()); }
// Counts the model's grids, whereas feature_names reads the schema; the two properties come from
// different members.
PyObject* get_n_features(PyObject* self, void*) {
  return PyLong_FromSize_t(handle_of(self).model.grids.size());
}

PyObject* get_feature_names(PyObject* self, void*) { return str_list(handle_of(self).model.schema.feature_names); }
PyObject* get_class_labels(PyObject* self, void*) {
  const auto& labels = handle_of(self).model.schema.class_labels;
  // A model without class labels answers None, which Python code can tell from an empty list.
  if (!labels) Py_RETURN_NONE;
  return str_list(*labels);
}

// One tuple per booster of the fit, in bag order; None for a loaded model.
PyObject* fit_report(PyObject* self, PyObject*) {
  // The reports are optional state of the handle, next to the model and not inside it, so the
  // documents written from the model alone do not carry them.
  const auto& reports = handle_of(self).fit_reports;
  if (!reports) Py_RETURN_NONE;
  return stop_record_list(*reports);
}

PyObject* categorical_labels(PyObject* self, PyObject*) {
  return label_listing(handle_of(self).model.schema.cat_encoders.known_labels());
}

PyObject* rare_labels(PyObject* self, PyObject*) {
  return label_listing(handle_of(self).model.schema.cat_encoders.rare_members());
}

// Documents are written under the interpreter lock: no pool, no fork guard.
PyObject* to_json(PyObject* self, PyObject*) {
  // text_or_raise covers both outcomes: a str of the document, or the mapped exception with null
  // returned.
  return text_or_raise(encode_model_json(handle_of(self).model));
}

PyObject* to_bytes(PyObject* self, PyObject*) {
  Result<DocBytes> bytes = encode_model_bytes(handle_of(self).model);
  if (!bytes) return raise_core_error(std::move(bytes).error());
  // The length is passed explicitly because a binary document may contain zero bytes, which would
  // end a C string early.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                   static_cast<Py_ssize_t>(bytes->size()));
}

constexpr const char* kFromJsonParams[] = {"s"};
constexpr FnDesc kFromJsonDesc{"_Model.from_json", kFromJsonParams, 1};

// Read, migrated and checked under the interpreter lock; the model arrives
// without fit reports.
PyObject* from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  if (!extract_fastcall(kFromJsonDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  std::string text;
  // Converted into a string of its own, so the decoder reads a copy and not the Python object.
  if (!convert_arg(slots[0], "s", to_utf8, text)) return nullptr;
  Result<Model> model = decode_model_json(text);
  if (!model) return raise_core_error(std::move(model).error());
  // The model is moved into a fresh handle that is const from then on, so wrappers can share it.
  // The two empty optionals leave the handle's runtime state unset.
  return wrap_model(std::make_shared<const ModelHandle>(ModelHandle{std::move(*model), std::nullopt, std::nullopt}));
}

constexpr const char* kFromBytesParams[] = {"bytes"};
constexpr FnDesc kFromBytesDesc{"_Model.from_bytes", kFromBytesParams, 1};

// Decoded under the interpreter lock; the model arrives without fit reports.
PyObject* from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  if (!extract_fastcall(kFromBytesDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // A view, not a copy: it points into the caller's bytes object. The arguments keep that object
  // alive, and the decoding is finished before this function returns.
  std::span<const std::uint8_t> input;
  if (!convert_arg(slots[0], "bytes", to_bytes_view, input)) return nullptr;
  Result<Model> model = decode_model_bytes(input);
  if (!model) return raise_core_error(std::move(model).error());
  return wrap_model(std::make_shared<const ModelHandle>(ModelHandle{std::move(*model), std::nullopt, std::nullopt}));
}

// None means that the model has no gate report. A gate that was checked but did not engage still
// gives a dict, with "engaged" False.
PyObject* get_delta_step_gate(PyObject* self, void*) {
  const auto& g = handle_of(self).model.gate_report;
  if (!g) Py_RETURN_NONE;
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // A new integer is a reference to take over, while None is borrowed, so the two cases need
  // different Ref constructors. The key is present either way, with None when no round is
  // recorded.
  Ref round = g->engaged_round ? Ref::steal(PyLong_FromUnsignedLong(*g->engaged_round)) : Ref::borrow(Py_None);
  // The values are all created before any of them is tested, so an entry here may be null after a
  // failed allocation.
  std::pair<const char*, Ref> items[] = {
      {"engaged", Ref::steal(PyBool_FromLong(g->engaged))},
      {"engaged_round", round},
      {"bags_engaged", Ref::steal(PyLong_FromUnsignedLong(g->bags_engaged))},
      {"bags_total", Ref::steal(PyLong_FromUnsignedLong(g->bags_total))},
      {"min_log_rate_ratio", Ref::steal(PyFloat_FromDouble(g->min_log_rate_ratio))},
      {"log_threshold", Ref::steal(PyFloat_FromDouble(g->log_threshold))},
      {"capped_step", Ref::steal(PyFloat_FromDouble(g->capped_step))},
      {"rounds_checked", Ref::steal(PyLong_FromUnsignedLongLong(g->rounds_checked))},
  };
  // The null test comes first because PyDict_SetItemString needs a real value. The dict takes its
  // own reference to each value, and the Refs in items drop theirs at the end.
  for (auto& [key, value] : items)
    if (!value || PyDict_SetItemString(d.get(), key, value.get()) < 0) return nullptr;
  return d.release();
}

// The parameter names are written a second time here, for Python's signature display. Keep them in
// line with kPredictParams and kProbaParams, which do the actual matching.
constexpr const char* kPredictDoc = VOSTREL_TEXT_SIGNATURE("predict", "$self, x, out=None, cat_x=None, n_jobs=None", "");
constexpr const char* kRawDoc = VOSTREL_TEXT_SIGNATURE("predict_raw", "$self, x, out=None, cat_x=None, n_jobs=None", "");
constexpr const char* kProbaDoc = VOSTREL_TEXT_SIGNATURE("predict_proba", "$self, x, cat_x=None, n_jobs=None", "");
constexpr const char* kExplainDoc = VOSTREL_TEXT_SIGNATURE(
    "explain",
    "$self, x, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, overflow=None, weight=None, "
    "exposure=None",
    "");
constexpr const char* kSupportsDoc = VOSTREL_TEXT_SIGNATURE(
    "table_supports", "$self, x, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, overflow=None", "");
constexpr const char* kTablesDoc = VOSTREL_TEXT_SIGNATURE(
    "tables",
    "$self, x, ref_measure=None, laplace=1.0, measure_floor=0.001, basis_json=None, cat_x=None, overflow=None, "
    "weight=None, exposure=None",
    "");
constexpr const char* kTableVariancesDoc = VOSTREL_TEXT_SIGNATURE(
    "table_variances",
    "$self, x, weight, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, exposure=None, n_jobs=None",
    "Purified variance of every table in the full (unpruned) bank, as `[(support, variance)]`,\n"
    "built without the verification gates `explain` runs — the ranked-path selector's ranking.");
constexpr const char* kBagBankJsonsDoc = VOSTREL_TEXT_SIGNATURE(
    "bag_bank_jsons",
    "$self, x, keep, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, n_jobs=None, weight=None, "
    "exposure=None",
    "Per-bag purified banks restricted to `keep`, as JSON strings (one per bag, in bag\n"
    "order) — the honest replicate values behind the outer-bag soup, for per-cell\n"
    "uncertainty (SE bands / credibility). Only available on a freshly-fitted bagged\n"
    "model (the bag partition is runtime-only). A bag that realizes none of a kept\n"
    "support omits that table: treat absence as an all-zero replicate.");
constexpr const char* kBagMaskDoc = VOSTREL_TEXT_SIGNATURE(
    "bag_in_bag_mask", "$self",
    "The bag membership of an outer-bag soup as a bool array (n_bags, n_fit_rows): True where the bag trained on "
    "the fit row. Runtime state of a fit in this process; ask bag_oob_available first.");
constexpr const char* kBagAvailableDoc = VOSTREL_TEXT_SIGNATURE(
    "bag_oob_available", "$self",
    "True when the model holds both the bag partition and the bag membership of an outer-bag fit made in this "
    "process, so that bag_oob_group_raw can run. Ask this rather than catching the error of bag_oob_group_raw.");
constexpr const char* kBagNoiseDoc = VOSTREL_TEXT_SIGNATURE(
    "bag_score_variance",
    "$self, x, keep=None, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, n_jobs=None, "
    "weight=None, exposure=None",
    "Per-row variance of the bag banks' scores restricted to `keep` (the soup's noise; divide by\n"
    "the bag count for the variance of the soup's mean). Valid on a cell-corrected soup,\n"
    "where the shared correction cancels in the spread. Returns `(variance, n_bags)`.");
constexpr const char* kBagRawDoc = VOSTREL_TEXT_SIGNATURE(
    "bag_raw_scores",
    "$self, x, keep=None, rows=None, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, n_jobs=None, "
    "weight=None, exposure=None",
    "Raw (link-scale) scores of every bag's bank, restricted to `keep`, on `rows` of `x` —\n"
    "a `(n_bags, len(rows))` float64 array in bag order.\n"
    "\n"
    "`keep=None` scores each bag's FULL bank (every realized table). `rows=None` scores\n"
    "every row of `x`. The mean over ALL bags reproduces the soup's own bank score, so a\n"
    "mean over just the bags that left a row OUT of bag is an honest estimate of the\n"
    "deployed score at that row (see `bag_oob_group_raw`).");
constexpr const char* kBagOobDoc = VOSTREL_TEXT_SIGNATURE(
    "bag_oob_group_raw",
    "$self, x, groups, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, n_jobs=None, weight=None, "
    "exposure=None, with_full=True",
    "Out-of-bag sums over the bags that never trained on each fit row: (full_sum, f0_sum, group_sums, counts). "
    "x must be the fit design. The out-of-bag score of the union of the first k groups is (f0_sum + the first k "
    "group_sums) / counts. Ask bag_oob_available rather than catching this method's error.");
constexpr const char* kReportDoc = VOSTREL_TEXT_SIGNATURE(
    "fit_report", "$self",
    "Per-bag fit reports: (trees_kept, rounds_trained, stop_reason, train_deviance_history, "
    "eval_deviance_history), or None for a loaded model.");
constexpr const char* kCatLabelsDoc = VOSTREL_TEXT_SIGNATURE(
    "categorical_labels", "$self",
    "Every training label of each categorical raw feature, from CatEncoderStore::known_labels.");
constexpr const char* kRareLabelsDoc = VOSTREL_TEXT_SIGNATURE(
    "rare_labels", "$self", "The labels each categorical raw feature pooled into its rare level, from "
    "CatEncoderStore::rare_members.");
constexpr const char* kToJsonDoc = VOSTREL_TEXT_SIGNATURE("to_json", "$self", "The model's JSON document.");
constexpr const char* kToBytesDoc = VOSTREL_TEXT_SIGNATURE("to_bytes", "$self", "The model's binary document.");
constexpr const char* kFromJsonDoc =
    VOSTREL_TEXT_SIGNATURE("from_json", "s", "A model loaded from its JSON document (to_json).");
constexpr const char* kFromBytesDoc =
    VOSTREL_TEXT_SIGNATURE("from_bytes", "bytes", "A model loaded from its binary document (to_bytes).");
constexpr const char* kNTreesDoc =
    "Number of trees in the model: for an outer-bag soup the sum over its bags; with early stopping the "
    "best-validation count the fit truncated to. Compare it with the n_trees cap and the early-stopping patience "
    "to see how far a fit converged.";

// CPython walks this table up to the entry of nulls, so new methods go before it. The type keeps
// pointing at the table, which is why it has static storage. The two loaders carry METH_STATIC
// because they create a model and have no instance to work on.
PyMethodDef model_methods[] = {
    noargs_method<categorical_labels>("categorical_labels", kCatLabelsDoc),
    noargs_method<rare_labels>("rare_labels", kRareLabelsDoc),
    noargs_method<fit_report>("fit_report", kReportDoc),
    fastcall_method<from_json>("from_json", kFromJsonDoc, METH_STATIC),
    fastcall_method<from_bytes>("from_bytes", kFromBytesDoc, METH_STATIC),
    fastcall_method<serve<Output::Predict>>("predict", kPredictDoc),
    fastcall_method<serve<Output::Raw>>("predict_raw", kRawDoc),
    fastcall_method<serve<Output::Proba>>("predict_proba", kProbaDoc),
    fastcall_method<explain>("explain", kExplainDoc),
    fastcall_method<model_tables>("tables", kTablesDoc),
    fastcall_method<model_table_variances>("table_variances", kTableVariancesDoc),
    fastcall_method<table_supports>("table_supports", kSupportsDoc),
    fastcall_method<model_apply_keepset>("apply_keepset", kApplyKeepsetDoc),
    fastcall_method<model_apply_keepset_budgeted>("apply_keepset_budgeted", kApplyKeepsetBudgetedDoc),
    noargs_method<to_json>("to_json", kToJsonDoc),
    noargs_method<to_bytes>("to_bytes", kToBytesDoc),
    fastcall_method<model_prune_to_tables>("prune_to_tables", kPruneToTablesDoc),
    fastcall_method<model_bag_bank_jsons>("bag_bank_jsons", kBagBankJsonsDoc),
    noargs_method<model_bag_in_bag_mask>("bag_in_bag_mask", kBagMaskDoc),
    noargs_method<model_bag_oob_available>("bag_oob_available", kBagAvailableDoc),
    fastcall_method<model_bag_score_variance>("bag_score_variance", kBagNoiseDoc),
    fastcall_method<model_bag_raw_scores>("bag_raw_scores", kBagRawDoc),
    fastcall_method<model_bag_oob_group_raw>("bag_oob_group_raw", kBagOobDoc),
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the setter, which makes the property read-only: assigning to it
// raises AttributeError. The last entry of nulls ends the table and has to stay last.
PyGetSetDef model_getset[] = {
    {"n_trees", &getter_entry<get_n_trees>, nullptr, const_cast<char*>(kNTreesDoc), nullptr},
    {"n_features", &getter_entry<get_n_features>, nullptr, nullptr, nullptr},
    {"feature_names", &getter_entry<get_feature_names>, nullptr, nullptr, nullptr},
    {"class_labels", &getter_entry<get_class_labels>, nullptr, nullptr, nullptr},
    {"delta_step_gate", &getter_entry<get_delta_step_gate>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Holds the one type object that add_model and wrap_model both reach through model_type, so models
// made in C++ have the same type as the module's _Model.
ObjectCell model_cell;

}  // namespace

// Creates the type on first use and afterwards returns the stored one. The pointer is borrowed
// from the cell, so callers must not release it; null means that creation failed.
PyObject* model_type() {
  // Static because the capture-free lambda below can name it just for that reason, and because it
  // is then built once.
  static const TypeDesc desc{"_Model",
                "Low-level Python model wrapper.",
                static_cast<int>(sizeof(PyRecord<PyModel>)),
                nullptr,
                &dealloc_record<PyModel>,
                model_methods,
                model_getset};
  // release hands the new type's reference to the cell, which then keeps it.
  return model_cell.get_or_create([] { return make_type(desc).release(); });
}

// Follows the convention of Python's module setup, where -1 reports failure. The type is passed as
// a borrowed reference because the cell keeps its own.
int add_model(PyObject* module) {
  PyObject* type = model_type();
  if (type == nullptr) return -1;
  return add_attribute(module, "_Model", Ref::borrow(type));
}

// Takes a share in the handle and moves it into the new Python object, so the model lives at least
// as long as that object. The result is a new reference owned by the caller, or null when the type
// or the object could not be made.
PyObject* wrap_model(std::shared_ptr<const ModelHandle> handle) {
  PyObject* type = model_type();
  if (type == nullptr) return nullptr;
  return new_record(reinterpret_cast<PyTypeObject*>(type), PyModel{std::move(handle)}).release();
}

}  // namespace vostrel::py
