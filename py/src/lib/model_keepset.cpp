/*
 * Reduces a fitted model to the feature sets the caller chose and returns the result as a table
 * model. The arguments are copied into a KeepsetArgs first, and the engine work is then split in
 * two: prepare bins the rows and reads the recorded objective, and work applies the keep-set to
 * them. one_off_call joins the two stages and passes the finished model to the wrapping lambda.
 * Both stages borrow from locals of the entry point, which therefore must not return before they
 * finish.
 */
#include "lib/model_keepset.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "engine/boost/fit_checks.hpp"
#include "lib/arrays.hpp"
#include "lib/call_shapes.hpp"
#include "lib/decomposition_args.hpp"
#include "lib/error_map.hpp"
#include "lib/keywords.hpp"
#include "lib/model.hpp"
#include "lib/serve_design.hpp"
#include "lib/table_model.hpp"
#include "loss/loss.hpp"
#include "loss/recorded.hpp"
#include "prune/keepset.hpp"

namespace vostrel::py {
namespace {

// convert reads the slots by these positions, s[0] to s[11]. Adding or moving a name means
// changing those indices and the slot array's size of 12.
constexpr const char* kParams[] = {"x",         "y",         "weight", "keep",     "ref_measure", "laplace",
                                   "measure_floor", "reanchor", "rebalance", "n_jobs", "exposure",    "cat_x"};
// The first 4 names, x, y, weight and keep, are the ones without a default in the signature text.
constexpr FnDesc kDesc{"_Model.apply_keepset", kParams, 4};

// Everything the engine call reads, owned: nothing is read from Python
// objects once the lock is released.
struct KeepsetArgs {
  XColumns x;
  std::vector<float> y;
  std::vector<float> weight;
  // One log exposure per row, or empty when no exposure was passed. Empty is not the same as a
  // vector of zeros: the engine input is then left unset.
  std::optional<std::vector<float>> offset;
  std::vector<FeatureSet> keep;
  RefMeasure measure;
  bool reanchor = true;
  bool rebalance = false;
  std::optional<std::size_t> n_jobs;
  std::optional<std::vector<std::vector<std::string>>> labels;
};

// Runs before any array is copied, so a type error costs no copying of large inputs.
bool typed_1d(PyObject* slot, const char* name) {
  if (check_f32_array(slot, 1, name)) return true;
  note_processing(name);
  return false;
}

// The raw types in parameter order, then the copies and conversions.
bool convert(std::span<PyObject* const> s, KeepsetArgs& a) {
  PyObject* x = nullptr;
  std::vector<std::vector<std::uint32_t>> keep;
  std::optional<std::string> ref_measure;
  float laplace = 1.0f;
  float measure_floor = 0.001f;
  PyObject* exposure = nullptr;
  if (!convert_x_arg(s[0], x) || !typed_1d(s[1], "y") || !typed_1d(s[2], "weight") ||
      !convert_arg(s[3], "keep", to_u32_vec_list, keep) || !convert_text_arg(s[4], "ref_measure", ref_measure) ||
      !convert_f32_arg(s[5], "laplace", laplace) || !convert_f32_arg(s[6], "measure_floor", measure_floor))
    return false;
  // An absent flag keeps its member initializer, true for reanchor and false for rebalance.
  if (!is_absent(s[7]) && !convert_arg(s[7], "reanchor", to_bool, a.reanchor)) return false;
  if (!is_absent(s[8]) && !convert_arg(s[8], "rebalance", to_bool, a.rebalance)) return false;
  if (!convert_opt_arg(s[9], "n_jobs", to_usize, a.n_jobs) || !convert_mass_array_arg(s[10], "exposure", exposure) ||
      !convert_cat_x_arg(s[11], a.labels))
    return false;

  if (!extract_x_matrix(x, a.x) || !contiguous_f32_copy(s[1], "y", a.y) ||
      !contiguous_f32_copy(s[2], "weight", a.weight))
    return false;
  // The raw exposures are needed only until their logarithms exist: 1.0 becomes 0 and 0.5 becomes
  // about -0.693.
  if (exposure != nullptr) {
    std::vector<float> e;
    if (!contiguous_f32_copy(exposure, "exposure", e)) return false;
    // Refused before the logarithm: ln of 0, a negative or NaN would pass silently.
    Result<std::vector<float>> offset = log_exposure_offsets(e, e.size());
    if (!offset) {
      raise_core_error(std::move(offset).error());
      return false;
    }
    a.offset = std::move(*offset);
  }
  a.keep.reserve(keep.size());
  // Each id list becomes one FeatureSet, in the caller's order. An empty keep gives an empty list
  // here, not an error.
  for (const std::vector<std::uint32_t>& ids : keep) a.keep.push_back(canonical_support(ids));
  // The view borrows from ref_measure, which lives until convert returns. Without text the parser
  // receives nullopt and not an empty string.
  const auto text = ref_measure ? std::optional<std::string_view>(*ref_measure) : std::nullopt;
  Result<RefMeasure> measure = parse_ref_measure(text, laplace, measure_floor);
  if (!measure) {
    raise_core_error(std::move(measure).error());
    return false;
  }
  a.measure = *measure;
  return true;
}

// Hands the results of the first stage to the second, so the rows are binned once.
struct Prepared {
  BinnedMatrix design;
  RecordedObjective objective;
};

}  // namespace

PyObject* model_apply_keepset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 12> slots{};
  if (!extract_fastcall(kDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // Holds a share of the model for as long as the stages run.
  std::shared_ptr<const ModelHandle> h = record_of<PyModel>(self).handle;
  KeepsetArgs a;
  if (!convert(slots, a)) return nullptr;

  // The design and the objective come before the n_jobs check.
  auto prepare = [&]() -> Result<Prepared> {
    BinnedMatrix design = VOSTREL_TRY(build_binned_design(h->model, a.x.columns, a.labels ? &*a.labels : nullptr));
    const RecordedObjective objective = VOSTREL_TRY(recorded_objective(h->model.schema.objective));
    // The design is moved to avoid copying the binned rows; the objective is const and is copied.
    return Prepared{std::move(design), objective};
  };
  auto work = [&](Prepared& p) -> Result<TableModel> {
    // Built from the rho recorded with the model, so the loss applied here follows the model's own
    // objective and not an argument.
    const ObjectiveTable table(p.objective.tweedie_rho);
    KeepsetInputs in;
    in.y = a.y;
    in.w = a.weight;
    if (a.offset) in.offset = std::span<const float>(*a.offset);
    in.measure = a.measure;
    in.reanchor = a.reanchor;
    in.rebalance = a.rebalance;
    // Set only if the handle carries these bins. The view points into the handle, which h keeps
    // alive.
    if (h->fit_categorical_bins) in.fit_bins = std::span<const FitCategoricalBins>(*h->fit_categorical_bins);
    return apply_keepset(h->model, p.design, table.select(p.objective.loss), a.keep, in);
  };
  return one_off_call(a.n_jobs, prepare, work, [](TableModel&& m) { return wrap_table_model(std::move(m)); });
}

}  // namespace vostrel::py
