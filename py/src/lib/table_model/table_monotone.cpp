// `_TableModel.enforce_monotone`: arguments converted under the lock, the
// projection in a pool of its own (or on the calling thread) with the lock
// released, the new model wrapped under the lock again.
#include "lib/table_model/table_monotone.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/freed_unlocked.hpp"
#include "bind/ref.hpp"
#include "bind/types.hpp"
#include "engine/boost/fit_checks.hpp"
#include "lib/common/arrays.hpp"
#include "lib/common/decomposition_args.hpp"
#include "lib/call_shapes.hpp"
#include "lib/error_map.hpp"
#include "lib/booster/fit_args.hpp"
#include "lib/common/fit_exposure.hpp"
#include "lib/common/model_report.hpp"
#include "lib/common/serve_design.hpp"
#include "lib/table_model/table_model.hpp"
#include "loss/recorded.hpp"
#include "monotone/projection.hpp"

namespace vostrel::py {

// Makes a tables-only model monotone in chosen raw features and returns the new model with its
// report. The Python arguments become one `MonotoneArgs`. The work then binds the rows to the
// model's own grids, picks the loss from the objective recorded in the model's schema and hands
// both to `enforce_monotone`. `Projected` carries the outcome back to the step that builds Python
// objects. Errors found during conversion leave a Python exception set, while errors of the work
// travel as a `Result` until the call shape receives them.
const char* const kEnforceMonotoneDoc = VOSTREL_TEXT_SIGNATURE(
    "enforce_monotone", "$self, x, h, monotone, y, weight, exposure=None, cat_x=None, reanchor=True, n_jobs=None",
    "Project the model onto per-feature monotone constraints and return `(model, report_json)`.\n"
    "\n"
    "`monotone` holds one sign per raw feature in native order: +1 rising, -1 falling, 0 free.\n"
    "Each constrained main effect is made monotone by weighted pool-adjacent-violators, the\n"
    "feature's interaction tables are clipped where the main effect cannot absorb their\n"
    "wrong-way steps and re-purified, and the result is checked in every configuration of the\n"
    "partner features. `x`, `cat_x`, `y`, `weight` and `exposure` are the training data, `h`\n"
    "the loss curvature per row at the model's score (float64). When anything changed and\n"
    "`reanchor` is set, the intercept is re-anchored so the weighted predicted total matches\n"
    "the observed total again. A model whose every constrained family already passes comes\n"
    "back unchanged, as a new object; this object never changes. The report holds one entry\n"
    "per constrained feature with its certificate (\"exact\" or \"bound\").");

namespace {

constexpr const char* kParams[] = {"x", "h", "monotone", "y", "weight", "exposure", "cat_x", "reanchor", "n_jobs"};
// The first five names are required, and the other four may be left out. The slot numbers in
// `convert` and in the entry point follow the order of `kParams`, so a name inserted in the middle
// shifts them.
constexpr FnDesc kDesc{"_TableModel.enforce_monotone", kParams, 5};

// The vectors own their values because the work reads them after the interpreter lock is released,
// when other Python code could change the caller's arrays.
struct MonotoneArgs {
  XColumns x;
  std::vector<double> h;
  std::vector<float> y;
  std::vector<float> weight;
  std::optional<std::vector<float>> offset;  // ln(exposure)
  LabelColumns labels;
  std::vector<MonotoneConstraint> constraints;
  bool reanchor = true;
};

// Checks dtype and dimension count before any values are read. A mismatch is reported together
// with the argument's name.
bool typed(PyObject* obj, int ndim, const char* name, bool f64 = false) {
  if (f64 ? check_f64_array_equiv(obj, ndim, name) : check_f32_array(obj, ndim, name)) return true;
  note_processing(name);
  return false;
}

// Steps in parameter order: typed extraction, the copies, the constraint list.
bool convert(std::span<PyObject*> s, bool read_labels, MonotoneArgs& a) {
  std::vector<std::int8_t> signs;
  // Type errors come up in parameter order, and before the row data are copied: a wrong `weight`
  // dtype is reported without first extracting a large `x`.
  if (!typed(s[0], 2, "x") || !typed(s[1], 1, "h", true) || !convert_arg(s[2], "monotone", to_i8_vec, signs) ||
      !typed(s[3], 1, "y") || !typed(s[4], 1, "weight") || (!is_absent(s[5]) && !typed(s[5], 1, "exposure"))) {
    return false;
  }
  if (!convert_cat_x_arg(s[6], read_labels, a.labels)) return false;
  std::span<const double> h;
  if (!extract_x_matrix(s[0], a.x) || !contiguous_f64_slice(s[1], "h", h)) return false;
  // The span points into the NumPy buffer, so the values are copied out while the lock is still
  // held.
  a.h.assign(h.begin(), h.end());
  if (!contiguous_f32_copy(s[3], "y", a.y) || !contiguous_f32_copy(s[4], "weight", a.weight)) return false;
  if (!is_absent(s[5])) {
    std::vector<float> exposure;
    if (!contiguous_f32_copy(s[5], "exposure", exposure)) return false;
    // Refused before the logarithm: ln of 0, a negative or NaN would pass silently.
    Result<std::vector<float>> offset = log_exposure_offsets(exposure, exposure.size());
    if (!offset) {
      raise_core_error(std::move(offset).error());
      return false;
    }
    a.offset = std::move(*offset);
  }
  // Zero entries are dropped but positions are kept: `[1, 0, -1]` gives feature 0 rising and
  // feature 2 falling.
  for (std::size_t i = 0; i < signs.size(); ++i) {
    if (signs[i] == 0) continue;
    // Tested before the cast, which would otherwise wrap a large index onto a low feature.
    if (i > std::numeric_limits<std::uint32_t>::max()) {
      PyErr_SetString(PyExc_ValueError, "too many features for monotone");
      return false;
    }
    a.constraints.push_back(MonotoneConstraint{static_cast<std::uint32_t>(i), signs[i] > 0});
  }
  return true;
}

// Plain C++ values, so the work can create and move them without the lock.
struct Projected {
  TableModel model;
  std::string report;
};

}  // namespace

PyObject* table_model_enforce_monotone(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 9> slots{};
  if (!extract_fastcall(kDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // A copy of the record, whose shared handle keeps the model alive for the whole call.
  const PyTableModel handle = record_of<PyTableModel>(self);
  MonotoneArgs a;
  if (!convert(slots, reads_categorical_columns(*handle.model), a)) return nullptr;
  if (!is_absent(slots[7]) && !convert_arg(slots[7], "reanchor", to_bool, a.reanchor)) return nullptr;
  std::optional<std::size_t> n_jobs;
  if (!convert_opt_arg(slots[8], "n_jobs", to_usize, n_jobs)) return nullptr;
  // Without re-anchoring the projection reads neither y nor weight.
  if (!check_fit_exposure(handle.fitted_with_exposure, a.reanchor, a.offset.has_value())) return nullptr;

  // Captures the locals by reference, so this frame has to outlive the work. It must not touch
  // Python objects.
  auto work = [&]() -> Result<Projected> {
    const TableModel& model = *handle.model;
    const BinnedMatrix design =
        VOSTREL_TRY(marshal_design(model, a.x.columns, a.labels ? &*a.labels : nullptr, nullptr));
    const RecordedObjective recorded = VOSTREL_TRY(recorded_objective(model.schema.objective));
    // Kept as a named local because the selected loss is used during the whole `enforce_monotone`
    // call.
    const ObjectiveTable table(recorded.tweedie_rho);
    MonotoneInputs inputs;
    inputs.y = a.y;
    inputs.weight = a.weight;
    inputs.offset = view(a.offset);
    inputs.h = a.h;
    inputs.reanchor = a.reanchor;
    MonotoneEnforcement done =
        VOSTREL_TRY(enforce_monotone(model, design, table.select(recorded.loss), a.constraints, inputs));
    std::string report = VOSTREL_TRY(write_monotone_report_json(done.report));
    return Projected{std::move(done.model), std::move(report)};
  };
  // The second callback builds the Python pair. It passes on the exposure record, so a later
  // re-anchoring of the new model is checked as it is for this one.
  return interruptible_call([&] { return parallel::run_one_off(n_jobs, work); }, [&](Projected&& p) -> PyObject* {
    return model_report_pair(std::move(p.model), p.report, handle.fitted_with_exposure);
  });
}

}  // namespace vostrel::py
