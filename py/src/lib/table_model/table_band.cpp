// `_TableModel.band`: arguments converted under the lock, the banding in a pool
// of its own (or on the calling thread) with the lock released, the new model
// wrapped under the lock again.
#include "lib/table_model/table_band.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "banding/driver.hpp"
#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/freed_unlocked.hpp"
#include "bind/ref.hpp"
#include "bind/types.hpp"
#include "lib/common/arrays.hpp"
#include "lib/common/decomposition_args.hpp"
#include "lib/call_shapes.hpp"
#include "lib/error_map.hpp"
#include "lib/booster/fit_args.hpp"
#include "lib/common/model_report.hpp"
#include "lib/common/serve_design.hpp"
#include "lib/table_model/table_model.hpp"
#include "report/adjustment_reports.hpp"

namespace vostrel::py {

// Turns one `band` call into a new model and its report text. `convert` fills a `BandArgs` from
// the twelve argument slots while the interpreter lock is held, and a failure there ends the call
// before any banding starts. The work lambda then bins the rows, looks up their merged cells, runs
// the banding driver, validates the result and renders the report. Its `Banded` result is turned
// into Python objects by the second lambda, so the stored model is only ever read.
const char* const kBandDoc = VOSTREL_TEXT_SIGNATURE(
    "band",
    "$self, x, h, mass, target, sigma, tolerance=0.75, cat_x=None, max_select_rows=60000, pseudo_rows=20000, "
    "seed=0, n_jobs=None, mse_cap=...",
    "Coarsen every interaction table into bands and return `(model, report_json)`.\n"
    "\n"
    "Every interaction table and factored effect becomes a small product grid of bands: along\n"
    "each axis, runs of neighbouring cells share one value. The tables are made as coarse as the\n"
    "budget min((tolerance * sigma)**2, mse_cap) allows on the cross-fitted, curvature-weighted\n"
    "mean squared move of the raw predictions over the training rows; main effects are never\n"
    "banded. The banded tables are purified, distilled against the model's raw score and\n"
    "purified again.\n"
    "\n"
    "`x` and `cat_x` are the training design, `h` the loss curvature per row at the model's\n"
    "score, `mass` the row mass (weight times exposure) and `target` the model's raw score per\n"
    "row, all float64; `sigma` is the noise scale of the raw predictions and `mse_cap` an\n"
    "optional cap on the budget (no cap by default). `max_select_rows` and `pseudo_rows` bound\n"
    "the rows drawn with `seed`, which reproduces a run. A new model comes back with the banding\n"
    "report as compact JSON; when the budget cannot be met the model comes back unbanded and\n"
    "the report's \"skipped\" says why. This object never changes.");

namespace {

constexpr const char* kParams[] = {"x",      "h",          "mass",   "target",          "sigma",
                                   "tolerance", "cat_x",   "max_select_rows", "pseudo_rows", "seed",
                                   "n_jobs", "mse_cap"};
// The 5 is the number of leading required parameters, `x` to `sigma`; everything from `tolerance`
// on has a default. Positions in `kParams` are the slot indices `convert` uses, so reordering one
// means reordering the other.
constexpr FnDesc kDesc{"_TableModel.band", kParams, 5};

struct BandArgs {
  XColumns x;
  std::vector<double> h, mass, target;
  LabelColumns labels;
  double sigma = 0.0;
  // Infinity leaves the budget to the tolerance term: with tolerance 0.75 and sigma 2 it is
  // min(1.5 squared, infinity) = 2.25, while a cap of 1 would lower it to 1.
  double mse_cap = std::numeric_limits<double>::infinity();
  banding::BandingOptions options;
  std::optional<std::size_t> n_jobs;
};

// Checks dtype and dimensions only, without reading data. `f64` picks the float64 check used for
// the row vectors; the default float32 check is for `x`.
bool typed(PyObject* obj, int ndim, const char* name, bool f64 = false) {
  if (f64 ? check_f64_array_equiv(obj, ndim, name) : check_f32_array(obj, ndim, name)) return true;
  note_processing(name);
  return false;
}

bool f64_copy(PyObject* obj, const char* name, std::vector<double>& out) {
  std::span<const double> view;
  if (!contiguous_f64_slice(obj, name, view)) return false;
  // The values are copied because the work runs with the lock released, when other Python code
  // could write to the caller's array.
  out.assign(view.begin(), view.end());
  return true;
}

// Typed extraction in parameter order, then the layouts.
bool convert(std::span<PyObject*> s, bool read_labels, BandArgs& a) {
  if (!typed(s[0], 2, "x") || !typed(s[1], 1, "h", true) || !typed(s[2], 1, "mass", true) ||
      !typed(s[3], 1, "target", true) || !convert_arg(s[4], "sigma", to_f64, a.sigma)) {
    return false;
  }
  // An absent option keeps the default already held by `BandingOptions`, so those defaults have to
  // agree with the ones printed in the signature.
  if (!is_absent(s[5]) && !convert_arg(s[5], "tolerance", to_f64, a.options.tolerance)) return false;
  if (!convert_cat_x_arg(s[6], read_labels, a.labels)) return false;
  if (!is_absent(s[7]) && !convert_arg(s[7], "max_select_rows", to_u64, a.options.max_select_rows)) return false;
  if (!is_absent(s[8]) && !convert_arg(s[8], "pseudo_rows", to_u64, a.options.pseudo_rows)) return false;
  if (!is_absent(s[9]) && !convert_arg(s[9], "seed", to_u64, a.options.seed)) return false;
  if (!convert_opt_arg(s[10], "n_jobs", to_usize, a.n_jobs)) return false;
  // The signature shows `mse_cap=...`, so an explicit Ellipsis counts as not given and leaves the
  // cap infinite.
  if (!is_absent(s[11]) && s[11] != Py_Ellipsis && !convert_arg(s[11], "mse_cap", to_f64, a.mse_cap)) return false;
  // Layout checks and copies come last, so a wrong type in a later argument is reported before a
  // bad layout in `x`, and no vector is copied for a call that fails on a type.
  return extract_x_matrix(s[0], a.x) && f64_copy(s[1], "h", a.h) && f64_copy(s[2], "mass", a.mass) &&
         f64_copy(s[3], "target", a.target);
}

struct Banded {
  TableModel model;
  std::string report;
};

}  // namespace

PyObject* table_model_band(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 12> slots{};
  if (!extract_fastcall(kDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // A local copy of the record, so the unlocked work does not read through `self`.
  const PyTableModel handle = record_of<PyTableModel>(self);
  BandArgs a;
  if (!convert(slots, reads_categorical_columns(*handle.model), a)) return nullptr;
  const std::optional<std::size_t> n_jobs = a.n_jobs;
  // The fixed settings of this entry point.
  a.options.pseudo_share = 0.01;
  // Set after `convert`, so no caller argument can reach these three options.
  a.options.distil_sweeps = 40;
  a.options.unit_factor = 1.0;

  auto work = [&]() -> Result<Banded> {
    const TableModel& model = *handle.model;
    const BinnedMatrix design =
        VOSTREL_TRY(marshal_design(model, a.x.columns, a.labels ? &*a.labels : nullptr, nullptr));
    // `cells` and the vectors in `a` stay alive until `band_table_model` returns, which keeps the
    // inputs valid even where they are only views.
    const std::vector<std::vector<std::uint32_t>> cells = VOSTREL_TRY(model.merged_cell_columns(design));
    banding::BandingInputs inputs;
    inputs.cells = cells;
    inputs.h = a.h;
    inputs.mass = a.mass;
    inputs.target = a.target;
    inputs.sigma = a.sigma;
    inputs.mse_cap = a.mse_cap;
    banding::BandedModel banded = VOSTREL_TRY(banding::band_table_model(model, inputs, a.options));
    // Validation comes before the report is rendered, so a banded model that breaks the model's
    // invariants ends as an error and is never wrapped.
    VOSTREL_CHECK(banded.model.validate());
    std::string text = VOSTREL_TRY(report::banding_report_text(banded.report));
    return Banded{std::move(banded.model), std::move(text)};
  };
  return interruptible_call([&] { return parallel::run_one_off(n_jobs, work); }, [&](Banded&& b) -> PyObject* {
    // The new model takes over the source's exposure flag, since banding does not change how the
    // model was fitted.
    return model_report_pair(std::move(b.model), b.report, handle.fitted_with_exposure);
  });
}

}  // namespace vostrel::py
