/*
 * Reduces a fitted model to a given list of supports and returns the result as a table model,
 * either as it stands or under limits on boxes and tables. Both methods sort their argument slots
 * into one common record, convert it to owned C++ data and check that exposure is present where it
 * is needed. They then share `run_keepset`, which builds the design and the objective and calls
 * the engine step passed to it. The methods differ in that engine step and in how they turn its
 * result into Python objects. Conversion must be complete before the run starts, because the
 * engine reads only the owned copies and the model handle.
 */
#include "lib/model/model_keepset.hpp"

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
#include "engine/boost/fit_checks.hpp"
#include "lib/common/arrays.hpp"
#include "lib/call_shapes.hpp"
#include "lib/common/decomposition_args.hpp"
#include "lib/common/fit_exposure.hpp"
#include "lib/error_map.hpp"
#include "lib/common/keywords.hpp"
#include "lib/model/model.hpp"
#include "lib/common/serve_design.hpp"
#include "lib/table_model/table_model.hpp"
#include "loss/loss.hpp"
#include "loss/recorded.hpp"
#include "prune/keepset.hpp"
#include "report/prune_reports.hpp"

namespace vostrel::py {
namespace {

constexpr const char* kParams[] = {"x",         "y",         "weight", "keep",     "ref_measure", "laplace",
                                   "measure_floor", "reanchor", "rebalance", "n_jobs", "exposure",    "cat_x"};
constexpr FnDesc kDesc{"_Model.apply_keepset", kParams, 4};
// The box arguments sit right after `keep` and the table arguments at the end, so slots 4 to 11 of
// the plain method are slots 6 to 13 here.
constexpr const char* kBudgetedParams[] = {"x",           "y",           "weight",        "keep",
                                           "box_budget",  "box_rank",    "ref_measure",   "laplace",
                                           "measure_floor", "reanchor",  "rebalance",     "n_jobs",
                                           "exposure",    "cat_x",       "table_budget",  "table_min_arity"};
constexpr FnDesc kBudgetedDesc{"_Model.apply_keepset_budgeted", kBudgetedParams, 5};

// The raw argument objects, by name, of either method.
struct KeepsetSlots {
  PyObject* x;
  PyObject* y;
  PyObject* weight;
  PyObject* keep;
  PyObject* ref_measure;
  PyObject* laplace;
  PyObject* measure_floor;
  PyObject* reanchor;
  PyObject* rebalance;
  PyObject* n_jobs;
  PyObject* exposure;
  PyObject* cat_x;
};
// Passed by pointer to `convert`; null marks the plain method, which has no budgets.
struct BudgetSlots {
  PyObject* box_budget;
  PyObject* box_rank;
  PyObject* table_budget;
  PyObject* table_min_arity;
};

// Everything the engine call reads, owned: nothing is read from Python
// objects once the lock is released.
struct KeepsetArgs {
  XColumns x;
  std::vector<float> y;
  std::vector<float> weight;
  // Natural logarithms of the exposure, one per row; absent when no exposure was given.
  std::optional<std::vector<float>> offset;
  std::vector<FeatureSet> keep;
  RefMeasure measure;
  // The initial values of the two flags are the defaults: `convert` overwrites them only when the
  // argument is present.
  bool reanchor = true;
  bool rebalance = false;
  std::optional<std::size_t> n_jobs;
  LabelColumns labels;
  // Keeps its default values in the plain method, which does not pass it to its engine.
  KeepsetBudgets budgets;
};

// Checks the array without copying it, so `convert` can look at every argument before paying for a
// copy.
bool typed_1d(PyObject* slot, const char* name) {
  if (check_f32_array(slot, 1, name)) return true;
  note_processing(name);
  return false;
}

// The raw types in parameter order, then the copies and conversions.
bool convert(const KeepsetSlots& s, const BudgetSlots* b, bool read_labels, KeepsetArgs& a) {
  PyObject* x = nullptr;
  // The raw ids wait here until all the arguments have passed their type checks; only then are
  // they put in canonical form.
  std::vector<std::vector<std::uint32_t>> keep;
  std::optional<std::vector<std::pair<std::vector<std::uint32_t>, double>>> box_rank;
  std::optional<std::string> ref_measure;
  float laplace = 1.0f;
  float measure_floor = 0.001f;
  PyObject* exposure = nullptr;
  if (!convert_x_arg(s.x, x) || !typed_1d(s.y, "y") || !typed_1d(s.weight, "weight") ||
      !convert_arg(s.keep, "keep", to_u32_vec_list, keep))
    return false;
  // Placed between `keep` and `ref_measure` to follow the budgeted signature, so that the first
  // bad argument is the one reported. The table budgets come last for the same reason.
  if (b != nullptr && (!convert_arg(b->box_budget, "box_budget", to_u64, a.budgets.max_boxes) ||
                       !convert_opt_arg(b->box_rank, "box_rank", to_u32_vec_f64_tuples, box_rank)))
    return false;
  if (!convert_text_arg(s.ref_measure, "ref_measure", ref_measure) ||
      !convert_f32_arg(s.laplace, "laplace", laplace) || !convert_f32_arg(s.measure_floor, "measure_floor", measure_floor))
    return false;
  if (!is_absent(s.reanchor) && !convert_arg(s.reanchor, "reanchor", to_bool, a.reanchor)) return false;
  if (!is_absent(s.rebalance) && !convert_arg(s.rebalance, "rebalance", to_bool, a.rebalance)) return false;
  if (!convert_opt_arg(s.n_jobs, "n_jobs", to_usize, a.n_jobs) || !convert_mass_array_arg(s.exposure, "exposure", exposure) ||
      !convert_cat_x_arg(s.cat_x, read_labels, a.labels))
    return false;
  if (b != nullptr) {
    if (!is_absent(b->table_budget) && !convert_arg(b->table_budget, "table_budget", to_u64, a.budgets.max_tables))
      return false;
    if (!is_absent(b->table_min_arity) &&
        !convert_arg(b->table_min_arity, "table_min_arity", to_u8, a.budgets.min_arity))
      return false;
  }

  // From here on the data is copied out of the arrays, so a wrong type in a late argument costs no
  // copy of `x`.
  if (!extract_x_matrix(x, a.x) || !contiguous_f32_copy(s.y, "y", a.y) ||
      !contiguous_f32_copy(s.weight, "weight", a.weight) || !exposure_offsets(exposure, a.offset))
    return false;
  a.keep.reserve(keep.size());
  // Order and repeats in the list are kept: [3, 1] and [1, 3] become two equal entries. The box
  // ranking below is keyed by the same canonical form, so its supports can be matched however the
  // caller ordered the ids.
  for (const std::vector<std::uint32_t>& ids : keep) a.keep.push_back(canonical_support(ids));
  // Equal supports collapse to one entry holding the last gain given.
  if (box_rank)
    for (const auto& [ids, gain] : *box_rank) a.budgets.box_rank[canonical_support(ids)] = gain;
  return reference_measure(ref_measure, laplace, measure_floor, a.measure);
}

// Lets the preparation step return both parts in one `Result`, which the work step then receives
// by reference.
struct Prepared {
  BinnedMatrix design;
  RecordedObjective objective;
};

// Design and objective, then (after the n_jobs check) the engine: the shared
// road of both methods.
template <class Engine, class Convert>
PyObject* run_keepset(const std::shared_ptr<const ModelHandle>& h, KeepsetArgs& a, Engine&& engine,
                      Convert&& convert_result) {
  // The design comes first, so if both steps would fail the design error is the one returned. In
  // either case the engine is not called.
  auto prepare = [&]() -> Result<Prepared> {
    BinnedMatrix design = VOSTREL_TRY(build_binned_design(h->model, a.x.columns, a.labels ? &*a.labels : nullptr));
    const RecordedObjective objective = VOSTREL_TRY(recorded_objective(h->model.schema.objective));
    return Prepared{std::move(design), objective};
  };
  auto work = [&](Prepared& p) {
    // Built from the parameter recorded with the model and kept as a local, so that it outlives
    // the engine call that uses the selected objective.
    const ObjectiveTable table(p.objective.tweedie_rho);
    KeepsetInputs in;
    in.y = a.y;
    in.w = a.weight;
    // The span points into `a`, so the argument record must stay alive until the engine returns.
    // Both callers keep it as a local across `run_keepset`.
    if (a.offset) in.offset = std::span<const float>(*a.offset);
    in.measure = a.measure;
    in.reanchor = a.reanchor;
    in.rebalance = a.rebalance;
    // Left unset for a loaded model, which has no training-time bins.
    if (h->fit_categorical_bins) in.fit_bins = std::span<const FitCategoricalBins>(*h->fit_categorical_bins);
    return engine(h->model, p.design, table.select(p.objective.loss), in);
  };
  return interruptible_call([&] { return run_prepared_one_off(a.n_jobs, prepare, work); }, convert_result);
}

// Whether exposure is needed depends on the two flags and the measure, so this has to run after
// `convert` has filled them.
bool check_keepset_exposure(const ModelHandle& h, const KeepsetArgs& a) {
  return check_fit_exposure(h.fitted_with_exposure, keepset_reads_exposure(a.reanchor, a.rebalance, a.measure),
                            a.offset.has_value());
}

// Returns null with the error set if the text could not be written, which the caller must test
// before going on.
PyObject* report_text(const Result<std::string>& text) {
  if (!text) return raise_core_error(text.error());
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

}  // namespace

bool exposure_offsets(PyObject* exposure, std::optional<std::vector<float>>& offset) {
  // No exposure counts as success and leaves `offset` untouched, so callers pass in an empty
  // optional.
  if (exposure == nullptr) return true;
  std::vector<float> e;
  if (!contiguous_f32_copy(exposure, "exposure", e)) return false;
  // Refused before the logarithm: ln of 0, a negative or NaN would pass silently.
  Result<std::vector<float>> logs = log_exposure_offsets(e, e.size());
  if (!logs) {
    raise_core_error(std::move(logs).error());
    return false;
  }
  offset = std::move(*logs);
  return true;
}

// Returns false with a Python error set if the measure cannot be parsed, and writes `out` only on
// success. An absent text is passed on as absent, not as an empty string.
bool reference_measure(const std::optional<std::string>& text, float laplace, float measure_floor, RefMeasure& out) {
  const auto view = text ? std::optional<std::string_view>(*text) : std::nullopt;
  Result<RefMeasure> measure = parse_ref_measure(view, laplace, measure_floor);
  if (!measure) {
    raise_core_error(std::move(measure).error());
    return false;
  }
  out = *measure;
  return true;
}

PyObject* model_apply_keepset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 12> s{};
  if (!extract_fastcall(kDesc, args, nargs, kwnames, std::span(s))) return nullptr;
  std::shared_ptr<const ModelHandle> h = record_of<PyModel>(self).handle;
  KeepsetArgs a;
  // The braces fill `KeepsetSlots` by position. All its fields have the same type, so a swapped
  // pair would compile without complaint; keep the parameter names, the slots and the fields in
  // step.
  if (!convert({s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11]}, nullptr,
               reads_categorical_columns(h->model), a) ||
      !check_keepset_exposure(*h, a))
    return nullptr;
  auto engine = [&](const Model& m, const BinnedMatrix& d, const Objective& o, const KeepsetInputs& in) {
    return apply_keepset(m, d, o, a.keep, in);
  };
  return run_keepset(h, a, engine,
                     [&](TableModel&& m) { return wrap_table_model(std::move(m), h->fitted_with_exposure); });
}

PyObject* model_apply_keepset_budgeted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 16> s{};
  if (!extract_fastcall(kBudgetedDesc, args, nargs, kwnames, std::span(s))) return nullptr;
  std::shared_ptr<const ModelHandle> h = record_of<PyModel>(self).handle;
  KeepsetArgs a;
  // Picks the four budget slots out of the signature; the remaining twelve go to the common record
  // below in the order of its fields.
  const BudgetSlots budget{s[4], s[5], s[14], s[15]};
  if (!convert({s[0], s[1], s[2], s[3], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13]}, &budget,
               reads_categorical_columns(h->model), a) ||
      !check_keepset_exposure(*h, a))
    return nullptr;
  auto engine = [&](const Model& m, const BinnedMatrix& d, const Objective& o, const KeepsetInputs& in) {
    return apply_keepset_budgeted(m, d, o, a.keep, in, a.budgets);
  };
  // The reports are written once the lock is back: box, table, then rebalance.
  return run_keepset(h, a, engine, [&](KeepsetResult&& r) -> PyObject* {
    Ref boxes = Ref::steal(report_text(report::box_budget_report_text(r.boxes)));
    if (!boxes) return nullptr;
    Ref tables = Ref::steal(report_text(report::table_budget_report_text(r.tables)));
    if (!tables) return nullptr;
    // `None` takes the place of the report when the engine returned no rebalance result, so the
    // tuple has four items either way.
    Ref rebalance =
        r.rebalance ? Ref::steal(report_text(report::rebalance_report_text(*r.rebalance))) : Ref::borrow(Py_None);
    if (!rebalance) return nullptr;
    Ref model = Ref::steal(wrap_table_model(std::move(r.model), h->fitted_with_exposure));
    if (!model) return nullptr;
    // The tuple takes its own references and each `Ref` then drops its own, so the early returns
    // above need no cleanup code.
    return PyTuple_Pack(4, model.get(), boxes.get(), tables.get(), rebalance.get());
  });
}

}  // namespace vostrel::py
