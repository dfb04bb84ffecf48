/*
 * Turns a fitted model and a set of rows into the text of a rating export. tables_call_inputs
 * fills a TablesInputs from Python objects, then model_tables_worker bins the rows, has
 * model_rating_export build the tables and the export, and writes the result as JSON. The
 * conversion takes its descriptor as a parameter and the export takes a ready design, so each can
 * be used without model_tables. Errors in the worker travel as Result values, while those in the
 * conversion are raised at once.
 */
#include "lib/model/model_tables.hpp"

#include <array>
#include <memory>
#include <string_view>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/types.hpp"
#include "explain/driver.hpp"
#include "explain/summaries.hpp"
#include "joint/joint_project.hpp"
#include "lib/common/arrays.hpp"
#include "lib/common/fit_exposure.hpp"
#include "lib/call_shapes.hpp"
#include "lib/error_map.hpp"
#include "lib/common/keywords.hpp"
#include "lib/model/model.hpp"
#include "lib/common/serve_design.hpp"
#include "report/rating_export_json.hpp"

namespace vostrel::py {

Result<RatingExport> model_rating_export(const Model& model, const BinnedMatrix& design, const TablesInputs& call) {
  const DecompositionInputs& in = call.in;
  // A view into call, which must outlive this function's work. The same row mass weighs the bank
  // and the joint variance, so both describe the same rows.
  const std::optional<std::span<const float>> mass = in.mass.view();
  // Read from the requested measure, not from build, because the bank may be built under a
  // different one.
  const bool joint = in.measure.tag == RefMeasure::Tag::Joint;
  const RefMeasure build = export_build_measure(in.measure, call.measure_floor);
  TableBank bank = VOSTREL_TRY(explain_model(model, design, build, in.policy, /*gated=*/true, mass));
  if (joint) {
    // The projection replaces the bank before the variance is measured. In the other order the
    // variance would describe tables that are not exported.
    bank = VOSTREL_TRY(joint_project(bank, kExportJointOptions));
    VOSTREL_CHECK(measure_joint_variance(bank, model.schema.cat_encoders.encoders, design, mass));
  }
  return build_rating_export(bank, model.link, model.mode, model.schema, model.provenance,
                             model.schema.cat_encoders, call.basis);
}

Result<std::string> model_tables_worker(const Model& model, const TablesInputs& call) {
  const BinnedMatrix design =
      VOSTREL_TRY(build_binned_design(model, call.in.x.columns, call.in.labels ? &*call.in.labels : nullptr));
  const RatingExport e = VOSTREL_TRY(model_rating_export(model, design, call));
  return write_rating_export_json(e);
}

namespace {

constexpr const char* kTablesParams[] = {"x",        "ref_measure", "laplace", "measure_floor", "basis_json",
                                         "cat_x",    "overflow",    "weight",  "exposure"};
constexpr FnDesc kTablesDesc{"_Model.tables", kTablesParams, 1};

// The view points into s, so s must be a named value that outlives it. An absent text stays
// distinct from an empty one.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

// On false a Python error is set and out may be half filled, so the caller has to drop it.
bool tables_call_inputs(const FnDesc& desc, bool read_labels, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, TablesInputs& out) {
  // Slots are read by position, so desc must list nine parameters in the order of kTablesParams,
  // whatever method it names.
  std::array<PyObject*, 9> slots{};
  if (!extract_fastcall(desc, args, nargs, kwnames, slots)) return false;
  // (1) the raw objects, in parameter order; basis_json sits between
  // measure_floor and cat_x
  DecompositionArgs raw;
  std::optional<std::string> basis_json;
  if (!convert_x_arg(slots[0], raw.x) || !convert_text_arg(slots[1], "ref_measure", raw.ref_measure) ||
      !convert_f32_arg(slots[2], "laplace", raw.laplace) ||
      !convert_f32_arg(slots[3], "measure_floor", raw.measure_floor) ||
      !convert_text_arg(slots[4], "basis_json", basis_json) || !convert_cat_x_arg(slots[5], read_labels, raw.labels) ||
      !convert_text_arg(slots[6], "overflow", raw.overflow) ||
      !convert_mass_array_arg(slots[7], "weight", raw.weight) ||
      !convert_mass_array_arg(slots[8], "exposure", raw.exposure))
    return false;
  // (2) layout and copy of x, then the parsers in order; the first failure
  // ends the call
  DecompositionInputs& in = out.in;
  if (!extract_x_matrix(raw.x, in.x)) return false;
  if (!take(parse_ref_measure(view_of(raw.ref_measure), raw.laplace, raw.measure_floor), in.measure)) return false;
  if (!take(parse_basis_json(view_of(basis_json)), out.basis)) return false;
  if (!take(parse_overflow(view_of(raw.overflow)), in.policy)) return false;
  // Weight and exposure end up in one row mass, which also records whether exposure was given.
  // model_tables needs that flag for its check.
  if (!extract_weight_exposure(raw.weight, raw.exposure, in.mass)) return false;
  // Moved after the last step that can fail.
  in.labels = std::move(raw.labels);
  // Kept beside the parsed measure because export_build_measure takes the floor as a separate
  // argument.
  out.measure_floor = raw.measure_floor;
  return true;
}

PyObject* model_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Fetched before the arguments, since the model decides whether cat_x is read at all.
  std::shared_ptr<const ModelHandle> h = record_of<PyModel>(self).handle;
  TablesInputs call;
  if (!tables_call_inputs(kTablesDesc, reads_categorical_columns(h->model), args, nargs, kwnames, call))
    return nullptr;
  // Tests the measure the bank will be built under, not the requested one, because that is where
  // row exposure can take effect.
  if (!check_fit_exposure(h->fitted_with_exposure,
                          weighs_rows_by_exposure(export_build_measure(call.in.measure, call.measure_floor)),
                          call.in.mass.exposure_given))
    return nullptr;
  // (3) lock released: design, bank, joint projection, export, text
  return interruptible_call([&] { return model_tables_worker(h->model, call); }, [](std::string&& text) {
    // The length is passed explicitly, so the text is not cut at a zero byte. Text that is not
    // valid UTF-8 gives null with an error set.
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

}  // namespace vostrel::py
