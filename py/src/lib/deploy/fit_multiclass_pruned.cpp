// `_Booster.fit_multiclass_pruned`: the one-call multiclass deploy. The 41
// arguments are converted and the design copied once under the lock; the
// checks and the whole pipeline run with the lock released, on one pool.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/freed_unlocked.hpp"
#include "bind/gil.hpp"
#include "bind/ref.hpp"
#include "bind/types.hpp"
#include "lib/common/arrays.hpp"
#include "lib/booster/booster.hpp"
#include "lib/call_shapes.hpp"
#include "lib/deploy/deploy_pipeline.hpp"
#include "lib/error_map.hpp"
#include "lib/booster/fit_args.hpp"
#include "lib/common/keywords.hpp"
#include "lib/multiclass/multiclass_table_model.hpp"
#include "parallel/serve.hpp"

namespace vostrel::py {

// The defaults here are text for Python's signature display. The value really used for an absent
// argument is the member's initial value in Converted or its job, such as laplace = 1.0f, so a
// changed default has to be changed in both places.
const char* const booster_fit_multiclass_pruned_doc = VOSTREL_TEXT_SIGNATURE(
    "fit_multiclass_pruned",
    "$self, x, y, n_classes, class_labels, sel_rows, weight=None, feature_names=None, monotone=None, cat_x=None, "
    "ref_measure=None, laplace=1.0, measure_floor=0.001, se_rule=0.0, lambda_boxes=0.0, n_folds=5, es_holdout=None, "
    "deploy_es_holdout=None, prune_guard_min_rows=500, sel_bags=1, box_budget=0, lambda_tables=0.0, table_budget=0, "
    "table_min_arity=3, fold_of=None, k_folds=0, fold_es_holdout=None, fold_es_patience=None, min_stability=0.5, "
    "min_mean_gain=0.0, drop_z=None, keep_budget=0, bag_groups=None, ranked_path=False, path_steps=32, "
    "path_fraction=1.0, band_tolerance=None, band_deviance_cap=0.001, path_tolerance=0.0, prune_main_effects=False, "
    "path_min_share=0.0, rebalance=False",
    "Fit a native softmax model on the complement of `sel_rows` and prune its per-class banks with one keep-set\n"
    "shared by every class, selected on those held-out rows. The full design crosses the Python boundary once;\n"
    "row gathering, fitting, full-data serving and pruning run on one bounded worker pool.");

namespace {

// The position in this table is the slot number: convert_arguments and marshal_arrays read s[i] by
// literal index, and error texts take the name from kParams[i]. For example 23 is fold_of and 31
// is bag_groups, so a name put in the middle shifts the literals after it.
constexpr const char* kParams[] = {
    "x",             "y",
    "n_classes",     "class_labels",
    "sel_rows",      "weight",
    "feature_names", "monotone",
    "cat_x",         "ref_measure",
    "laplace",       "measure_floor",
    "se_rule",       "lambda_boxes",
    "n_folds",       "es_holdout",
    "deploy_es_holdout", "prune_guard_min_rows",
    "sel_bags",      "box_budget",
    "lambda_tables", "table_budget",
    "table_min_arity", "fold_of",
    "k_folds",       "fold_es_holdout",
    "fold_es_patience", "min_stability",
    "min_mean_gain", "drop_z",
    "keep_budget",   "bag_groups",
    "ranked_path",   "path_steps",
    "path_fraction", "band_tolerance",
    "band_deviance_cap", "path_tolerance",
    "prune_main_effects", "path_min_share",
    "rebalance",
};
// Stops the build when a name is added or removed without a look at the slot numbers. Two swapped
// names keep the count at 41 and pass, so the order still has to be checked by hand.
static_assert(std::size(kParams) == 41);
// The 5 matches the leading parameters that have no default in the signature, x to sel_rows.
constexpr FnDesc kDesc{"_Booster.fit_multiclass_pruned", kParams, 5};

// A parameter with a non-None default: absent keeps the default.
template <class T, class Conv>
bool conv(PyObject* const* s, std::size_t i, Conv c, T& out) {
  // A null slot means the argument was not passed, and out keeps its initial value. An explicit
  // None is a real object, so it goes on to the converter like any other value.
  if (s[i] == nullptr) return true;
  return convert_arg(s[i], kParams[i], c, out);
}

template <class T, class Conv>
bool conv_opt(PyObject* const* s, std::size_t i, Conv c, std::optional<T>& out) {
  // There is no null test here as in conv: the slot is handed on as it is, and convert_opt_arg
  // deals with an absent one.
  return convert_opt_arg(s[i], kParams[i], c, out);
}

// A sequence of bools as one byte per entry.
bool conv_mask(PyObject* const* s, std::size_t i, std::optional<std::vector<std::uint8_t>>& out) {
  // std::vector<bool> packs its entries into bits and offers no plain array of them, so the flags
  // are copied to bytes: [True, False] becomes {1, 0}.
  std::optional<std::vector<bool>> flags;
  if (!conv_opt(s, i, to_bool_vec, flags)) return false;
  // Without flags out stays unset, which keeps "no mask given" distinct from an empty mask.
  if (flags) out.emplace(flags->begin(), flags->end());
  return true;
}

// A typed NumPy argument whose default is None; its layout is checked when copied.
bool typed(PyObject* const* s, std::size_t i, bool (*check)(PyObject*, const char*)) {
  if (is_absent(s[i]) || check(s[i], kParams[i])) return true;
  note_processing(kParams[i]);
  return false;
}

// These two fix the number of dimensions, so that the check has the two-argument shape that typed
// accepts.
bool check_f32_1d(PyObject* obj, const char* name) { return check_f32_array(obj, 1, name); }
bool check_f32_2d(PyObject* obj, const char* name) { return check_f32_array(obj, 2, name); }

// Reads the rows as size_t first and then copies them to 64-bit values; when the conversion fails,
// out is left as it was.
bool to_u64_vec(PyObject* obj, std::vector<std::uint64_t>& out) {
  std::vector<std::size_t> rows;
  if (!to_usize_vec(obj, rows)) return false;
  out.assign(rows.begin(), rows.end());
  return true;
}

// Steps 1 (types in table order) of the binding; the arrays stay borrowed.
struct Converted {
  DeployJob job;
  // These three stay raw until marshal_arrays hands them together to parse_ref_measure, so a bad
  // measure is reported after any error from copying the arrays.
  std::optional<std::string> ref_measure;
  float laplace = 1.0f;
  float measure_floor = 0.001f;
};

// The && chain stops at the first failure, so with two bad arguments the one with the lower slot
// number is reported. The job may then be partly filled and must be dropped.
bool convert_arguments(PyObject* const* s, Converted& c) {
  DeployJob& j = c.job;
  PruneParams& p = j.prune_options;
  // For the NumPy slots 0, 1, 5, 23 and 31 this step is a type check; their values are copied
  // later by marshal_arrays.
  return typed(s, 0, check_f32_2d) && typed(s, 1, check_f32_1d) &&   //
         conv(s, 2, to_u64, j.n_classes) &&                             //
         conv(s, 3, to_str_vec, j.class_labels) &&                      //
         conv(s, 4, to_u64_vec, j.sel_rows) &&                          //
         typed(s, 5, check_f32_1d) &&                                   //
         conv_opt(s, 6, to_str_vec, j.feature_names) &&                 //
         conv_opt(s, 7, to_i8_vec, j.monotone) &&                       //
         conv_opt(s, 8, to_label_columns, j.cat_x) &&                   //
         conv_opt(s, 9, to_utf8, c.ref_measure) &&                      //
         conv(s, 10, to_f32, c.laplace) &&                              //
         conv(s, 11, to_f32, c.measure_floor) &&                        //
         conv(s, 12, to_f64, p.se_rule) &&                              //
         conv(s, 13, to_f64, p.lambda_boxes) &&                         //
         conv(s, 14, to_u64, j.n_folds) &&                              //
         conv_mask(s, 15, j.es_holdout) &&                              //
         conv_mask(s, 16, j.deploy_es_holdout) &&                       //
         conv(s, 17, to_u64, j.prune_guard_min_rows) &&                 //
         conv(s, 18, to_u16, j.sel_bags) &&                             //
         conv(s, 19, to_u64, j.box_budget) &&                           //
         conv(s, 20, to_f64, p.lambda_tables) &&                        //
         conv(s, 21, to_u64, j.table_budget) &&                         //
         conv(s, 22, to_u8, p.table_min_arity) &&                       //
         typed(s, 23, check_i64_array) &&                               //
         conv(s, 24, to_u64, j.k_folds) &&                              //
         conv_mask(s, 25, j.fold_es_holdout) &&                         //
         conv_opt(s, 26, to_u32, j.fold_es_patience) &&                 //
         conv(s, 27, to_f64, j.min_stability) &&                        //
         conv(s, 28, to_f64, j.min_mean_gain) &&                        //
         conv_opt(s, 29, to_f64, j.drop_z) &&                           //
         conv(s, 30, to_u64, j.keep_budget) &&                          //
         typed(s, 31, check_u32_array) &&                               //
         conv(s, 32, to_bool, j.ranked_path) &&                         //
         conv(s, 33, to_u64, j.path_steps) &&                           //
         conv(s, 34, to_f64, j.path_fraction) &&                        //
         conv_opt(s, 35, to_f64, j.band_tolerance) &&                   //
         conv(s, 36, to_f64, j.band_deviance_cap) &&                    //
         conv(s, 37, to_f64, j.path_tolerance) &&                       //
         conv(s, 38, to_bool, p.prune_main_effects) &&                  //
         conv(s, 39, to_f64, j.path_min_share) &&                       //
         conv(s, 40, to_bool, j.rebalance);
}

// Step 3: the copies, in their fixed order; false with the error raised.
bool marshal_arrays(PyObject* const* s, const PyBooster& state, Converted& c) {
  // The order decides which error a caller sees first: bag_groups, fold_of, x, the feature count,
  // y, weight, then the reference measure.
  DeployJob& j = c.job;
  if (!is_absent(s[31])) {
    // The optional is engaged just for a given array, so an unset bag_groups stays different from
    // an empty one.
    j.bag_groups.emplace();
    if (!uint32_array_to_vec(s[31], "bag_groups", *j.bag_groups)) return false;
  }
  if (!is_absent(s[23])) {
    j.fold_of.emplace();
    if (!int64_array_to_vec(s[23], "fold_of", *j.fold_of)) return false;
  }
  XColumns cols;
  if (!extract_x_matrix(s[0], cols)) return false;
  // A design with no numeric columns is accepted when cat_x brings at least one, so x of shape (n,
  // 0) with one label column passes. The test has to come before the columns are moved into the
  // job.
  if (cols.columns.empty() && (!j.cat_x || j.cat_x->empty())) {
    raise_core_error(CoreError::invalid_input("x must contain at least one feature (numeric or categorical)"));
    return false;
  }
  j.x = std::move(cols.columns);
  if (!float32_array_to_vec(s[1], "y", j.y)) return false;
  if (!is_absent(s[5])) {
    j.weight.emplace();
    if (!float32_array_to_vec(s[5], "weight", *j.weight)) return false;
  }
  // The worker reads its settings from job.config and not from the Python object, which it could
  // not rely on once the lock is released.
  j.config = state;
  // The view points into c.ref_measure, which outlives the parse call.
  const auto text = c.ref_measure ? std::optional<std::string_view>(*c.ref_measure) : std::nullopt;
  Result<RefMeasure> measure = parse_ref_measure(text, c.laplace, c.measure_floor);
  if (!measure) {
    raise_core_error(std::move(measure).error());
    return false;
  }
  j.reference = *measure;
  return true;
}

// Steps 4 and 5 with the lock released: the checks, then the pipeline in a
// pool of fit_pool_width, else n_jobs, else on this thread.
Result<DeployResult> multiclass_pruned_worker(DeployJob job) {
  // Both are read before the job is moved into deploy_fit, since they are needed to choose the
  // pool it runs in.
  const auto width = job.config.fit_pool_width;
  const auto n_jobs = job.config.n_jobs;
  // A failed check returns its error from here, before the pool is entered.
  VOSTREL_CHECK(complete_deploy_job(job));
  // The lambda moves the job out of this frame, so it can run just once.
  return parallel::run_in_fit_pool(width, n_jobs, [&] { return deploy_fit(std::move(job)); });
}

PyObject* prepare_multiclass_pruned(PyObject* self, PyObject* const* s) {
  Converted c;
  // Declared after c and therefore destroyed before it, while the cat_x it was given still exists.
  const FreedAtEnd freed(c.job.cat_x);
  if (!convert_arguments(s, c)) return nullptr;
  // Fetched after the conversions, because reading a sequence argument can run Python code.
  const PyBooster& state = booster_state(self);
  // Once per process, before any value is checked; never compared later.
  prepare_fit(state.n_jobs ? std::optional<std::size_t>(*state.n_jobs) : std::nullopt);
  if (!marshal_arrays(s, state, c)) return nullptr;
  return interruptible_call([&] { return multiclass_pruned_worker(std::move(c.job)); },
                            [](DeployResult&& result) -> PyObject* {
                              // Each Ref owns its object, so the model is released if the report
                              // string cannot be made.
                              Ref model = Ref::steal(wrap_multiclass_table_model(std::move(result.model)));
                              if (!model) return nullptr;
                              Ref report = Ref::steal(PyUnicode_FromStringAndSize(
                                  result.report.data(), static_cast<Py_ssize_t>(result.report.size())));
                              if (!report) return nullptr;
                              // PyTuple_Pack takes references of its own. The two Refs drop theirs
                              // on return, which leaves the tuple as the owner of both, or frees
                              // both if the tuple fails.
                              return PyTuple_Pack(2, model.get(), report.get());
                            });
}

}  // namespace

PyObject* booster_fit_multiclass_pruned(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The braces set each slot to null, which is how conv recognises an argument that was not
  // passed.
  std::array<PyObject*, std::size(kParams)> s{};
  if (!extract_fastcall(kDesc, args, nargs, kwnames, s)) return nullptr;
  return prepare_multiclass_pruned(self, s.data());
}

}  // namespace vostrel::py
