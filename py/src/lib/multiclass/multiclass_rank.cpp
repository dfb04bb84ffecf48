// The census and banding methods of `_MultiClassModel`. Arguments are
// converted and copied under the lock in signature order; the work runs on
// the calling thread with the lock released, its loops on the default pool.
#include "lib/multiclass/multiclass_rank.hpp"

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
#include "bind/types.hpp"
#include "lib/common/arrays.hpp"
#include "lib/call_shapes.hpp"
#include "lib/common/decomposition_args.hpp"
#include "lib/error_map.hpp"
#include "lib/common/keywords.hpp"
#include "lib/common/lists.hpp"
#include "lib/common/model_report.hpp"
#include "lib/multiclass/multiclass_band.hpp"
#include "lib/multiclass/multiclass_model.hpp"
#include "lib/multiclass/multiclass_table_model.hpp"
#include "lib/common/serve_design.hpp"
#include "prune/deploy_supports.hpp"
#include "report/adjustment_reports.hpp"

namespace vostrel::py {

// A namespace-scope `const` has internal linkage by default. It is the `extern` declaration in the
// included header that makes this string visible to the file that registers the method.
const char* const kMcSupportsDoc = VOSTREL_TEXT_SIGNATURE(
    "mc_supports", "$self, x, weight=None, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001",
    "The supports every class bank realizes on the rows of `x`, union over the classes, as\n"
    "(raw ids, variance) pairs in ascending support order; the variance is summed over every\n"
    "class's dense tables and factored effects of that support. `weight` is the row mass of\n"
    "the exposure-marginals measure and is ignored under every other.");

const char* const kBandTablesDoc = VOSTREL_TEXT_SIGNATURE(
    "band_tables",
    "$self, tables, x, y, weight, tolerance, deviance_cap, cat_x=None, ref_measure=None, laplace=1.0, "
    "measure_floor=0.001",
    "Band every class bank of `tables`, this model's tables-only form (see\n"
    "`band_multiclass_table_model`), against the noise of every bag's full bank: an unpruned\n"
    "multiclass fit is banded as a pruned one is. Returns the banded model and the per-class\n"
    "banding reports as JSON.");

namespace {

// The order here is the order of the slots `s[0]` to `s[5]` that the method reads by number, and
// it has to match the signature text above. Only `x` is required.
constexpr const char* kSupportsParams[] = {"x", "weight", "cat_x", "ref_measure", "laplace", "measure_floor"};
constexpr FnDesc kSupportsDesc{"_MultiClassModel.mc_supports", kSupportsParams, 1};
// Ten names for slots `s[0]` to `s[9]`. The first six, `tables` to `deviance_cap`, are required,
// so the method can use those slots without a null test.
constexpr const char* kBandParams[] = {"tables",   "x",     "y",           "weight",  "tolerance",    "deviance_cap",
                                       "cat_x",    "ref_measure", "laplace", "measure_floor"};
constexpr FnDesc kBandDesc{"_MultiClassModel.band_tables", kBandParams, 6};

// The rows and measure group both methods share, owned for the call.
struct RowGroup {
  XColumns x;
  // Empty when `mc_supports` is called without a weight. `band_tables` requires one and therefore
  // dereferences this without asking.
  std::optional<std::vector<float>> weight;
  LabelColumns labels;
  RefMeasure measure;
};

// The result of the first pass, in which arguments are checked and converted but no array is
// copied. The two raw pointers are borrowed from the call's arguments and must not be used once
// the lock is released.
struct TypedRows {
  PyObject* x = nullptr;
  PyObject* weight = nullptr;
  LabelColumns labels;
  std::optional<std::string> ref_measure;
  // These two defaults apply when the argument is left out, so they have to agree with the
  // `laplace=1.0` and `measure_floor=0.001` shown in the signatures.
  float laplace = 1.0f;
  float measure_floor = 0.001f;
};

// After every argument was typed and x copied: the weight copy, the label
// columns and the measure.
bool copy_rest(TypedRows&& t, RowGroup& out) {
  // A null pointer means no weight was given, and `out.weight` then stays empty, which is
  // different from a weight array of length 0.
  if (t.weight != nullptr) {
    out.weight.emplace();
    if (!contiguous_f32_copy(t.weight, "weight", *out.weight)) return false;
  }
  out.labels = std::move(t.labels);
  // The view points into the string held by `t`, which belongs to the caller and outlives the
  // parse. An absent name stays absent and is not turned into an empty text.
  const std::optional<std::string_view> name =
      t.ref_measure ? std::optional<std::string_view>(*t.ref_measure) : std::nullopt;
  // Parsed last, so a wrong measure name or parameter is reported only after every array has been
  // copied successfully.
  Result<RefMeasure> measure = parse_ref_measure(name, t.laplace, t.measure_floor);
  if (!measure) {
    raise_core_error(std::move(measure).error());
    return false;
  }
  out.measure = *measure;
  return true;
}

// Converts the four arguments that end both signatures. The `&&` chain keeps them in signature
// order and stops at the first failure, so exactly one error is reported, and it is the leftmost
// one.
bool type_tail(PyObject* cat_x, bool read_labels, PyObject* ref_measure, PyObject* laplace, PyObject* floor,
               TypedRows& t) {
  return convert_cat_x_arg(cat_x, read_labels, t.labels) &&
         convert_text_arg(ref_measure, "ref_measure", t.ref_measure) &&
         convert_f32_arg(laplace, "laplace", t.laplace) && convert_f32_arg(floor, "measure_floor", t.measure_floor);
}

// Borrowed from `g`, so it is valid only while the row group lives. Null means that no label
// columns were bound.
const std::vector<std::vector<std::string>>* labels_of(const RowGroup& g) {
  return g.labels ? &*g.labels : nullptr;
}

// Carries the finished model and the report text out of the unlocked work to the step that makes
// Python objects.
struct Banded {
  MultiClassTableModel model;
  std::string reports;
};

}  // namespace

PyObject* multiclass_mc_supports(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 6> s{};
  if (!extract_fastcall(kSupportsDesc, args, nargs, kwnames, std::span(s))) return nullptr;
  // An own share of the model, so it survives even if another thread drops the Python object while
  // the lock is released.
  std::shared_ptr<const MultiClassHandle> h = record_of<PyMultiClassModel>(self).handle;
  TypedRows t;
  // All arguments are typed before the first array is copied: a wrong `laplace` fails here without
  // the cost of copying `x`.
  if (!convert_x_arg(s[0], t.x) || !convert_mass_array_arg(s[1], "weight", t.weight) ||
      !type_tail(s[2], reads_categorical_columns(h->model), s[3], s[4], s[5], t))
    return nullptr;
  RowGroup g;
  // From here on `g` owns everything the work reads. That is the condition for running it without
  // the lock, and also means that later writes to the caller's arrays do not change the result.
  if (!extract_x_matrix(t.x, g.x) || !copy_rest(std::move(t), g)) return nullptr;
  auto work = [&]() -> Result<std::vector<SupportVariance>> {
    const MultiClassModel& mc = h->model;
    if (mc.classes.empty()) return fail(internal_error("multiclass model has no classes"));
    // The first class's grids bin the rows for all classes, so the rows are bound once and not K
    // times. The check above guarantees that there is a first class.
    const BinnedMatrix design = VOSTREL_TRY(build_binned_design(mc.classes[0], g.x.columns, labels_of(g)));
    // A view of the copied weight, kept optional so that a missing weight is not mistaken for an
    // empty one.
    std::optional<std::span<const float>> weights;
    if (g.weight) weights = std::span<const float>(*g.weight);
    return mc_supports(mc, design, g.measure, weights);
  };
  // The second function runs once the work has succeeded and builds the list of Python pairs,
  // which needs the lock. It uses the list builder for Sobol shares, as a support with its
  // variance has the same shape of pair.
  return interruptible_call(work, [](std::vector<SupportVariance>&& supports) { return sobol_share_list(supports); });
}

PyObject* multiclass_band_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 10> s{};
  if (!extract_fastcall(kBandDesc, args, nargs, kwnames, std::span(s))) return nullptr;
  // The type object is created on first use, so asking for it can itself fail.
  PyObject* tables_type = multiclass_table_model_type();
  if (tables_type == nullptr) return nullptr;
  // Must come before `s[0]` is read as a record further down: that access interprets the object's
  // memory directly, and an object of another type would be read as garbage. Subclasses pass the
  // check too.
  if (!PyObject_TypeCheck(s[0], reinterpret_cast<PyTypeObject*>(tables_type))) {
    PyErr_SetString(PyExc_TypeError, "argument 'tables': must be a _MultiClassTableModel");
    note_processing("tables");
    return nullptr;
  }
  std::shared_ptr<const MultiClassHandle> h = record_of<PyMultiClassModel>(self).handle;
  // Both models are shared with the call separately, because either Python object could go away
  // while the lock is released.
  std::shared_ptr<const MultiClassTableModel> tables = record_of<PyMultiClassTableModel>(s[0]).model;
  // Both bind the rows: the trees for the noise, the tables for their scores.
  const bool read_labels = reads_categorical_columns(h->model) || reads_categorical_columns(*tables);
  TypedRows t;
  double tolerance = 0.0;
  double deviance_cap = 0.0;
  if (!convert_x_arg(s[1], t.x)) return nullptr;
  if (!check_f32_array(s[2], 1, "y")) {
    note_processing("y");
    return nullptr;
  }
  if (!check_f32_array(s[3], 1, "weight")) {
    note_processing("weight");
    return nullptr;
  }
  // Placed in the same field that `mc_supports` uses, so `copy_rest` makes the copy for both
  // methods. Here it is never null.
  t.weight = s[3];
  if (!convert_arg(s[4], "tolerance", to_f64, tolerance) || !convert_arg(s[5], "deviance_cap", to_f64, deviance_cap) ||
      !type_tail(s[6], read_labels, s[7], s[8], s[9], t))
    return nullptr;
  RowGroup g;
  if (!extract_x_matrix(t.x, g.x)) return nullptr;
  std::vector<std::uint32_t> labels;
  // Turns `y` into class indices, for which the number of classes in the tree model is needed. It
  // sits between copying `x` and copying `weight`, so copy errors come in signature order.
  if (!class_labels_from_y(s[2], h->model.classes.size(), labels)) return nullptr;
  if (!copy_rest(std::move(t), g)) return nullptr;
  auto work = [&]() -> Result<Banded> {
    const MultiClassModel& mc = h->model;
    if (mc.classes.empty()) return fail(internal_error("multiclass model has no classes"));
    const BinnedMatrix tree_design = VOSTREL_TRY(build_binned_design(mc.classes[0], g.x.columns, labels_of(g)));
    // Pointers into the handle, which `h` keeps alive through the work. The list stays empty for a
    // single fit or a loaded model, since those carry no bag records.
    std::vector<const OuterBagState*> bags;
    if (h->class_bags)
      for (const OuterBagState& b : *h->class_bags) bags.push_back(&b);
    // The rows go in twice: already binned for the trees, and as raw columns for the tables. The
    // weight can be dereferenced because this method always supplies one.
    MultiClassBanded banded =
        VOSTREL_TRY(band_multiclass_table_model(*tables, mc.classes, bags, tree_design, g.x.columns, labels_of(g),
                                                *g.weight, g.measure, std::nullopt, tolerance, labels, deviance_cap));
    // The report is written as text while the lock is still released, which leaves only the
    // creation of Python objects for afterwards.
    std::string text = VOSTREL_TRY(report::banding_reports_text(banded.reports));
    return Banded{std::move(banded.model), std::move(text)};
  };
  return interruptible_call(work, [](Banded&& b) -> PyObject* {
    return model_report_pair(std::move(b.model), b.reports);
  });
}

}  // namespace vostrel::py
