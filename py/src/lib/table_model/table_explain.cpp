// The explain and export methods of `_TableModel`: exact contributions and the
// rating export (long calls, lock released, which Ctrl-C stops), and the Sobol
// shares, read under the lock from the stored bank.
#include "lib/table_model/table_explain.hpp"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/freed_unlocked.hpp"
#include "bind/ref.hpp"
#include "bind/types.hpp"
#include "explain/summaries.hpp"
#include "lib/common/arrays.hpp"
#include "lib/call_shapes.hpp"
#include "lib/common/decomposition_args.hpp"
#include "lib/common/fit_exposure.hpp"
#include "lib/error_map.hpp"
#include "lib/common/keywords.hpp"
#include "lib/common/lists.hpp"
#include "lib/common/serve_design.hpp"
#include "lib/table_model/table_model.hpp"
#include "report/rating_export_json.hpp"

namespace vostrel::py {

// Computes per-row contributions, Sobol shares and the JSON rating export from a model's table
// bank. The row-based calls share one path: arguments are converted under the lock, a work lambda
// or `export_text` bins the rows and reads the bank, and a tuple builder or string conversion
// makes the Python result. Feature contributions and the export may use a bank re-expressed under
// a measure or row mass given with the call; otherwise they read the stored one. The exposure
// check runs before that work, so a call lacking a needed exposure fails early.
const char* const kEffectContributionsDoc = VOSTREL_TEXT_SIGNATURE(
    "effect_contributions", "$self, x, cat_x=None, cat_codes=None, n_jobs=None",
    "The exact additive decomposition of `predict_raw`: `(f0, values, feature_sets)` with\n"
    "`values` a `(n_rows, n_effects)` float64 array of each deployed effect's value per row and\n"
    "`feature_sets` each effect's raw feature ids. `f0 + values.sum(axis=1)` (summed left to\n"
    "right) is the float64 score `predict_raw` rounds to float32.");

const char* const kFeatureContributionsDoc = VOSTREL_TEXT_SIGNATURE(
    "feature_contributions",
    "$self, x, cat_x=None, cat_codes=None, n_jobs=None, ref_measure=None, laplace=1.0, measure_floor=0.001, "
    "weight=None, exposure=None",
    "Each row's exact Shapley value per raw feature (`TableModel::feature_contributions`):\n"
    "`(f0, values)`, `values` shaped `(n_rows, n_raw)` in `raw_feature_names` order \u2014 every\n"
    "effect shared equally among its features. Read from the bank `tables` exports with the\n"
    "same `ref_measure`/`laplace`/`measure_floor`/`weight`/`exposure` (the stored bank when\n"
    "none is given), so the values match those tables.");

const char* const kSobolDoc = VOSTREL_TEXT_SIGNATURE(
    "sobol", "$self",
    "Sobol share `\u03c3\u00b2(f_u)/\u03c3\u00b2(F)` of every deployed effect under the bank's reference measure,\n"
    "as `(raw feature ids, share)` sorted by share descending. Read from the cached table\n"
    "variances: no data needed.");

const char* const kTablesDoc = VOSTREL_TEXT_SIGNATURE(
    "tables",
    "$self, x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, basis_json=None, cat_x=None, "
    "overflow=None, weight=None, exposure=None, cat_codes=None",
    "");

namespace {

// Shared by both tuple builders, so effect and feature contributions report a failed reshape with
// the same prefix.
constexpr const char* kContributionReshape = "could not reshape contribution array: ";

// An export given rows whose bank is built under a measure that weighs them by
// exposure needs the exposure of a model fitted with it.
bool check_export_exposure(const PyTableModel& h, bool has_rows, const std::optional<RefMeasure>& measure,
                           float measure_floor, const RowMass& mass) {
  // The plan depends on the stored reference measure, the measure asked for, whether a row mass
  // was given and the floor. No row data is needed, so the check can run before any binning.
  const ExportBankPlan plan = plan_export_bank(h.model->bank.w, measure, mass.values.has_value(), measure_floor);
  return check_fit_exposure(h.fitted_with_exposure, export_requires_exposure(plan, has_rows),
                            mass.exposure_given);
}

}  // namespace

bool call_time_measure(const std::optional<std::string>& name, float laplace, float measure_floor,
                       std::optional<RefMeasure>& out) {
  // Cleared first, so a value left in `out` from before cannot pass for a requested measure.
  out.reset();
  // Without a name there is no measure to build: `out` stays empty, `laplace` has no effect and
  // the call still succeeds.
  if (!name) return true;
  Result<RefMeasure> m = parse_ref_measure(std::string_view(*name), laplace, measure_floor);
  if (!m) {
    // The Python exception is set here, so on false the caller only has to return.
    raise_core_error(std::move(m).error());
    return false;
  }
  out = *m;
  return true;
}

// `bank` must be the one `flat` was computed from: its feature sets fix the number of columns, and
// `flat` has to hold `n_rows` times that many values. With 3 rows and 2 effects that is 6. The
// vector is taken over, not copied by the caller.
PyObject* effect_contribution_tuple(const TableBank& bank, std::vector<double>&& flat, std::size_t n_rows) {
  const std::vector<std::vector<std::uint32_t>> sets = TableModel::effect_feature_sets(bank);
  Ref values = Ref::steal(new_f64_matrix(std::move(flat), n_rows, sets.size(), kContributionReshape));
  if (!values) return nullptr;
  // The list starts with null slots. If `id_list` fails partway, dropping the half-filled list is
  // still valid, because Python skips null slots when it frees a list.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(sets.size())));
  if (!list) return nullptr;
  for (std::size_t j = 0; j < sets.size(); ++j) {
    PyObject* ids = id_list(sets[j]);
    if (ids == nullptr) return nullptr;
    // `PyList_SetItem` steals the reference to `ids`, so it is not released here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(j), ids);
  }
  Ref f0 = Ref::steal(PyFloat_FromDouble(bank.f0));
  if (!f0) return nullptr;
  // `PyTuple_Pack` takes its own references, so the three holders release theirs on return, on
  // success as well as on failure.
  return PyTuple_Pack(3, f0.get(), values.get(), list.get());
}

// The slots follow `kFeatureParams`: rows in 0 to 2, `n_jobs` in 3, the measure in 4 to 6, the row
// mass in 7 and 8. The fixed extent of the span makes a slot array of another length fail to
// compile.
bool convert_feature_args(std::span<PyObject* const, 9> slots, bool read_labels, FeatureArgs& out) {
  if (!check_x(slots[0])) return false;
  std::optional<std::string> ref_measure;
  float laplace = 1.0f;
  // Borrowed pointers into the caller's arguments; the arrays behind them are read only in the
  // last step.
  PyObject* weight = nullptr;
  PyObject* exposure = nullptr;
  if (!convert_opt_arg(slots[3], "n_jobs", to_usize, out.n_jobs) ||
      !convert_text_arg(slots[4], "ref_measure", ref_measure) || !convert_f32_arg(slots[5], "laplace", laplace) ||
      !convert_f32_arg(slots[6], "measure_floor", out.measure_floor) ||
      !convert_mass_array_arg(slots[7], "weight", weight) || !convert_mass_array_arg(slots[8], "exposure", exposure))
    return false;
  // Rows are converted after the scalar options and mass arrays are checked, so a mistyped option
  // fails before the larger job of reading the rows.
  if (!convert_rows(slots[0], slots[1], slots[2], read_labels, out.rows)) return false;
  if (!call_time_measure(ref_measure, laplace, out.measure_floor, out.measure)) return false;
  return extract_weight_exposure(weight, exposure, out.mass);
}

// Takes nine slots, or ten when the caller also has `cat_codes` in the last place.
// `overflow_as_text` says whether slot 6 is converted as text; when false the slot is not looked
// at. Labels and codes land in separate fields, and the choice between them is made later, in
// `convert_export_rows`.
bool convert_tables_args(std::span<PyObject* const> slots, bool overflow_as_text, bool read_labels,
                         TablesArgs& out) {
  // `x` is optional for this call: a null `out.x` means an export without rows, and it skips the
  // row checks below.
  out.x = is_absent(slots[0]) ? nullptr : slots[0];
  std::optional<std::string> ref_measure;
  std::optional<std::string> basis_json;
  std::optional<std::string> overflow;
  float laplace = 1.0f;
  PyObject* weight = nullptr;
  PyObject* exposure = nullptr;
  // The chain stops at its first failing term, so its order decides which error a caller with
  // several bad arguments sees.
  if ((out.x != nullptr && !check_x(out.x)) || !convert_text_arg(slots[1], "ref_measure", ref_measure) ||
      !convert_f32_arg(slots[2], "laplace", laplace) ||
      !convert_f32_arg(slots[3], "measure_floor", out.measure_floor) ||
      !convert_text_arg(slots[4], "basis_json", basis_json) ||
      // Rows given both forms are refused before either is looked at.
      (out.x != nullptr && !check_categorical_args(slots[5], slots.size() > 9 ? slots[9] : nullptr)) ||
      !split_categorical_args(slots[5], nullptr, read_labels, out.labels) ||
      (overflow_as_text && !convert_text_arg(slots[6], "overflow", overflow)) ||
      !convert_mass_array_arg(slots[7], "weight", weight) || !convert_mass_array_arg(slots[8], "exposure", exposure) ||
      (slots.size() > 9 && !split_categorical_args(nullptr, slots[9], read_labels, out.codes)))
    return false;
  // A missing `basis_json` is passed on as an empty optional, which leaves the default basis to
  // `parse_basis_json`.
  if (!take(parse_basis_json(basis_json ? std::optional<std::string_view>(*basis_json) : std::nullopt), out.basis))
    return false;
  if (!call_time_measure(ref_measure, laplace, out.measure_floor, out.measure)) return false;
  // Last on purpose: the mass arrays are read only once every option, the basis and the measure
  // have been accepted.
  return extract_weight_exposure(weight, exposure, out.mass);
}

// `flat` has to hold `n_rows * n_raw` values, one per row and raw feature, also for features no
// effect uses. `f0` must come from the same bank as the values, or a row's sum no longer gives its
// score.
PyObject* feature_contribution_tuple(double f0, std::vector<double>&& flat, std::size_t n_rows, std::size_t n_raw) {
  Ref values = Ref::steal(new_f64_matrix(std::move(flat), n_rows, n_raw, kContributionReshape));
  if (!values) return nullptr;
  Ref intercept = Ref::steal(PyFloat_FromDouble(f0));
  if (!intercept) return nullptr;
  return PyTuple_Pack(2, intercept.get(), values.get());
}

namespace {

constexpr const char* kEffectParams[] = {"x", "cat_x", "cat_codes", "n_jobs"};
constexpr FnDesc kEffectDesc{"_TableModel.effect_contributions", kEffectParams, 1};

// The row count travels with the values because the design it comes from is local to the work and
// gone when the result is wrapped.
struct EffectValues {
  std::vector<double> flat;
  std::size_t n_rows = 0;
};

}  // namespace

PyObject* table_model_effect_contributions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  std::array<PyObject*, 4> slots{};
  if (!extract_fastcall(kEffectDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // A copy of the record, not a reference, since the work may outlast the lock being held.
  const PyTableModel h = record_of<PyTableModel>(self);
  std::optional<std::size_t> n_jobs;
  RowArgs rows;
  if (!convert_serving_args(slots[0], slots[1], slots[2], slots[3], reads_categorical_columns(*h.model), n_jobs, rows))
    return nullptr;
  auto work = [&]() -> Result<EffectValues> {
    // `bind_table_rows` fills this pointer, so the rows must be bound before `cache->cell_maps` is
    // used two lines below.
    const ServeCache* cache = nullptr;
    const BinnedMatrix design = VOSTREL_TRY(bind_table_rows(h, rows.x.columns, rows.cats, cache));
    EffectValues out;
    // The cell maps come from the cache rather than being worked out again for each call.
    out.flat = VOSTREL_TRY(h.model->effect_contributions(design, &cache->cell_maps));
    out.n_rows = design.n_rows;
    return out;
  };
  return row_serving_call(small_row_call(h, rows.x.n_rows, RowReads::Effects), n_jobs, work,
                          [&](EffectValues&& v) -> PyObject* {
    // Takes the feature sets from the same stored bank the work read, so columns and ids line up.
    return effect_contribution_tuple(h.model->bank, std::move(v.flat), v.n_rows);
  });
}

namespace {

constexpr const char* kFeatureParams[] = {"x",       "cat_x",         "cat_codes", "n_jobs",  "ref_measure",
                                          "laplace", "measure_floor", "weight",    "exposure"};
constexpr FnDesc kFeatureDesc{"_TableModel.feature_contributions", kFeatureParams, 1};

// The vector leads: with it behind f0, g++ 12 misreads the pool's result slot
// as freeing a stack object (-Wfree-nonheap-object).
struct FeatureValues {
  std::vector<double> flat;
  double f0 = 0.0;
  std::size_t n_rows = 0;
};

}  // namespace

PyObject* table_model_feature_contributions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  // One slot per name in `kFeatureParams`; `convert_feature_args` reads them by position.
  std::array<PyObject*, 9> slots{};
  if (!extract_fastcall(kFeatureDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  const PyTableModel h = record_of<PyTableModel>(self);
  FeatureArgs a;
  if (!convert_feature_args(slots, reads_categorical_columns(*h.model), a)) return nullptr;
  // `has_rows` is true without a test because `x` is required here, unlike in `tables`.
  if (!check_export_exposure(h, true, a.measure, a.measure_floor, a.mass)) return nullptr;
  auto work = [&]() -> Result<FeatureValues> {
    const ServeCache* cache = nullptr;
    const BinnedMatrix design = VOSTREL_TRY(bind_table_rows(h, a.rows.x.columns, a.rows.cats, cache));
    // A bank built for this call is dropped when the worker returns.
    const std::optional<TableBank> built =
        VOSTREL_TRY(check_joint_export_rows(*h.model, &design, a.mass.view(), a.measure, a.measure_floor));
    // A reference into either `built` or the model, so `built` has to stay in scope until the
    // contributions are computed.
    const TableBank& bank = built ? *built : h.model->bank;
    FeatureValues out;
    // Read from the chosen bank: re-expressing a bank can move value between the intercept and the
    // tables, and the stored `f0` would then not match these values.
    out.f0 = bank.f0;
    out.flat = VOSTREL_TRY(h.model->feature_contributions(bank, design, &cache->cell_maps));
    out.n_rows = design.n_rows;
    return out;
  };
  // A bank built for the call reads every table's cells: never small.
  const bool small = small_row_call(h, a.rows.x.n_rows, RowReads::Effects) &&
                     keeps_stored_bank(*h.model, a.measure, a.mass.values.has_value(), a.measure_floor);
  return row_serving_call(small, a.n_jobs, work, [&](FeatureValues&& v) -> PyObject* {
    // A bank built for the call no longer exists at this point, so the width is read from the
    // stored bank. This relies on both having one merged grid per raw feature.
    return feature_contribution_tuple(v.f0, std::move(v.flat), v.n_rows, h.model->bank.merged_grids.size());
  });
}

PyObject* table_model_sobol(PyObject* self, PyObject*) {
  // Nothing is copied from the record because the lock is held from start to end.
  return sobol_share_list(sobol_shares(record_of<PyTableModel>(self).model->bank));
}

namespace {

constexpr const char* kTablesParams[] = {"x",     "ref_measure", "laplace", "measure_floor", "basis_json",
                                         "cat_x", "overflow",    "weight",  "exposure",      "cat_codes"};
// No parameter is required, so `tables()` without arguments exports the stored bank. `cat_codes`
// comes last, at index 9, where `convert_tables_args` expects its optional tenth slot.
constexpr FnDesc kTablesDesc{"_TableModel.tables", kTablesParams, 0};

// The rows of a `tables` call as the lock holder converts them: categorical
// x copied, with the form given (convert_tables_args refused both).
struct ExportRows {
  XColumns columns;
  FreedUnlocked<CategoricalArgs> cats;
};

// Tells the two categorical forms apart by whether `cat_codes` was passed, not by the contents of
// the converted values. Both are taken by rvalue, so the caller's copies must not be read
// afterwards; `export_text` uses only the mass, measure, floor and basis of its `TablesArgs`.
bool convert_export_rows(PyObject* x, PyObject* cat_codes, CategoricalArgs&& labels, CategoricalArgs&& codes,
                         std::optional<ExportRows>& out) {
  const bool coded = !is_absent(cat_codes);
  ExportRows rows;
  if (!extract_x_matrix(x, rows.columns)) return false;
  rows.cats = coded ? std::move(codes) : std::move(labels);
  // `out` is filled only after everything has converted, so it never holds half-converted rows.
  out.emplace(std::move(rows));
  return true;
}

// The export's work, lock released: with rows, the serve cache (built on first
// use, here rather than under the lock: its compiled bank takes a deep model
// a large share of a second) and the design of the rows; the bank (the stored
// one by reference unless the call re-expresses it), the rating export and its
// text.
Result<std::string> export_text(const PyTableModel& h, const std::optional<ExportRows>& rows, const TablesArgs& a) {
  const TableModel& model = *h.model;
  // Stays empty without rows. The serve cache is then neither built nor read, and the bank step
  // below gets a null design.
  std::optional<BinnedMatrix> design;
  if (rows) {
    // The cache belongs to the shared record, so a build paid for here also serves later calls on
    // the same model.
    const ServeCache* const cache = VOSTREL_TRY(h.serve_cache->get_or_build(model));
    design.emplace(VOSTREL_TRY(build_serve_design(model, rows->columns.columns, rows->cats, &cache->label_maps)));
  }
  // With neither a measure nor a mass to apply this can come back empty, and the export then reads
  // the stored bank without copying it.
  const std::optional<TableBank> built = VOSTREL_TRY(
      check_joint_export_rows(model, design ? &*design : nullptr, a.mass.view(), a.measure, a.measure_floor));
  const TableBank& bank = built ? *built : model.bank;
  const RatingExport e = VOSTREL_TRY(build_rating_export(bank, model.link, model.mode, model.schema, model.provenance,
                                                         model.schema.cat_encoders, a.basis));
  // The export is turned into text while `bank` is still alive; only the string leaves this
  // function, so a temporary bank can be dropped on return.
  return write_rating_export_json(e);
}

}  // namespace

// A long call (Ctrl-C stops it) on the default pool, which the pool layer
// rebuilds in a forked child, so no fork refusal is needed here.
PyObject* table_model_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 10> slots{};
  if (!extract_fastcall(kTablesDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  // (1) conversions in parameter order, then basis, measure and row mass; the
  // first failure ends the call
  const PyTableModel h = record_of<PyTableModel>(self);
  TablesArgs a;
  // False leaves slot 6 unread, so this method puts no type condition on `overflow`.
  if (!convert_tables_args(slots, false, reads_categorical_columns(*h.model), a)) return nullptr;
  if (!check_export_exposure(h, a.x != nullptr, a.measure, a.measure_floor, a.mass)) return nullptr;
  // (2) the rows
  std::optional<ExportRows> rows;
  // `slots[9]` is passed only to tell whether codes were given; their values were already
  // converted into `a.codes`.
  if (a.x != nullptr && !convert_export_rows(a.x, slots[9], std::move(a.labels), std::move(a.codes), rows))
    return nullptr;
  // (3) lock released: serve cache, design, bank, export, text
  return interruptible_call([&] { return export_text(h, rows, a); }, [](std::string&& text) {
    // The explicit length avoids a scan for the terminator. Python decodes the bytes as UTF-8 and
    // returns null with an exception set if they are not valid.
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

}  // namespace vostrel::py
