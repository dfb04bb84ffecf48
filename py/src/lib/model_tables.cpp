/*
 * Produces the JSON rating export of one model on the rows passed from Python. model_tables checks
 * and converts the arguments, stores views of them in a TablesJob and hands it to
 * model_tables_worker, which bins the rows, builds the table bank, projects it under the joint
 * measure and writes the export. The job owns little of what it points to: labels, mass and basis
 * are locals of model_tables and have to stay unchanged until the worker is done.
 */
#include "lib/model_tables.hpp"

#include <array>
#include <memory>
#include <string_view>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/types.hpp"
#include "explain/driver.hpp"
#include "explain/summaries.hpp"
#include "joint/joint_project.hpp"
#include "lib/arrays.hpp"
#include "lib/call_shapes.hpp"
#include "lib/error_map.hpp"
#include "lib/keywords.hpp"
#include "lib/model.hpp"
#include "lib/serve_design.hpp"
#include "report/rating_export_json.hpp"

namespace vostrel::py {

Result<std::string> model_tables_worker(const Model& model, const TablesJob& job) {
  const BinnedMatrix design = VOSTREL_TRY(build_binned_design(model, job.x, job.labels));
  const bool joint = job.measure.tag == RefMeasure::Tag::Joint;
  // The joint measure starts from the exposure marginals of the same rows;
  // measure_floor floors that build only, never the projection.
  const RefMeasure build = joint ? RefMeasure::exposure_marginals(job.measure_floor) : job.measure;
  // The bank and the variance below take the same row mass, so they describe the same weighted
  // rows.
  TableBank bank = VOSTREL_TRY(explain_model(model, design, build, job.policy, /*gated=*/true, job.row_mass));
  if (joint) {
    bank = VOSTREL_TRY(joint_project(bank, kExportJointOptions));
    // Comes after the projection because the variance must belong to the tables that are exported.
    // A failure ends the worker before any text is written.
    VOSTREL_CHECK(measure_joint_variance(bank, model.schema.cat_encoders.encoders, design, job.row_mass));
  }
  // Stands in when job.basis is null, so both cases reach the builder as a reference to an
  // optional without a basis being copied.
  static const std::optional<RatingBasis> kNoBasis;
  const RatingExport e =
      VOSTREL_TRY(build_rating_export(bank, model.link, model.mode, model.schema, model.provenance,
                                      model.schema.cat_encoders, job.basis ? *job.basis : kNoBasis));
  return write_rating_export_json(e);
}

namespace {

constexpr const char* kTablesParams[] = {"x",        "ref_measure", "laplace", "measure_floor", "basis_json",
                                         "cat_x",    "overflow",    "weight",  "exposure"};
constexpr FnDesc kTablesDesc{"_Model.tables", kTablesParams, 1};

// Borrows from s, so the string has to outlive the parser call that receives the view.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Bridges a Result to the bool style of the conversions. A failure raises the Python error and
// leaves out untouched, so this must run with the interpreter lock held.
template <class T>
bool take(Result<T>&& r, T& out) {
  if (!r) {
    raise_core_error(std::move(r).error());
    return false;
  }
  out = std::move(*r);
  return true;
}

// An absent slot counts as success with out null. Otherwise out is the caller's own pointer, with
// no reference added, and is used only while the arguments are alive.
bool convert_mass_array(PyObject* slot, const char* name, PyObject*& out) {
  out = nullptr;
  if (is_absent(slot)) return true;
  if (!check_f32_array(slot, 1, name)) {
    note_processing(name);
    return false;
  }
  out = slot;
  return true;
}

}  // namespace

PyObject* model_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 9> slots{};
  if (!extract_fastcall(kTablesDesc, args, nargs, kwnames, slots)) return nullptr;
  // (1) the raw objects, in parameter order
  if (!check_f32_array(slots[0], 2, "x")) {
    note_processing("x");
    return nullptr;
  }
  std::optional<std::string> ref_measure, basis_json, overflow;
  float laplace = 1.0f;
  float measure_floor = 0.001f;
  std::optional<std::vector<std::vector<std::string>>> labels;
  PyObject* weight = nullptr;
  PyObject* exposure = nullptr;
  if (!convert_opt_arg(slots[1], "ref_measure", to_utf8, ref_measure)) return nullptr;
  // For these two numbers only a null slot keeps the default, unlike the optional text arguments,
  // which go through convert_opt_arg.
  if (slots[2] != nullptr && !convert_arg(slots[2], "laplace", to_f32, laplace)) return nullptr;
  if (slots[3] != nullptr && !convert_arg(slots[3], "measure_floor", to_f32, measure_floor)) return nullptr;
  if (!convert_opt_arg(slots[4], "basis_json", to_utf8, basis_json)) return nullptr;
  if (!is_absent(slots[5])) {
    // Created before the conversion, so a given but empty cat_x still differs from an absent one.
    labels.emplace();
    if (!to_label_columns(slots[5], *labels)) {
      note_processing("cat_x");
      return nullptr;
    }
  }
  if (!convert_opt_arg(slots[6], "overflow", to_utf8, overflow)) return nullptr;
  if (!convert_mass_array(slots[7], "weight", weight) || !convert_mass_array(slots[8], "exposure", exposure))
    return nullptr;
  // (2) layout and copy of x, then the parsers; the first failure ends the call
  XColumns cols;
  if (!extract_x_matrix(slots[0], cols)) return nullptr;
  std::shared_ptr<const ModelHandle> h = record_of<PyModel>(self).handle;
  TablesJob job;
  std::optional<RatingBasis> basis;
  std::optional<std::vector<float>> mass;
  // With several bad values the error follows this order: measure, basis, overflow, then weight
  // and exposure.
  if (!take(parse_ref_measure(view_of(ref_measure), laplace, measure_floor), job.measure)) return nullptr;
  if (!take(parse_basis_json(view_of(basis_json)), basis)) return nullptr;
  if (!take(parse_overflow(view_of(overflow)), job.policy)) return nullptr;
  if (!extract_weight_exposure(weight, exposure, mass)) return nullptr;
  // From here on the job refers to locals of this frame. Reassigning labels, mass or basis
  // afterwards could leave it with stale views.
  job.x = cols.columns;
  job.labels = labels ? &*labels : nullptr;
  job.measure_floor = measure_floor;
  if (mass) job.row_mass = std::span<const float>(*mass);
  // Set even when no basis was parsed, so the worker then sees a pointer to an empty optional and
  // not a null pointer.
  job.basis = &basis;
  // (3) lock released: design, bank, joint projection, export, text
  return current_pool_call([&] { return model_tables_worker(h->model, job); }, [](std::string&& text) {
    // Runs on the finished text. Passing the size avoids a search for a terminator, and invalid
    // UTF-8 would yield null with an error set.
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

}  // namespace vostrel::py
