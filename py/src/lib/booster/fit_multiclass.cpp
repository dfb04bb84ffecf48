// `_Booster.fit_multiclass`: the softmax fit. Arguments are converted and
// copied under the lock; the checks, the holdout, the design and the engine
// fit run on the marshalled design with the lock released.
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/freed_unlocked.hpp"
#include "bind/gil.hpp"
#include "bind/panic.hpp"
#include "bind/types.hpp"
#include "data/grid/fit_design.hpp"
#include "engine/boost/round/holdout.hpp"
#include "engine/boost/multiclass/mc_fit.hpp"
#include "error/format.hpp"
#include "lib/common/arrays.hpp"
#include "lib/booster/booster.hpp"
#include "lib/call_shapes.hpp"
#include "lib/error_map.hpp"
#include "lib/common/feature_schema.hpp"
#include "lib/booster/fit_args.hpp"
#include "lib/booster/fit_multiclass.hpp"
#include "lib/booster/fit_single_output.hpp"
#include "lib/common/keywords.hpp"
#include "lib/multiclass/multiclass_model.hpp"
#include "loss/loss.hpp"
#include "parallel/serve.hpp"
#include "prune/ranked_path.hpp"
#include "scoring/multiclass.hpp"
#include "util/alloc.hpp"

namespace vostrel::py {

// Control passes from booster_fit_multiclass, which fills a MultiClassJob from the Python
// arguments, to fit_multiclass_design, which checks the job and settles the monotone map and the
// holdout mask. From there fit_multiclass_in_pool takes one of two paths: numeric columns are
// binned directly, while categorical ones first need channel plans that decide how many axes the
// design has. The job is the state handed along, and its feature columns are emptied on the way,
// so one job serves one fit. Display names are put on the class models last, just before the whole
// model is validated.
const char* const booster_fit_multiclass_doc = VOSTREL_TEXT_SIGNATURE(
    "fit_multiclass",
    "$self, x, y, n_classes, class_labels, weight=None, feature_names=None, monotone=None, cat_x=None, "
    "es_holdout=None, bag_groups=None",
    "Fit a native-softmax (multinomial) multiclass model. `y` holds integer class labels in\n"
    "`0..n_classes`; `class_labels` are the human-readable labels. Returns a `_MultiClassModel`.\n"
    "`self.objective` is ignored (softmax is implied); exposure is not applicable and is not\n"
    "accepted here.");

namespace {

// The position of a name here is its index into the slot array of booster_fit_multiclass, for
// example s[7] for cat_x, so reordering means renumbering there and in the signature text.
constexpr const char* kParams[] = {"x",        "y",       "n_classes", "class_labels", "weight",
                                   "feature_names", "monotone", "cat_x", "es_holdout", "bag_groups"};
// The 4 matches the leading parameters without a default in the signature, x to class_labels.
constexpr FnDesc kDesc{"_Booster.fit_multiclass", kParams, 4};

// The early-stopping mask: the caller's, or drawn here stratified by class
// when categorical columns need it before the design is built.
Result<std::optional<std::vector<std::uint8_t>>> holdout_mask(const MultiClassJob& job) {
  // A caller's mask wins outright, and the configured fraction is then not consulted.
  if (job.es_holdout) return job.es_holdout;
  const std::optional<float> fraction = job.booster.config.validation_fraction;
  // An empty result is not an error: inputs.fixed_holdout then stays empty as well.
  if (!job.cat_x || !fraction) return std::optional<std::vector<std::uint8_t>>{};
  const std::size_t n = job.y.size();
  std::vector<std::uint32_t> classes;
  VOSTREL_CHECK(try_reserve(classes, n, "multiclass class index"));
  // The float targets become class indices only through the check, so the first bad label ends the
  // call with its error.
  for (float v : job.y) classes.push_back(VOSTREL_TRY(check_multiclass_target(v, job.n_classes)));
  // The count is narrowed to 32 bits below, and 4294967296 rows would turn into 0 there.
  if (n > std::numeric_limits<std::uint32_t>::max())
    return fail(CoreError::invalid_input("more than u32::MAX rows is out of scope for v1"));
  return holdout_partition(static_cast<std::uint32_t>(n), true, *fraction, job.booster.seed,
                           std::span<const std::uint32_t>(classes));
}

// The design build and the engine fit; runs inside the fit's pool. Returns
// the display names, one per axis, beside the fit.
struct InPool {
  MultiClassFit fit;
  // Left empty when the caller gave no feature_names, in which case the class models keep the
  // schema names they came with.
  std::optional<std::vector<std::string>> names;  // walked over the channels when categorical
};

Result<InPool> fit_multiclass_in_pool(MultiClassJob& job, const MonotoneMap& monotone,
                                      const std::optional<std::vector<std::uint8_t>>& mask) {
  const PyBooster& b = job.booster;
  // The softmax loss is implied; the objective only fills the inputs' slot.
  const ObjectiveTable table(1.5f);
  // The inputs mostly borrow: the objective points into the local table, and the weight, mask and
  // bag group spans look into vectors owned further out. All of these have to outlive the engine
  // call.
  FitInputs inputs;
  inputs.interaction = b.interaction;
  inputs.objective = &table.select(SingleOutputLoss::SquaredError);
  inputs.weight = view(job.weight);
  inputs.monotone = monotone;
  inputs.credibility = b.credibility;
  // No mask has to stay distinct from an empty one, so the span is set only when a mask exists.
  std::optional<std::span<const std::uint8_t>> mv;
  if (mask) mv = std::span<const std::uint8_t>(*mask);
  inputs.fixed_holdout = mv;
  if (job.bag_groups) inputs.bag_groups = std::span<const std::uint32_t>(*job.bag_groups);
  inputs.seed = b.seed;

  InPool out;
  // The test is whether cat_x was given, not whether it has columns. An empty list takes the
  // categorical path, which matches booster_fit_multiclass copying x into job.x in that case.
  if (!job.cat_x) {
    out.names = job.feature_names;
    const BinnedMatrix design =
        VOSTREL_TRY(bin_numeric_design(job.x, job.x_in_place, inputs.weight, b.binning, b.seed));
    // From here on the engine reads the binned design, so the raw values are let go before the
    // long part of the fit. The targets stay, because the engine still reads job.y.
    job.x_in_place.reset();
    release_fit_columns(job.x);
    out.fit = VOSTREL_TRY(
        fit_multiclass_bags(b.config, design, job.y, job.n_classes, job.class_labels, inputs, {}));
    // One empty entry per class keeps this vector parallel to the classes: three classes give
    // three empty lists.
    out.fit.class_fit_categorical_bins.assign(out.fit.model.classes.size(), {});
    return out;
  }
  // Feature ids are 32-bit, so the column total is bounded before any id is made from an index.
  const std::size_t n_x = job.x.size();
  if (n_x + job.cat_x->size() > std::numeric_limits<std::uint32_t>::max())
    return fail(CoreError::invalid_input("more than u32::MAX features is out of scope for v1"));
  // Numeric columns take the ids 0 to n_x - 1. With n_x = 3 they are 0, 1 and 2, and n_x is passed
  // on to the categorical steps.
  std::vector<NumericColumn> numeric;
  for (std::size_t j = 0; j < n_x; ++j)
    numeric.push_back(NumericColumn{job.x[j], FeatureId{static_cast<std::uint32_t>(j)}});
  std::vector<TsConfig> class_settings;
  if (b.class_freq_ts) class_settings = VOSTREL_TRY(class_ts_config(*b.class_freq_ts, job.n_classes));
  // These are views into the strings of job.cat_x, which therefore must not change or be freed
  // while the plans and the design are built.
  std::vector<std::vector<std::string_view>> labels(job.cat_x->size());
  for (std::size_t k = 0; k < labels.size(); ++k) labels[k].assign((*job.cat_x)[k].begin(), (*job.cat_x)[k].end());
  // The names, the monotone map and the categorical columns below all derive from this one set of
  // plans, which keeps their axes in agreement.
  const std::vector<std::vector<std::uint8_t>> plans =
      VOSTREL_TRY(collect_channel_plans_multiclass(b, labels, inputs.weight, mv, job.n_classes));
  // The names' length is checked here, before the design is built.
  if (job.feature_names) out.names = VOSTREL_TRY(walk_feature_names(*job.feature_names, n_x, plans));
  // Replaces the map set earlier: that one counts input columns, while the engine needs it by axis
  // of the finished design.
  inputs.monotone = VOSTREL_TRY(monotone_by_axis(monotone, n_x, plans));
  const std::vector<CatColumn> cats = VOSTREL_TRY(flatten_channel_plans(b, labels, plans, n_x, class_settings));
  // The mask given here is the one in inputs.fixed_holdout, so the design and the engine hold out
  // the same rows.
  FitDesign design = VOSTREL_TRY(
      build_fit_columns_with_holdout(numeric, cats, job.y, inputs.weight, std::nullopt, b.binning, b.seed, mv));
  release_fit_columns(job.x);
  out.fit = VOSTREL_TRY(fit_multiclass_model(b.config, design.fit, job.y, job.n_classes, job.class_labels, inputs,
                                             std::move(design.encoders)));
  return out;
}

}  // namespace

Result<MultiClassFit> fit_multiclass_design(MultiClassJob& job) {
  const PyBooster& b = job.booster;
  // Counts columns as the caller passed them, so 4 numeric and 2 categorical give 6. The monotone
  // argument is parsed against this number, not against the channels.
  const std::size_t n_features = numeric_count(job.x, job.x_in_place) + (job.cat_x ? job.cat_x->size() : 0);
  const MonotoneMap monotone = VOSTREL_TRY(parse_monotone(job.monotone, n_features));
  if (job.es_holdout && job.es_holdout->size() != job.y.size())
    return fail(CoreError::shape_mismatch(
        str_cat("es_holdout len ", job.es_holdout->size(), " != y len ", job.y.size())));
  // This looks at the configured fraction alone, so it refuses the call even when es_holdout is
  // given.
  if (job.cat_x && b.config.validation_fraction && b.ts.leakage.tag != LeakageScheme::Tag::KFold)
    return fail(CoreError::invalid_config(
        "multiclass validation_fraction with native categoricals requires cat_leakage='kfold' (the default); the "
        "ordered one-honest-holdout path is single-output-only in v1 \xe2\x80\x94 use 'kfold' or an external "
        "validation split"));
  const std::optional<std::vector<std::uint8_t>> mask = VOSTREL_TRY(holdout_mask(job));
  // Only the level counts of the channel plans read the training-row weights,
  // and those are taken row by row under the mask; here only their lengths.
  if (mask && job.weight && job.weight->size() != mask->size())
    return fail(CoreError::shape_mismatch("weight and holdout lengths differ"));
  // A repeated label would lose a class wherever classes are keyed by label.
  VOSTREL_CHECK(check_unique_class_labels(job.class_labels));
  // The names' length is checked before the design is built (class_labels is
  // the engine's, before its first round).
  const std::size_t n_numeric = numeric_count(job.x, job.x_in_place);
  // With cat_x the expected number of names depends on the channel plans, so walk_feature_names
  // does that check inside the pool.
  if (!job.cat_x && job.feature_names && job.feature_names->size() != n_numeric)
    return fail(CoreError::shape_mismatch(
        str_cat("feature_names len ", job.feature_names->size(), " != n_features ", n_numeric)));
  InPool r = VOSTREL_TRY(parallel::run_in_fit_pool(b.fit_pool_width, b.n_jobs,
                                                   [&] { return fit_multiclass_in_pool(job, monotone, mask); }));
  // The views over cat_x were local to the pool function, so the label columns can be dropped
  // before the model is finished.
  job.x.clear();
  job.x_in_place.reset();
  job.cat_x.reset();
  if (r.names) {
    // The classes share one list of names. A length that differs from a schema is refused rather
    // than cut or padded.
    for (Model& m : r.fit.model.classes) {
      if (r.names->size() != m.schema.feature_names.size())
        return fail(CoreError::shape_mismatch(
            str_cat("feature_names len ", r.names->size(), " != n_features ", m.schema.feature_names.size())));
      m.schema.feature_names = *r.names;
    }
  }
  // Runs after the names are replaced, so it sees the model in the form that is returned.
  VOSTREL_CHECK(validate(r.fit.model));
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(r.fit);
}

PyObject* booster_fit_multiclass(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, std::size(kParams)> s{};
  if (!extract_fastcall(kDesc, args, nargs, kwnames, s)) return nullptr;
  auto fail_note = [](const char* p) -> PyObject* {
    note_processing(p);
    return nullptr;
  };
  // Types first, in signature order.
  if (!check_f32_array(s[0], 2, "x")) return fail_note("x");
  if (!check_f32_array(s[1], 1, "y")) return fail_note("y");
  MultiClassJob job;
  // Declared after job and so destroyed before it, on early returns too, while job.cat_x still
  // exists.
  const FreedAtEnd freed(job.cat_x);
  {
    std::size_t k = 0;
    if (!convert_arg(s[2], "n_classes", to_usize, k)) return nullptr;
    job.n_classes = k;
  }
  if (!convert_arg(s[3], "class_labels", to_str_vec, job.class_labels)) return nullptr;
  // Arrays are only type-checked in this run of conversions and copied further down, so a
  // bag_groups of the wrong type fails before any array has been copied.
  if (!is_absent(s[4]) && !check_f32_array(s[4], 1, "weight")) return fail_note("weight");
  if (!convert_opt_arg(s[5], "feature_names", to_str_vec, job.feature_names)) return nullptr;
  if (!convert_opt_arg(s[6], "monotone", to_i8_vec, job.monotone)) return nullptr;
  if (!convert_opt_arg(s[7], "cat_x", to_label_columns, job.cat_x)) return nullptr;
  if (!convert_es_holdout(s[8], job.es_holdout)) return nullptr;
  if (!is_absent(s[9]) && !check_u32_array(s[9], "bag_groups")) return fail_note("bag_groups");
  const PyBooster& state = booster_state(self);
  // x is borrowed only when cat_x is absent. An empty cat_x list does not count as categorical, so
  // together with an x of zero columns it is refused.
  if (!copy_fit_arrays(state.n_jobs, s[0], s[9], job.cat_x && !job.cat_x->empty(), job.x, job.bag_groups,
                       job.cat_x ? nullptr : &job.x_in_place))
    return nullptr;
  if (!float32_array_to_vec(s[1], "y", job.y)) return nullptr;
  if (!is_absent(s[4])) {
    job.weight.emplace();
    if (!float32_array_to_vec(s[4], "weight", *job.weight)) return nullptr;
  }
  // The fit reads this copy and not the state inside the Python object, since it runs without the
  // lock.
  job.booster = state;
  return interruptible_call([&] { return fit_multiclass_design(job); }, [](MultiClassFit&& fit) {
    // The bag states are read from the whole fit, so this has to come before its model and reports
    // are moved into the handle.
    Result<std::vector<OuterBagState>> bags = multiclass_bag_states(fit);
    if (!bags) return raise_core_error(std::move(bags).error());
    auto handle = std::make_shared<MultiClassHandle>(MultiClassHandle{
        std::move(fit.model), fit.cell_refit_report, std::move(fit.class_fit_reports)});
    if (!bags->empty()) handle->class_bags = std::move(*bags);
    return wrap_multiclass_model(std::move(handle));
  });
}

}  // namespace vostrel::py
