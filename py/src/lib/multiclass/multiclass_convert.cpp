// The conversions run with the lock released. `to_tables` and
// `mc_apply_keepset` take no n_jobs and check no fork guard: their loops run on
// the process default pool, which the pool layer rebuilds in a forked child.
// `prune_to_tables` takes the serving shape.
#include "lib/multiclass/multiclass_convert.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/freed_unlocked.hpp"
#include "bind/ref.hpp"
#include "lib/common/arrays.hpp"
#include "lib/call_shapes.hpp"
#include "lib/common/decomposition_args.hpp"
#include "lib/error_map.hpp"
#include "lib/common/keywords.hpp"
#include "lib/common/model_report.hpp"
#include "lib/multiclass/multiclass_model.hpp"
#include "lib/multiclass/multiclass_table_model.hpp"
#include "lib/common/serve_design.hpp"
#include "prune/multiclass_banks.hpp"
#include "prune/multiclass_keepset.hpp"
#include "prune/multiclass_prune.hpp"
#include "report/prune_reports.hpp"

namespace vostrel::py {
namespace {

// The order of these names fixes the slot indices the method reads and has to match the signature
// text in the header. The last number in the descriptor counts the required leading arguments,
// here x and weight.
constexpr const char* kToTablesParams[] = {"x", "weight", "cat_x", "ref_measure", "laplace", "measure_floor"};
constexpr FnDesc kToTablesDesc{"_MultiClassModel.to_tables", kToTablesParams, 2};
// Slots 0 to 3, that is x, y, weight and keep, are required; the optional ones start at slot 4.
constexpr const char* kKeepsetParams[] = {"x",     "y",           "weight",  "keep",
                                          "cat_x", "ref_measure", "laplace", "measure_floor"};
constexpr FnDesc kKeepsetDesc{"_MultiClassModel.mc_apply_keepset", kKeepsetParams, 4};
// Here cat_x and n_jobs come last, at slots 10 and 11, not right after the required arguments as
// cat_x does in the other two methods. Moving a name means renumbering the slots below.
constexpr const char* kPruneParams[] = {"x",       "labels",        "weight",  "sel_rows",
                                        "ref_measure", "laplace",   "measure_floor", "se_rule",
                                        "lambda_boxes", "n_folds",  "cat_x",   "n_jobs"};
constexpr FnDesc kPruneDesc{"_MultiClassModel.prune_to_tables", kPruneParams, 4};

// Checks the array's type and rank without copying it, so a wrongly typed argument is reported
// before any array data is copied. The copy follows in contiguous_f32_copy.
bool typed_1d(PyObject* slot, const char* name) {
  if (check_f32_array(slot, 1, name)) return true;
  note_processing(name);
  return false;
}

// The reference-measure group (ref_measure, laplace, measure_floor), typed.
struct MeasureArgs {
  // Empty when the caller names no measure; parse_measure then hands the parser nullopt, and the
  // choice of default is left to it. The two numbers below repeat the defaults of the signature
  // text.
  std::optional<std::string> ref_measure;
  float laplace = 1.0f;
  float measure_floor = 0.001f;
};

// Stops at the first argument that fails, so the Python error raised is the one for the earliest
// bad argument in signature order.
bool convert_measure_args(PyObject* ref_measure, PyObject* laplace, PyObject* measure_floor, MeasureArgs& out) {
  return convert_text_arg(ref_measure, "ref_measure", out.ref_measure) &&
         convert_f32_arg(laplace, "laplace", out.laplace) &&
         convert_f32_arg(measure_floor, "measure_floor", out.measure_floor);
}

// Kept apart from the type conversion so that the measure's values are judged only after the
// arrays are copied. The view borrows the string in `m`, which has to outlive the call.
bool parse_measure(const MeasureArgs& m, RefMeasure& out) {
  const auto text = m.ref_measure ? std::optional<std::string_view>(*m.ref_measure) : std::nullopt;
  return take(parse_ref_measure(text, m.laplace, m.measure_floor), out);
}

// What every worker reads, owned: nothing is read from Python objects once
// the lock is released.
struct ConvertInputs {
  XColumns x;
  LabelColumns labels;  // cat_x
  std::vector<float> weight;
  RefMeasure measure;
};

// The empty check has to come first because the design is built from classes[0]. Absent category
// labels are passed on as a null pointer.
Result<BinnedMatrix> class_zero_design(const MultiClassModel& mc, const ConvertInputs& in) {
  if (mc.classes.empty()) return fail(CoreError::internal("multiclass model has no classes"));
  // Every class has the grids and provenance of the first: one design serves all.
  return build_binned_design(mc.classes[0], in.x.columns, in.labels ? &*in.labels : nullptr);
}

// Creates a Python object, so it belongs in the result step of the call and not in the worker,
// which runs without the lock.
PyObject* wrap_tables(MultiClassTableModel&& model) { return wrap_multiclass_table_model(std::move(model)); }

}  // namespace

// Needs no labels, unlike the other two conversions, because the intercepts are kept as they are.
// Nothing from Python is used after the conversions: the worker sees only `in` and the model
// handle.
PyObject* multiclass_model_to_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 6> slots{};
  if (!extract_fastcall(kToTablesDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // Sharing ownership keeps the model alive while the lock is released, even if the Python object
  // is dropped by another thread.
  std::shared_ptr<const MultiClassHandle> h = record_of<PyMultiClassModel>(self).handle;
  PyObject* x = nullptr;
  ConvertInputs in;
  MeasureArgs measure;
  // Types first, data second: a bad optional argument fails here before the matrix and the weights
  // are copied below.
  if (!convert_x_arg(slots[0], x) || !typed_1d(slots[1], "weight") ||
      !convert_cat_x_arg(slots[2], reads_categorical_columns(h->model), in.labels) ||
      !convert_measure_args(slots[3], slots[4], slots[5], measure))
    return nullptr;
  if (!extract_x_matrix(x, in.x) || !contiguous_f32_copy(slots[1], "weight", in.weight)) return nullptr;
  if (!parse_measure(measure, in.measure)) return nullptr;
  auto work = [&]() -> Result<MultiClassTableModel> {
    const BinnedMatrix design = VOSTREL_TRY(class_zero_design(h->model, in));
    return multiclass_full_tables(h->model, design, in.weight, in.measure);
  };
  return interruptible_call(work, wrap_tables);
}

// Follows the same steps as to_tables, with two more inputs: the keep-set, which is the caller's
// and is not selected here, and the labels, which the joint re-anchoring of the intercepts needs.
PyObject* multiclass_model_apply_keepset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 8> slots{};
  if (!extract_fastcall(kKeepsetDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  std::shared_ptr<const MultiClassHandle> h = record_of<PyMultiClassModel>(self).handle;
  PyObject* x = nullptr;
  std::vector<std::vector<std::uint32_t>> keep_ids;
  ConvertInputs in;
  MeasureArgs measure;
  if (!convert_x_arg(slots[0], x) || !typed_1d(slots[1], "y") || !typed_1d(slots[2], "weight") ||
      !convert_arg(slots[3], "keep", to_u32_vec_list, keep_ids) ||
      !convert_cat_x_arg(slots[4], reads_categorical_columns(h->model), in.labels) ||
      !convert_measure_args(slots[5], slots[6], slots[7], measure))
    return nullptr;
  std::vector<std::uint32_t> y;
  // y arrives as float32 and is turned into class indices against the model's class count, whereas
  // prune_to_tables takes uint32 labels as they are.
  if (!extract_x_matrix(x, in.x) || !class_labels_from_y(slots[1], h->model.classes.size(), y) ||
      !contiguous_f32_copy(slots[2], "weight", in.weight))
    return nullptr;
  // Canonical supports, in the order given.
  std::vector<FeatureSet> keep;
  keep.reserve(keep_ids.size());
  // Nothing is merged here: two id lists with the same canonical support are both passed on.
  for (const std::vector<std::uint32_t>& ids : keep_ids) keep.push_back(canonical_support(ids));
  if (!parse_measure(measure, in.measure)) return nullptr;
  auto work = [&]() -> Result<MultiClassTableModel> {
    const BinnedMatrix design = VOSTREL_TRY(class_zero_design(h->model, in));
    // No fit-row bins: the rebalance is off, so they would never be read.
    return mc_apply_keepset(h->model, design, y, in.weight, in.measure, keep, std::nullopt);
  };
  return interruptible_call(work, wrap_tables);
}

// Selects the keep-set itself from sel_rows and n_folds, so it returns a report with the model. It
// is also the one conversion here with an n_jobs argument, hence prepare_fit and the serving form
// of the call.
PyObject* multiclass_model_prune_to_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  std::array<PyObject*, 12> slots{};
  if (!extract_fastcall(kPruneDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  PyObject* x = nullptr;
  std::vector<std::size_t> sel_rows;
  MeasureArgs measure;
  // se_rule defaults to 0.0 here, not the single-output 1.0; the table cost and
  // the main-effect rule are fixed.
  PruneParams pick{.se_rule = 0.0, .lambda_boxes = 0.0, .lambda_tables = 0.0, .table_min_arity = 3,
                   .prune_main_effects = false};
  // The default when the argument is omitted; it must agree with the signature text in the header.
  std::uint64_t n_folds = 5;
  ConvertInputs in;
  std::optional<std::size_t> n_jobs;
  std::shared_ptr<const MultiClassHandle> h = record_of<PyMultiClassModel>(self).handle;
  if (!convert_x_arg(slots[0], x)) return nullptr;
  if (!check_u32_array(slots[1], "labels")) {
    note_processing("labels");
    return nullptr;
  }
  if (!typed_1d(slots[2], "weight") || !convert_arg(slots[3], "sel_rows", to_usize_vec, sel_rows) ||
      !convert_measure_args(slots[4], slots[5], slots[6], measure))
    return nullptr;
  // The is_absent tests leave the defaults set above in place for omitted arguments; only a given
  // value is converted and can fail.
  if (!is_absent(slots[7]) && !convert_arg(slots[7], "se_rule", to_f64, pick.se_rule)) return nullptr;
  if (!is_absent(slots[8]) && !convert_arg(slots[8], "lambda_boxes", to_f64, pick.lambda_boxes)) return nullptr;
  if (!is_absent(slots[9]) && !convert_arg(slots[9], "n_folds", to_u64, n_folds)) return nullptr;
  if (!convert_cat_x_arg(slots[10], reads_categorical_columns(h->model), in.labels) ||
      !convert_opt_arg(slots[11], "n_jobs", to_usize, n_jobs))
    return nullptr;
  // Before any layout is checked: the fork guard's process id, and a non-zero
  // n_jobs made the process default once.
  prepare_fit(n_jobs);
  std::vector<std::uint32_t> labels;
  if (!extract_x_matrix(x, in.x) || !contiguous_u32_copy(slots[1], "labels", labels) ||
      !contiguous_f32_copy(slots[2], "weight", in.weight))
    return nullptr;
  if (!parse_measure(measure, in.measure)) return nullptr;
  // The engine checks the labels' range and every length against the rows.
  auto work = [&]() -> Result<std::pair<MultiClassTableModel, std::string>> {
    const BinnedMatrix design = VOSTREL_TRY(class_zero_design(h->model, in));
    auto pruned = VOSTREL_TRY(
        prune_multiclass_to_tables(h->model, design, labels, in.weight, in.measure, sel_rows, n_folds, pick));
    // The report is turned into text inside the worker, so this too runs without the lock, and a
    // failure here fails the whole call instead of returning a model without its report.
    std::string report = VOSTREL_TRY(report::prune_report_text(pruned.report));
    return std::pair{std::move(pruned.model), std::move(report)};
  };
  return interruptible_serving_call(n_jobs, work,
                                    [](std::pair<MultiClassTableModel, std::string>&& out) -> PyObject* {
    // Back under the lock: builds the (model, report) result, moving the model out of the pair to
    // avoid a copy.
    return model_report_pair(std::move(out.first), out.second);
  });
}

}  // namespace vostrel::py
