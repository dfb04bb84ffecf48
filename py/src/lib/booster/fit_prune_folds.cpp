// `_Booster.fit_prune_folds` and `_Booster.fit_prune_selection`: the design
// is converted and checked once under the lock; the fold phase (and the
// aggregation) run with the lock released.
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/freed_unlocked.hpp"
#include "bind/ref.hpp"
#include "bind/types.hpp"
#include "engine/boost/fit_inputs.hpp"
#include "error/format.hpp"
#include "lib/common/arrays.hpp"
#include "lib/booster/booster.hpp"
#include "lib/call_shapes.hpp"
#include "lib/common/decomposition_args.hpp"
#include "lib/error_map.hpp"
#include "lib/common/feature_schema.hpp"
#include "lib/booster/fit_args.hpp"
#include "lib/common/keywords.hpp"
#include "lib/common/lists.hpp"
#include "lib/booster/prune_folds.hpp"
#include "lib/booster/prune_selection.hpp"
#include "parallel/interrupt.hpp"
#include "prune/prune_bank.hpp"
#include "report/prune_reports.hpp"
#include "util/alloc.hpp"

namespace vostrel::py {

// Both entry points sort their slots into a Typed and a PruneFoldJob, let marshal check and copy
// the arrays, and hand the job to run_prune_folds. They differ in what follows: one turns each
// fold report into JSON and places it in a list by fold number, the other aggregates the reports
// into a keep-set with one report. Parameter order is written down in the signature texts, the
// name tables and the subspan offsets, and these must change together. Defaults have to be in
// place before conversion, because an absent argument leaves its target untouched.
const char* const booster_fit_prune_folds_doc = VOSTREL_TEXT_SIGNATURE(
    "fit_prune_folds",
    "$self, x, y, fold_of, k_folds, weight=None, exposure=None, feature_names=None, class_labels=None, "
    "monotone=None, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, se_rule=0.0, "
    "lambda_boxes=0.0, n_folds=1, reanchor=True, es_holdout=None, lambda_tables=0.0, table_min_arity=3",
    "Run `k_folds` cross-validation folds in one call. For each fold k, fit a model with this booster's\n"
    "configuration (and so its seed) on the rows whose `fold_of` is not k, decompose it into effect\n"
    "tables and prune them by deviance on the fold's own held-out rows. Returns one compact\n"
    "`PruneReport` JSON str per fold, in fold order (\"\" for a fold without held-out or training rows).\n"
    "The design is converted once; the folds are tasks of one parallel loop inside one pool of\n"
    "`fit_pool_width`, else `n_jobs` (the calling thread when neither is set), and each fold's own work\n"
    "runs on that pool. Held-out rows are scored with `weight` (1.0 without it) and ln(`exposure`).\n"
    "The call never makes its pool the default and has no fork guard.");

const char* const booster_fit_prune_selection_doc = VOSTREL_TEXT_SIGNATURE(
    "fit_prune_selection",
    "$self, x, y, fold_of, k_folds, full_supports, weight=None, exposure=None, feature_names=None, "
    "class_labels=None, monotone=None, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, "
    "se_rule=0.0, lambda_boxes=0.0, n_folds=1, reanchor=True, min_stability=0.5, min_mean_gain=0.0, "
    "es_holdout=None, drop_z=None, keep_budget=0, lambda_tables=0.0, table_min_arity=3, fold_fidelity=False, "
    "prune_main_effects=False",
    "Like `fit_prune_folds`, but aggregates the per-fold contribution and stability reports natively\n"
    "over the full-data fit's `full_supports` and returns the final keep-set (a list of sorted id lists)\n"
    "plus the selection report JSON, which spares the Python layer's scalar prune path the per-fold\n"
    "JSON.");

namespace {

// Slots 0 to 3 go to convert_head, 4 to 16 to convert_body, 17 is es_holdout, and 18 and 19 go to
// convert_tail.
constexpr const char* kFoldsParams[] = {
    "x",           "y",       "fold_of",       "k_folds",      "weight",  "exposure",   "feature_names",
    "class_labels", "monotone", "cat_x",        "ref_measure",  "laplace", "measure_floor", "se_rule",
    "lambda_boxes", "n_folds", "reanchor",      "es_holdout",   "lambda_tables", "table_min_arity"};
// The 4 matches the parameters without a default, x to k_folds.
constexpr FnDesc kFoldsDesc{"_Booster.fit_prune_folds", kFoldsParams, 4};

// full_supports at slot 4 pushes the shared run to slots 5 to 17. Slots 18 to 22 are converted one
// by one, 23 and 24 are the tail, and 25 and 26 are again read singly.
constexpr const char* kSelectionParams[] = {
    "x",            "y",             "fold_of",      "k_folds",       "full_supports", "weight",
    "exposure",     "feature_names", "class_labels", "monotone",      "cat_x",         "ref_measure",
    "laplace",      "measure_floor", "se_rule",      "lambda_boxes",  "n_folds",       "reanchor",
    "min_stability", "min_mean_gain", "es_holdout",  "drop_z",        "keep_budget",   "lambda_tables",
    "table_min_arity", "fold_fidelity", "prune_main_effects"};
// One more than for the folds method, since full_supports has no default either.
constexpr FnDesc kSelectionDesc{"_Booster.fit_prune_selection", kSelectionParams, 5};

// The arguments after typed extraction, before their layout is checked.
struct Typed {
  // Raw pointers without a reference of their own: typed_1d stores the slot as it is, so they hold
  // only as long as the caller's arguments do.
  PyObject* x = nullptr;
  PyObject* y = nullptr;
  PyObject* fold_of = nullptr;
  PyObject* weight = nullptr;
  PyObject* exposure = nullptr;
  // Kept as plain numbers until marshal knows the feature count they are parsed against.
  std::optional<std::vector<std::int8_t>> monotone;
  std::optional<std::string> ref_measure;
  float laplace = 1.0f;
  float measure_floor = 0.001f;
};

// A parameter with a non-None default: absent keeps the default, None is refused.
template <class T, class Conv>
bool convert_default(PyObject* slot, const char* name, Conv conv, T& out) {
  // A null slot succeeds without writing to out, so out must already hold the default.
  return slot == nullptr || convert_arg(slot, name, conv, out);
}

// The output is written only after the check passes, so a refused array leaves the pointer as it
// was.
bool typed_1d(PyObject* slot, const char* name, PyObject*& out) {
  if (!check_f32_array(slot, 1, name)) {
    note_processing(name);
    return false;
  }
  out = slot;
  return true;
}

// x, y, fold_of, k_folds.
bool convert_head(std::span<PyObject* const> s, Typed& t, PruneFoldJob& job) {
  // The first failure ends the run, so the error raised belongs to the earliest bad argument in
  // signature order.
  if (!convert_x_arg(s[0], t.x) || !typed_1d(s[1], "y", t.y)) return false;
  // Only the array itself is checked here. The ids wait for marshal, where the row count is known
  // as well as k_folds.
  if (!check_i64_array(s[2], "fold_of")) {
    note_processing("fold_of");
    return false;
  }
  t.fold_of = s[2];
  return convert_arg(s[3], "k_folds", to_u64, job.k_folds);
}

// weight .. reanchor, the thirteen parameters both methods share in one run.
bool convert_body(std::span<PyObject* const> s, Typed& t, PruneFoldJob& job) {
  // Indices count from the start of the shared run, not of the call: s[5] is cat_x, which is slot
  // 9 of the folds method and slot 10 of the selection method.
  return convert_mass_array_arg(s[0], "weight", t.weight) && convert_mass_array_arg(s[1], "exposure", t.exposure) &&
         convert_opt_arg(s[2], "feature_names", to_str_vec, job.feature_names) &&
         convert_opt_arg(s[3], "class_labels", to_str_vec, job.class_labels) &&
         convert_opt_arg(s[4], "monotone", to_i8_vec, t.monotone) &&
         convert_opt_arg(s[5], "cat_x", to_label_columns, job.cat_x) &&
         convert_text_arg(s[6], "ref_measure", t.ref_measure) && convert_f32_arg(s[7], "laplace", t.laplace) &&
         convert_f32_arg(s[8], "measure_floor", t.measure_floor) &&
         convert_default(s[9], "se_rule", to_f64, job.params.se_rule) &&
         convert_default(s[10], "lambda_boxes", to_f64, job.params.lambda_boxes) &&
         convert_default(s[11], "n_folds", to_u64, job.n_folds) &&
         convert_default(s[12], "reanchor", to_bool, job.reanchor);
}

// lambda_tables, table_min_arity.
bool convert_tail(std::span<PyObject* const> s, PruneFoldJob& job) {
  // Separate from convert_body because other parameters stand between the two runs: es_holdout in
  // one method, five single slots in the other.
  return convert_default(s[0], "lambda_tables", to_f64, job.params.lambda_tables) &&
         convert_default(s[1], "table_min_arity", to_u8, job.params.table_min_arity);
}

// Lets a check raise its error and leave marshal in a single return.
bool raised(CoreError e) {
  raise_core_error(std::move(e));
  return false;
}

// The checks and copies under the lock, in order: x, y, fold_of (layout,
// length, ids), es_holdout length, weight and exposure, their row counts and
// the cat_x columns', at least one feature, monotone, the 'loo' refusal and
// the reference measure; then the configuration copy.
bool marshal(PyObject* self, Typed&& t, PruneFoldJob& job) {
  XColumns x;
  if (!extract_x_matrix(t.x, x)) return false;
  // Only the columns are moved out. x.n_rows is still read below, and it is the only row count of
  // x when x has no columns.
  job.x = std::move(x.columns);
  if (!float32_array_to_vec(t.y, "y", job.y)) return false;
  // The length of y is the reference that the other row counts are compared with.
  const std::size_t n_rows = job.y.size();
  if (!int64_array_to_vec(t.fold_of, "fold_of", job.fold_of)) return false;
  if (Result<void> ids = check_fold_of(job.fold_of, n_rows, job.k_folds); !ids) return raised(std::move(ids).error());
  if (job.es_holdout && job.es_holdout->size() != n_rows)
    return raised(
        CoreError::shape_mismatch(str_cat("es_holdout len ", job.es_holdout->size(), " != n_rows ", n_rows)));
  // The optional is filled only when an array was given, so a missing weight stays distinguishable
  // from a weight of ones.
  if (t.weight != nullptr && !float32_array_to_vec(t.weight, "weight", job.weight.emplace())) return false;
  if (t.exposure != nullptr && !float32_array_to_vec(t.exposure, "exposure", job.exposure.emplace())) return false;
  // Every length is compared up front, so no fold gathers past an array and
  // the scoring rows match the design.
  if (Result<void> rows = check_fold_row_counts(job.x, x.n_rows, job.cat_x, job.weight, job.exposure, n_rows); !rows)
    return raised(std::move(rows).error());
  // Numeric and categorical columns count together, so 5 and 2 give 7. An empty cat_x list adds
  // nothing and does not rescue an x without columns.
  const std::size_t n_features = job.x.size() + (job.cat_x ? job.cat_x->size() : 0);
  if (n_features == 0)
    return raised(CoreError::invalid_input("x must contain at least one feature (numeric or categorical)"));
  if (!take(parse_monotone(t.monotone, n_features), job.monotone)) return false;
  const PyBooster& state = booster_state(self);
  // Leave-one-out is the only scheme refused here, and 'ordered' passes, unlike in the multiclass
  // fit. An es_holdout from the caller does not lift the refusal.
  if (job.cat_x && state.config.validation_fraction && state.ts.leakage.tag == LeakageScheme::Tag::LeaveOneOut)
    return raised(CoreError::invalid_config(
        "validation_fraction with native categoricals is not supported under cat_leakage='loo' (own-target "
        "mean-shift pathology); use 'kfold' (default) or 'ordered', or an external validation split"));
  // The view points into t.ref_measure, which outlives the parse.
  const auto text = t.ref_measure ? std::optional<std::string_view>(*t.ref_measure) : std::nullopt;
  if (!take(parse_ref_measure(text, t.laplace, t.measure_floor), job.measure)) return false;
  // Comes last, so a refused call copies no configuration, and the folds read this copy without
  // touching the Python object.
  job.booster = state;
  return true;
}

// The method defaults of the prune options.
PruneParams default_fold_params() {
  // Written out so that absent arguments get the values of the signatures, whatever PruneParams
  // itself starts with. fit_prune_folds has no prune_main_effects parameter, so there it stays
  // false.
  PruneParams p;
  p.se_rule = 0.0;
  p.lambda_boxes = 0.0;
  p.lambda_tables = 0.0;
  p.table_min_arity = 3;
  p.prune_main_effects = false;
  return p;
}

// The fold number travels with the text because there can be fewer reports than folds, so a
// position in the vector does not identify the fold.
struct FoldText {
  std::uint64_t fold = 0;
  std::string json;
};

// The fold phase with the lock released, then each report as compact JSON in
// fold order.
Result<std::vector<FoldText>> prune_folds_without_gil(const PruneFoldJob& job) {
  const std::vector<FoldReport> reports = VOSTREL_TRY(run_prune_folds(job));
  std::vector<FoldText> texts;
  VOSTREL_CHECK(try_reserve(texts, reports.size(), "fold report texts"));
  // Serialising here, without the lock, leaves only the making of the Python strings for the
  // locked part.
  for (const FoldReport& r : reports) {
    std::string text = VOSTREL_TRY(report::prune_report_text(r.report));
    texts.push_back(FoldText{r.fold, std::move(text)});
  }
  return texts;
}

// k_folds str, "" where a fold has no report.
PyObject* fold_text_list(std::uint64_t k_folds, std::vector<FoldText>&& texts) {
  // The list size is a signed Py_ssize_t, and a larger k_folds would not survive the cast.
  if (k_folds > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max()))
    return raise_core_error(allocation_failed("fold report list"));
  Ref empty = Ref::steal(PyUnicode_FromStringAndSize("", 0));
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(k_folds)));
  if (!empty || !list) return nullptr;
  for (std::uint64_t k = 0; k < k_folds; ++k) {
    // PyList_SetItem takes over one reference, even when it fails. The single empty string thus
    // needs one more per slot, so k_folds = 3 adds three.
    Py_INCREF(empty.get());
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), empty.get()) < 0) return nullptr;
  }
  // With k_folds = 4 and reports for folds 0, 1 and 3, slot 2 keeps its empty string.
  for (FoldText& t : texts) {
    PyObject* text = PyUnicode_FromStringAndSize(t.json.data(), static_cast<Py_ssize_t>(t.json.size()));
    if (text == nullptr) return nullptr;
    // Frees the C++ text once the Python copy exists, so the reports are not all held twice by the
    // end of the loop.
    t.json = std::string();
    // Replaces the "" placed above, which SetItem releases.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(t.fold), text) < 0) return nullptr;
  }
  // Gives the list to the caller. On the earlier error returns the Ref drops it together with
  // whatever it already holds.
  return list.release();
}

// The initial values are the signature's defaults, which convert_default relies on for absent
// arguments.
struct SelectionArgs {
  std::vector<std::vector<std::uint32_t>> full_supports;
  double min_stability = 0.5;
  double min_mean_gain = 0.0;
  std::optional<double> drop_z;
  std::uint64_t keep_budget = 0;
  bool fold_fidelity = false;
};

// The fold phase and the aggregation, both with the lock released.
Result<PruneSelection> prune_selection_without_gil(PruneFoldJob&& job, SelectionArgs&& a) {
  // Copied rather than moved, because the aggregation below still needs full_supports.
  if (a.fold_fidelity) job.fidelity_supports = a.full_supports;
  // Has to be read before the job is reset further down.
  const bool prune_main_effects = job.params.prune_main_effects;
  std::vector<FoldReport> folds = VOSTREL_TRY(run_prune_folds(job));
  // An interrupt that came in during the folds stops the call here, before the aggregation starts.
  VOSTREL_CHECK(parallel::check_interrupt());
  // Empties the caller's job in place, which frees its design and labels before the aggregation,
  // which needs only the reports.
  job = PruneFoldJob{};
  // Folds without a report add nothing to the aggregation, so only the
  // reports themselves are handed on, in fold order.
  std::vector<std::optional<PruneReport>> reports;
  VOSTREL_CHECK(try_reserve(reports, folds.size(), "fold reports"));
  for (FoldReport& f : folds) reports.emplace_back(std::move(f.report));
  const auto start = std::chrono::steady_clock::now();
  // The result is held in a variable so that the timing line is written for a failed aggregation
  // too.
  Result<PruneSelection> selection =
      aggregate_prune_selection(std::move(a.full_supports), reports, a.min_stability, a.min_mean_gain, a.drop_z,
                                a.keep_budget, a.fold_fidelity, prune_main_effects);
  profile_line(start, "selection aggregate");
  return selection;
}

PyObject* selection_result(PruneSelection&& sel) {
  Ref keep = Ref::steal(PyList_New(static_cast<Py_ssize_t>(sel.keep.size())));
  if (!keep) return nullptr;
  for (std::size_t i = 0; i < sel.keep.size(); ++i) {
    PyObject* ids = feature_set_list(sel.keep[i]);
    // PyList_SetItem owns ids from the call on, also when it fails, so the error path must not
    // release it again.
    if (ids == nullptr || PyList_SetItem(keep.get(), static_cast<Py_ssize_t>(i), ids) < 0) return nullptr;
  }
  Ref report = Ref::steal(PyUnicode_FromStringAndSize(sel.report.data(), static_cast<Py_ssize_t>(sel.report.size())));
  if (!report) return nullptr;
  // PyTuple_Pack takes references of its own, so both Refs keep theirs and drop them on return.
  return PyTuple_Pack(2, keep.get(), report.get());
}

}  // namespace

PyObject* booster_fit_prune_folds(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, std::size(kFoldsParams)> s{};
  if (!extract_fastcall(kFoldsDesc, args, nargs, kwnames, s)) return nullptr;
  const std::span<PyObject* const> slots(s);
  Typed t;
  PruneFoldJob job;
  // Declared after job and therefore destroyed first, so job.cat_x still exists when this ends,
  // also on a failed conversion.
  const FreedAtEnd freed(job.cat_x);
  // Must precede the conversions, which leave a parameter at this value when its argument is
  // absent.
  job.params = default_fold_params();
  // The offsets follow the name table: 4 and 13 slots reach 17, the single es_holdout makes 18,
  // and the last 2 end at 20.
  if (!convert_head(slots.subspan(0, 4), t, job) || !convert_body(slots.subspan(4, 13), t, job) ||
      !convert_es_holdout(s[17], job.es_holdout) || !convert_tail(slots.subspan(18, 2), job))
    return nullptr;
  if (!marshal(self, std::move(t), job)) return nullptr;
  // The fold phase picks its own pool (fit_pool_width, else n_jobs) inside.
  return interruptible_call(
      [&] { return prune_folds_without_gil(job); },
      [&](std::vector<FoldText>&& texts) { return fold_text_list(job.k_folds, std::move(texts)); });
}

PyObject* booster_fit_prune_selection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, std::size(kSelectionParams)> s{};
  if (!extract_fastcall(kSelectionDesc, args, nargs, kwnames, s)) return nullptr;
  const std::span<PyObject* const> slots(s);
  Typed t;
  PruneFoldJob job;
  const FreedAtEnd freed(job.cat_x);
  job.params = default_fold_params();
  SelectionArgs a;
  // Conversion again follows signature order, with full_supports read between head and body, so
  // the body starts at slot 5 and ends before slot 18.
  if (!convert_head(slots.subspan(0, 4), t, job) ||
      !convert_arg(s[4], "full_supports", to_u32_vec_list, a.full_supports) ||
      !convert_body(slots.subspan(5, 13), t, job) ||
      !convert_default(s[18], "min_stability", to_f64, a.min_stability) ||
      !convert_default(s[19], "min_mean_gain", to_f64, a.min_mean_gain) ||
      !convert_es_holdout(s[20], job.es_holdout) || !convert_opt_arg(s[21], "drop_z", to_f64, a.drop_z) ||
      !convert_default(s[22], "keep_budget", to_u64, a.keep_budget) || !convert_tail(slots.subspan(23, 2), job) ||
      !convert_default(s[25], "fold_fidelity", to_bool, a.fold_fidelity) ||
      !convert_default(s[26], "prune_main_effects", to_bool, job.params.prune_main_effects))
    return nullptr;
  if (!marshal(self, std::move(t), job)) return nullptr;
  // The job and the selection arguments are moved into the work, so it can run only once. The
  // folds method lends its job instead, because its result step still reads k_folds.
  return interruptible_call(
      [&] { return prune_selection_without_gil(std::move(job), std::move(a)); },
      [](PruneSelection&& sel) { return selection_result(std::move(sel)); });
}

}  // namespace vostrel::py
