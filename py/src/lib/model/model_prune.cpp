/*
 * Prunes a fitted model on the caller's held-out rows and hands back a table model with its report
 * text. Control runs one way: the keyword slots are filled, convert turns them into an owned
 * PruneArgs, the exposure check compares them with how the model was fitted, and a worker lambda
 * then bins the rows, selects the loss and runs the engine. The worker reads only PruneArgs and
 * the shared handle, and a second lambda builds the Python pair from its result.
 */
#include "lib/model/model_prune.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/freed_unlocked.hpp"
#include "bind/ref.hpp"
#include "lib/common/arrays.hpp"
#include "lib/call_shapes.hpp"
#include "lib/common/decomposition_args.hpp"
#include "lib/common/fit_exposure.hpp"
#include "lib/error_map.hpp"
#include "lib/model/model.hpp"
#include "lib/model/model_keepset.hpp"
#include "lib/common/model_report.hpp"
#include "lib/common/serve_design.hpp"
#include "lib/table_model/table_model.hpp"
#include "loss/loss.hpp"
#include "loss/recorded.hpp"
#include "prune/prune_model.hpp"
#include "report/prune_reports.hpp"

namespace vostrel::py {
namespace {

// This order is the slot order. convert reads s[0] to s[12] by position, so a new name in the
// middle shifts each later index, and the 13 slots of the entry point must grow with it.
constexpr const char* kParams[] = {"x",        "y",       "weight",       "sel_rows", "ref_measure",
                                   "laplace",  "measure_floor", "se_rule", "lambda_boxes", "n_folds",
                                   "reanchor", "exposure", "cat_x"};
// The 4 matches the parameters that have no default in the signature text: x, y, weight and
// sel_rows.
constexpr FnDesc kDesc{"_Model.prune_to_tables", kParams, 4};

// Everything the engine call reads, owned.
struct PruneArgs {
  XColumns x;
  std::vector<float> y;
  std::vector<float> weight;
  std::optional<std::vector<float>> offset;
  std::vector<std::uint64_t> sel_rows;
  RefMeasure measure;
  // The initial values here and on n_folds and reanchor are the working defaults, as convert
  // leaves a member alone when its slot is absent. They have to agree with the signature text.
  double se_rule = 1.0;
  double lambda_boxes = 0.0;
  std::uint64_t n_folds = 5;
  bool reanchor = true;
  LabelColumns labels;
};

// Looks at the type and the dimension only. The data is copied later, so a wrong type in a late
// argument is reported before x is copied.
bool typed_1d(PyObject* slot, const char* name) {
  if (check_f32_array(slot, 1, name)) return true;
  note_processing(name);
  return false;
}

// The raw types in parameter order, then the copies and conversions.
bool convert(std::span<PyObject* const> s, bool read_labels, PruneArgs& a) {
  PyObject* x = nullptr;
  std::optional<std::string> ref_measure;
  float laplace = 1.0f;
  float measure_floor = 0.001f;
  PyObject* exposure = nullptr;
  if (!convert_x_arg(s[0], x) || !typed_1d(s[1], "y") || !typed_1d(s[2], "weight") ||
      !convert_arg(s[3], "sel_rows", to_u64_vec, a.sel_rows) || !convert_text_arg(s[4], "ref_measure", ref_measure) ||
      !convert_f32_arg(s[5], "laplace", laplace) || !convert_f32_arg(s[6], "measure_floor", measure_floor))
    return false;
  if (!is_absent(s[7]) && !convert_arg(s[7], "se_rule", to_f64, a.se_rule)) return false;
  if (!is_absent(s[8]) && !convert_arg(s[8], "lambda_boxes", to_f64, a.lambda_boxes)) return false;
  if (!is_absent(s[9]) && !convert_arg(s[9], "n_folds", to_u64, a.n_folds)) return false;
  if (!is_absent(s[10]) && !convert_arg(s[10], "reanchor", to_bool, a.reanchor)) return false;
  if (!convert_mass_array_arg(s[11], "exposure", exposure) || !convert_cat_x_arg(s[12], read_labels, a.labels))
    return false;

  // When several arrays are bad, this order decides which error the caller sees. Exposure becomes
  // a log offset: 1.0 gives 0 and 2.0 gives about 0.693.
  if (!extract_x_matrix(x, a.x) || !contiguous_f32_copy(s[1], "y", a.y) ||
      !contiguous_f32_copy(s[2], "weight", a.weight) || !exposure_offsets(exposure, a.offset))
    return false;
  return reference_measure(ref_measure, laplace, measure_floor, a.measure);
}

// Carries both results out of the worker as plain C++ values, so no Python object is created
// there.
struct Pruned {
  TableModel model;
  std::string report;
};

}  // namespace

PyObject* model_prune_to_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 13> slots{};
  if (!extract_fastcall(kDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // Copying the shared pointer keeps the model alive for both lambdas below.
  std::shared_ptr<const ModelHandle> h = record_of<PyModel>(self).handle;
  PruneArgs a;
  // The held-out rows' deviance scores y whether or not the result is re-anchored.
  if (!convert(slots, reads_categorical_columns(h->model), a) ||
      !check_fit_exposure(h->fitted_with_exposure, true, a.offset.has_value()))
    return nullptr;

  // No pool of its own: the engine's loops run on the default pool.
  auto work = [&]() -> Result<Pruned> {
    const BinnedMatrix design =
        VOSTREL_TRY(build_binned_design(h->model, a.x.columns, a.labels ? &*a.labels : nullptr));
    const RecordedObjective recorded = VOSTREL_TRY(recorded_objective(h->model.schema.objective));
    // A local of the worker, so it outlives the engine call that uses the selected loss.
    const ObjectiveTable table(recorded.tweedie_rho);
    PruneInputs in;
    in.y = a.y;
    in.w = a.weight;
    // A view into a, which stays on the outer frame until the call returns. Without exposure the
    // offset is left unset.
    if (a.offset) in.offset = std::span<const float>(*a.offset);
    in.measure = a.measure;
    in.reanchor = a.reanchor;
    in.sel_rows = a.sel_rows;
    in.n_folds = a.n_folds;
    // The last three values are fixed here and can't be set from Python.
    in.params = PruneParams{a.se_rule, a.lambda_boxes, 0.0, 3, false};
    PrunedModel pruned = VOSTREL_TRY(prune_model_to_tables(h->model, design, table.select(recorded.loss), in));
    // Written inside the worker, so a failure to produce the text is returned in the same way as
    // an engine failure.
    std::string text = VOSTREL_TRY(report::prune_report_text(pruned.report));
    return Pruned{std::move(pruned.model), std::move(text)};
  };
  return interruptible_call(work, [&](Pruned&& p) -> PyObject* {
    return model_report_pair(std::move(p.model), p.report, h->fitted_with_exposure);
  });
}

}  // namespace vostrel::py
